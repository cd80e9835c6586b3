#pragma once
// The one entry point that listening and dictation run per recognition stream.

#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "stt/config.hpp"
#include "stt/events.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tolvarin::stt {

// Recognises `audio` (16 kHz mono blocks; its closing ends the stream) into `events` until the
// stream is over, `stop` is cancelled, or a fatal condition ends it: then its text is returned
// (the consumer already got it as a fatal notice). `paused` true holds the stream.
boost::asio::awaitable<std::optional<std::string>> realtime_stt_session(SttSessionConfig config,
                                                                        runtime::Receiver<std::vector<float>> audio,
                                                                        runtime::Sender<SttEvent> events,
                                                                        runtime::CancelToken stop,
                                                                        runtime::WatchReceiver<bool> paused);

}  // namespace tolvarin::stt
