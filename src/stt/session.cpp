// The one entry point that listening and dictation run per recognition stream.

#include "stt/session.hpp"

#include "core/log.hpp"
#include "stt/cloud.hpp"
#include "runtime/asio.hpp"
#include "stt/loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace tolvarin::stt {

namespace asio = boost::asio;

// Runs one recognition stream through stt_connection_loop and returns its text. With a cloud
// session, a heartbeat coroutine runs beside the loop on the same executor and stands between the
// caller's stop and the loop, which then sees only loop_stop. The end has a fixed order: cancel
// the heartbeat, wait until it has finished, end the cloud session, then choose the text to
// return.
asio::awaitable<std::optional<std::string>> realtime_stt_session(SttSessionConfig config,
                                                                  runtime::Receiver<std::vector<float>> audio,
                                                                  runtime::Sender<SttEvent> events,
                                                                  runtime::CancelToken stop,
                                                                  runtime::WatchReceiver<bool> paused) {
    AudioSource source = config.source;
    if (!config.cloud_session) co_return co_await stt_connection_loop(config, source, audio, events, stop, paused);

    // The owner's stop reaches the loop through the heartbeat, and so does a used-up allowance.
    runtime::CancelToken loop_stop;
    runtime::CancelToken aborted;
    auto used_up = std::make_shared<std::atomic<bool>>(false);
    auto [heartbeat_done, heartbeat_ended] = runtime::oneshot<std::monostate>();
    auto executor = co_await asio::this_coro::executor;
    auto heartbeat = cloud_stt_heartbeat(config.cloud_session, stop, loop_stop, used_up, events, source,
                                         *config.timers, aborted);
    // The completion handler runs after an exception too, so done is sent either way and the wait
    // on heartbeat_ended below cannot hang on a heartbeat that failed.
    asio::co_spawn(executor, std::move(heartbeat),
                   [done = std::make_shared<runtime::OneshotSender<std::monostate>>(std::move(heartbeat_done))](
                       std::exception_ptr error) {
                       if (error) runtime::detail::log_task_failure("task", error);
                       done->send(std::monostate{});
                   });

    std::optional<std::string> result = co_await stt_connection_loop(config, source, audio, events, loop_stop, paused);
    aborted.cancel();
    (void)co_await runtime::async_recv(heartbeat_ended);
    co_await async_end_cloud_stt_session(config.cloud_session);
    // Read only once the heartbeat has ended, so its last word counts. A used-up allowance
    // replaces whatever the loop returned, even none.
    if (used_up->load()) co_return std::string(cloud::kSttUsedUpText);
    co_return result;
}

}  // namespace tolvarin::stt
