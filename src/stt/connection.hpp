#pragma once
// One WebSocket connection to the realtime recognition service: open it, send the backlog,
// stream audio, read messages, and end with a ConnectionOutcome for the connection loop.

#include "net/http.hpp"
#include "net/websocket.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "stt/config.hpp"
#include "stt/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::stt {

inline constexpr std::string_view kModelId = "scribe_v3_live";

struct SpareToken;

// What a connection borrows from its connection loop.
struct ConnectionInputs {
    SttSessionConfig& config;
    runtime::Receiver<std::vector<float>>& samples;
    runtime::Sender<SttEvent>& events;
    const runtime::CancelToken& stop;
    runtime::WatchReceiver<bool>& paused;
    AudioBacklog& backlog;  // emptied by the connection
    bool notice_shown = false;
    VoiceOnsets* voice = nullptr;  // where the stream's utterances began; none: not placed
    std::optional<SpareToken>* spare_token = nullptr;  // Tolvarin Cloud: kept across attempts
};

boost::asio::awaitable<ConnectionOutcome> stt_connect_and_run(ConnectionInputs inputs);

// "&keyterms=" and the term, percent-encoded (every byte but A-Z a-z 0-9 - . _ ~).
std::string append_keyterms(std::string_view term);
// The realtime URL: fixed parameters, key terms, the cloud token, then the language (trimmed and
// encoded like a key term; blank adds nothing).
std::string realtime_url(std::string_view base, const std::vector<std::string>& keyterms,
                         const std::optional<std::string>& token, const std::optional<std::string>& language);
// Adds xi-api-key; a key with a control character (tab aside) cannot be a header value.
Status api_key_header(net::Headers& headers, std::string_view key);
// The reason of a received close frame; none when it carries none.
std::optional<std::string> close_reason(const net::WsEvent& close_frame);

// The per-connection streaming state commit_and_drain works on.
struct Streaming {
    net::WebSocket& ws;
    SttSessionConfig& config;
    std::vector<float> buffer;  // not yet sent
    SttPartialState partial;
    EventSink sink;
};

// Sends the buffered audio and a commit, then waits up to 4 s for the committed text; a partial
// still pending afterwards is delivered as committed. With `speech_owed` (the audio is over) an
// answer is waited for also when speech went out since the last committed text and nothing of it
// came back yet. Ended, or the outcome of a message that ended the connection.
boost::asio::awaitable<ConnectionOutcome> commit_and_drain(Streaming& stream, bool speech_owed = false);

}  // namespace tolvarin::stt
