// One streamed model request read as server-sent events, each event handed to the back end's
// handler.

#include "llm/sse.hpp"

#include "core/redact.hpp"
#include "net/sse.hpp"

#include <atomic>
#include <cctype>
#include <utility>

namespace tolvarin::llm::sse {

// Runs one streamed model request and turns what comes back into an outcome or an error text for
// the user. A client from model_client goes to exchange, which passes each event to the back end's
// handler; the handler fills the StreamState that conclude later reads. exchange must come first,
// and its status must be checked before conclude, which treats what it gets as a 2xx answer.
// conclude decides whether the answer really ended and leaves the outcome to finish. The two time
// limits are shared by the whole process.
std::string detail_of(const AppError& error) {
    switch (error.kind()) {
        case AppError::Kind::Message:
        case AppError::Kind::NotFound:
        case AppError::Kind::Invalid:
        case AppError::Kind::Provider:
            return error.text();
        default:
            return error.display();
    }
}

std::string redact(std::string text, const std::optional<std::string>& credential) {
    if (!credential) return tolvarin::redact(text);
    return tolvarin::redact(text, {*credential});
}

namespace {
// Atomic because a limit may be set while another thread builds a client. model_client copies the
// values, so a change reaches only clients created afterwards.
std::atomic<long long> idle_limit_ms{kStreamIdleLimit.count()};
std::atomic<long long> deadline_ms{kAnswerDeadline.count()};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

AppError too_long_error() { return AppError::message(std::string(kTooLongText)); }

bool is_event_stream(const net::ResponseHead& head) {
    auto type = head.header("Content-Type");
    if (!type) return true;  // servers that name no type stream all the same
    std::string lower;
    for (char c : *type) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // Compared as a prefix so that parameters may follow, as in "text/event-stream;
    // charset=utf-8".
    return lower.starts_with("text/event-stream");
}
}  // namespace

void set_stream_idle_limit(std::chrono::milliseconds limit) { idle_limit_ms = limit.count(); }
void set_answer_deadline(std::chrono::milliseconds limit) { deadline_ms = limit.count(); }

Result<net::HttpClient> model_client() {
    net::ClientOptions options;
    options.user_agent = std::string(kUserAgent);
    options.connect_timeout = std::chrono::seconds(15);
    options.idle_timeout = std::chrono::milliseconds(idle_limit_ms.load());
    options.timeout = std::chrono::milliseconds(deadline_ms.load());
    auto client = net::HttpClient::create(std::move(options));
    if (!client.ok()) return AppError::provider("http client: " + detail_of(client.error()));
    return std::move(client).value();
}

// The body takes one of three paths, fixed when the head arrives: a bounded prefix for a non-2xx
// answer, a whole body for a 2xx answer of another type, events otherwise. The callbacks refer to
// locals of this call, so they must not outlive it.
Result<Exchange> exchange(const net::HttpClient& client, const net::Request& request, const CancelHandle& cancel,
                          StreamState& state, const EventHandler& handler, const SendFailure& send_failure) {
    net::sse::EventReader reader;
    Exchange result;
    bool head_seen = false;
    bool as_events = true;
    // Kept apart from the client's own errors, so that a handler's error is returned as it is and
    // not sorted below as a stall or a read failure.
    std::optional<AppError> handler_error;
    const net::sse::EventHandler on_event = [&](std::string_view data) -> Result<bool> {
        Result<bool> more = handler(data, state);
        // StreamState::append can only set a flag, so it becomes an error here, even when the
        // handler has just reported the end. A handler's own error goes first.
        if (more.ok() && state.too_long) return too_long_error();
        return more;
    };

    net::StreamHandler stream;
    stream.on_head = [&](const net::ResponseHead& head) -> Status {
        head_seen = true;
        result.status = head.status;
        as_events = is_event_stream(head);
        // The presence of the string, even an empty one, marks the answer as not being an event
        // stream.
        if (result.is_success() && !as_events) result.whole_body.emplace();
        return {};
    };
    stream.on_body = [&](std::string_view bytes) -> Result<bool> {
        if (!result.is_success()) {
            // error_body never grows past the prefix limit, so this cannot wrap. With room for 10
            // bytes and 25 arriving, 10 are kept and reading stops.
            std::size_t room = net::kErrorBodyPrefixBytes - result.error_body.size();
            result.error_body.append(bytes.substr(0, room));
            return bytes.size() <= room;  // enough for the message; the rest is never read
        }
        // Counted before parsing: conclude uses zero to tell an empty answer from one that broke
        // off.
        result.body_bytes += bytes.size();
        if (result.whole_body) {
            if (result.whole_body->size() + bytes.size() > net::sse::kMaxLineBytes) {
                handler_error = AppError::provider(std::string(net::sse::kLineTooLongText));
                return *handler_error;
            }
            result.whole_body->append(bytes);
            return true;
        }
        Result<bool> more = reader.feed(bytes, on_event);
        if (!more.ok()) {
            handler_error = more.error();
            return std::move(more).error();
        }
        return more.value();
    };

    Result<net::StreamEnd> end = client.stream(request, stream, &cancel);
    if (handler_error) return std::move(*handler_error);
    if (!end.ok()) {
        const AppError& error = end.error();
        if (error.is_cancelled()) return AppError::cancelled();
        if (net::is_stalled(error)) return AppError::message(std::string(kStoppedAnsweringText));
        if (net::is_past_deadline(error)) return AppError::message(std::string(kDeadlineText));
        // Must come before the status test: without a head the status is still 0, and a failed
        // connection would be returned as an error answer.
        if (!head_seen) return send_failure(error);
        if (!result.is_success()) {
            // The error answer broke off: its status still stands, with nothing to show of the body.
            result.error_body.clear();
            return result;
        }
        return AppError::provider("stream read: " + detail_of(error));
    }
    // A full error prefix also stops the stream, so this has to come before `stopped` is taken as
    // a finished answer.
    if (!result.is_success()) return result;
    if (end.value().stopped) {
        result.completed = true;
    } else if (result.is_success() && !result.whole_body) {
        // The stream ended without the handler stopping it, so what the reader still holds is
        // handed over now. If the handler still wants more after that, no end marker came and the
        // answer stays incomplete.
        result.completed = !TRY(reader.finish(on_event));
    }
    return result;
}

Result<ModelOutcome> conclude(Exchange& exchanged, StreamState& state, const EventHandler& handler,
                              const WholeReader& whole) {
    if (exchanged.whole_body) {
        const std::string& body = *exchanged.whole_body;
        // A body such as "\r\n" has bytes but no content; without this test it would be reported
        // as not being an answer.
        if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
            return AppError::message(std::string(kEmptyAnswerText));
        }
        if (auto answer = json::parse_lenient(body); answer && answer->is_object()) {
            TRY(whole(*answer, state));
            if (state.too_long) return too_long_error();
            // A whole JSON object has no end marker; having been read without error is what
            // completes it.
            exchanged.completed = true;
        } else if (body.starts_with("data:") || body.starts_with(std::string(kByteOrderMark) + "data:") ||
                   body.find("\ndata:") != std::string::npos) {
            // An event stream under another content type.
            net::sse::EventReader reader;
            const net::sse::EventHandler on_event = [&](std::string_view data) -> Result<bool> {
                Result<bool> more = handler(data, state);
                if (more.ok() && state.too_long) return too_long_error();
                return more;
            };
            bool more = TRY(reader.feed(body, on_event));
            // Skipped once the handler has seen the end, so nothing after the end marker is handed
            // over.
            if (more) more = TRY(reader.finish(on_event));
            exchanged.completed = !more;
        } else {
            return AppError::message(std::string(kNotAnAnswerText));
        }
    }
    // Only event streams can be empty here, since a blank whole body was refused above. Zero bytes
    // must be tested first, or an empty stream would be reported as broken off.
    if (!exchanged.completed && exchanged.body_bytes == 0) return AppError::message(std::string(kEmptyAnswerText));
    if (!exchanged.completed) return AppError::message(std::string(kBrokeOffText));
    // A finished answer without text is still an answer (a connection test shows it as empty);
    // whoever stores answers refuses it there.
    return finish(state);
}

// Moves the text out of the state, so call it once per answer. The text is empty when the sink did
// not want it kept.
ModelOutcome finish(StreamState& state) {
    state.sink.on_meta(std::nullopt, state.model);
    ModelOutcome outcome;
    outcome.text = std::move(state.text);
    outcome.usage = state.usage;
    return outcome;
}

}  // namespace tolvarin::llm::sse
