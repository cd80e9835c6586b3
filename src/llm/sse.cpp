#include "llm/sse.hpp"

#include "net/sse.hpp"

#include <utility>

namespace tolvarin::llm::sse {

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
    if (!credential || credential->size() < 4) return text;
    constexpr std::string_view kMask = "[redacted]";
    for (std::size_t at = text.find(*credential); at != std::string::npos; at = text.find(*credential, at + kMask.size()))
        text.replace(at, credential->size(), kMask);
    return text;
}

Result<net::HttpClient> model_client() {
    net::ClientOptions options;
    options.user_agent = std::string(kUserAgent);
    options.connect_timeout = std::chrono::seconds(15);
    auto client = net::HttpClient::create(std::move(options));
    if (!client.ok()) return AppError::provider("http client: " + detail_of(client.error()));
    return std::move(client).value();
}

Result<Exchange> exchange(const net::HttpClient& client, const net::Request& request, const CancelHandle& cancel,
                          StreamState& state, const EventHandler& handler, const SendFailure& send_failure) {
    net::sse::EventReader reader;
    Exchange result;
    bool head_seen = false;
    std::optional<AppError> handler_error;
    const net::sse::EventHandler on_event = [&](std::string_view data) { return handler(data, state); };

    net::StreamHandler stream;
    stream.on_head = [&](const net::ResponseHead& head) -> Status {
        head_seen = true;
        result.status = head.status;
        return {};
    };
    stream.on_body = [&](std::string_view bytes) -> Result<bool> {
        if (!result.is_success()) {
            result.error_body.append(bytes);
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
        if (!head_seen) return send_failure(error);
        if (!result.is_success()) {
            // The error answer broke off: its status still stands, with nothing to show of the body.
            result.error_body.clear();
            return result;
        }
        return AppError::provider("stream read: " + detail_of(error));
    }
    if (result.is_success() && !end.value().stopped) TRY(reader.finish(on_event));
    return result;
}

ModelOutcome finish(StreamState& state) {
    state.sink.on_meta(std::nullopt, state.model);
    ModelOutcome outcome;
    outcome.text = std::move(state.text);
    outcome.usage = state.usage;
    return outcome;
}

}  // namespace tolvarin::llm::sse
