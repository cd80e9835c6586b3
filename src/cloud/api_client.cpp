/*
 * Builds endpoint addresses and a limited HTTP client, then runs each request as a stream so that
 * the status decides how much of the body is kept. api_client() fixes the base address and limits
 * first; send() then relies on the cap stored in that client. Transport errors and oversized
 * answers come back as an ApiFailure, while an HTTP error status is still returned as a response
 * for the caller to judge.
 */
#include "cloud/api_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tolvarin::cloud {
namespace {

// The result is a view into the caller's string, so that string must outlive it. "host//" gives
// "host", and only slashes give an empty view.
std::string_view without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

// Anything not recognised by the checks stays Unreachable. They read `error` before it is moved
// into the result.
ApiFailure failure_of(AppError error) {
    using K = ApiFailure::Kind;
    K kind = K::Unreachable;
    if (error.kind() == AppError::Kind::Invalid) kind = K::Invalid;
    else if (error.kind() == AppError::Kind::Cancelled) kind = K::Cancelled;
    else if (net::is_past_deadline(error)) kind = K::PastDeadline;
    else if (net::is_body_too_large(error)) kind = K::TooLarge;
    return ApiFailure{kind, std::move(error)};
}

}  // namespace

std::string api_base(std::string_view server_url) {
    return fmt::format("{}/api/v1", without_trailing_slashes(server_url));
}

std::string ApiClient::endpoint(std::string_view path) const { return fmt::format("{}/{}", api_base(base), path); }

Result<ApiClient> api_client(std::string_view server_url, net::ClientOptions options) {
    // The minimum lets a caller shorten the connect limit but not extend it; the body cap below
    // works the same way. The overall timeout differs: a value the caller set is kept even when it
    // is longer than the default.
    options.connect_timeout = std::min(options.connect_timeout, kApiConnectTimeout);
    if (!options.timeout) options.timeout = kApiDeadline;
    options.max_body_bytes = std::min(options.max_body_bytes, kApiMaxAnswerBytes);
    auto client = net::HttpClient::create(std::move(options));
    if (!client.ok()) return std::move(client).error();
    return ApiClient{std::string(without_trailing_slashes(server_url)), std::move(client).value()};
}

std::variant<net::Response, ApiFailure> ApiClient::send(const net::Request& request, std::optional<int> accept_unread,
                                                        const net::CancelToken* cancel) const {
    if (auto valid = net::validate_request(request); !valid.ok()) {
        return ApiFailure{ApiFailure::Kind::Invalid, std::move(valid).error()};
    }
    const std::size_t cap = client.options().max_body_bytes;
    net::Response response;
    bool head_seen = false;
    bool too_large = false;
    net::StreamHandler handler;
    handler.on_head = [&](const net::ResponseHead& head) -> Status {
        head_seen = true;
        response.status = head.status;
        response.headers = head.headers;
        return {};
    };
    handler.on_body = [&](std::string_view bytes) -> Result<bool> {
        // Returning false ends the reading; here the status alone is the answer.
        if (accept_unread && response.status == *accept_unread) return false;
        if (response.status < 200 || response.status > 299) {
            // Enough for the error's code; an error page can be of any size.
            std::size_t room = net::kErrorBodyPrefixBytes - response.body.size();
            // With room for 10 bytes and 25 arriving, 10 are kept, the response is marked
            // truncated and reading stops. A body that exactly fills the room is not truncated.
            response.body.append(bytes.substr(0, room));
            response.truncated = bytes.size() > room;
            return !response.truncated;
        }
        // Compares with the space left, which cannot wrap: a piece that does not fit is refused
        // whole, so the body never grows past `cap`.
        if (bytes.size() > cap - response.body.size()) {
            too_large = true;
            return false;
        }
        response.body.append(bytes);
        return true;
    };
    auto end = client.stream(request, handler, cancel);
    if (!end.ok()) {
        // The status has already arrived, so a later transport failure changes nothing for a
        // caller who accepts it unread. Without `head_seen` the status would not come from the
        // server.
        if (head_seen && accept_unread && response.status == *accept_unread) return response;
        return failure_of(std::move(end).error());
    }
    // Stopping the stream from on_body is not an error of its own, so the flag carries the reason
    // out and the partial body is dropped.
    if (too_large) {
        return ApiFailure{ApiFailure::Kind::TooLarge,
                          AppError::http(fmt::format("{} (more than {} bytes)", net::kBodyTooLargeText, cap))};
    }
    return response;
}

}  // namespace tolvarin::cloud
