#include "stt/session.hpp"

#include "stt/loop.hpp"

namespace tolvarin::stt {

boost::asio::awaitable<std::optional<std::string>> realtime_stt_session(SttSessionConfig config,
                                                                        runtime::Receiver<std::vector<float>> audio,
                                                                        runtime::Sender<SttEvent> events,
                                                                        runtime::CancelToken stop,
                                                                        runtime::WatchReceiver<bool> paused) {
    // A Tolvarin Cloud session (config.cloud_session) adds its heartbeat beside the loop, a stop
    // signal of the loop's own and the end call afterwards; the own-key stream is the loop alone.
    AudioSource source = config.source;
    co_return co_await stt_connection_loop(config, source, audio, events, stop, paused);
}

}  // namespace tolvarin::stt
