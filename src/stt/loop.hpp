#pragma once
// The connection loop of one recognition stream: connection after connection, with the pause,
// the back-off and its notices, the give-up rule, the voice gate after an idle end, and the
// backlog of audio that arrives while no connection is open.

#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "stt/config.hpp"
#include "stt/events.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tolvarin::stt {

// Runs until the stream is over. None on success; the failure's text otherwise, after a fatal
// Notice with that text was sent.
boost::asio::awaitable<std::optional<std::string>> stt_connection_loop(
    SttSessionConfig& config, AudioSource source, runtime::Receiver<std::vector<float>>& samples,
    runtime::Sender<SttEvent>& events, const runtime::CancelToken& stop, runtime::WatchReceiver<bool>& paused);

}  // namespace tolvarin::stt
