// The frame of every account call to the Tolvarin server: the client, the endpoints, answers and
// refusals.

#include "share/server_client.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "net/url.hpp"

#include <fmt/format.h>

namespace tolvarin::share {

// Builds endpoint addresses, sends requests and turns what comes back into a response or a
// sentence for the user. exchange() streams one request and reports transport failures itself, but
// returns refused statuses as ordinary responses. Callers compare the status and pass a refusal to
// server_error_message(), the step that yields Unauthorised. server_client() strips trailing
// slashes from the base address because endpoint() adds its own.
std::string ServerClient::endpoint(std::string_view path) const { return fmt::format("{}/api/v1/{}", base, path); }

std::string path_of(std::initializer_list<std::string_view> segments) {
    std::string path;
    for (std::string_view segment : segments) {
        if (!path.empty()) path.push_back('/');
        // "." and ".." are dot segments a URL resolver removes: spell their dots out.
        if (segment == "." || segment == "..") {
            for (std::size_t i = 0; i < segment.size(); ++i) path += "%2E";
            continue;
        }
        path += net::encode_path_segment(segment);
    }
    return path;
}

Result<ServerClient> server_client(const settings::Settings& settings) { return server_client(settings.server.url); }

Result<ServerClient> server_client(std::string_view server_url, net::ClientOptions options) {
    std::string base(server_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The connect timeout is always overwritten, while a total timeout the caller set is kept.
    options.connect_timeout = kConnectTimeout;
    if (!options.timeout) options.timeout = kRequestDeadline;
    auto client = net::HttpClient::create(std::move(options));
    if (!client.ok()) return AppError::provider(fmt::format("http client: {}", client.error().display()));
    return ServerClient{std::move(base), std::move(client).value()};
}

AppError network_error(const AppError& error) {
    log::warn(kLogTarget, "server request failed: {}", error.display());
    return AppError::message(std::string(kUnreachableText));
}

std::variant<Unauthorised, AppError> server_error_message(int status, std::string_view body) {
    // Decided from the status alone, before the body is parsed, so no error code in a 401 can hide
    // it from the caller.
    if (status == 401) return Unauthorised{};
    struct Code {
        std::string_view code;
        std::string_view message;
    };
    static constexpr Code kCodes[] = {
        {"password required", "Enter a password for this page."},
        {"password is too short", "The password needs at least 4 characters."},
        {"page is too large", "The page is too large to publish."},
        {"invalid email", "That does not look like an email address."},
        {"email could not be sent", "The email could not be sent. Try again in a minute."},
    };
    // A body that is not a JSON object, such as an HTML page or an error cut off by exchange(),
    // falls through to the status sentence: 502 gives "The server answered 502."
    auto parsed = json::parse(body);
    if (parsed.ok() && parsed->is_object()) {
        auto it = parsed->find("error");
        if (it != parsed->end() && it->is_string()) {
            const std::string& code = it->get_ref<const std::string&>();
            for (const auto& known : kCodes)
                if (code == known.code) return AppError::message(std::string(known.message));
            if (code.size() >= 8 && code.starts_with("too many")) return AppError::message(std::string(kTooManyText));
        }
    }
    return AppError::message(fmt::format("The server answered {}.", status));
}

Outcome<net::Response> exchange(const ServerClient& server, const net::Request& request,
                                std::optional<int> accept_unread) {
    // A request that cannot be sent safely is the caller's fault, not the network's.
    if (auto valid = net::validate_request(request); !valid.ok()) return std::move(valid).error();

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
        // Returning false stops the reading, so for this status the body stays empty.
        if (accept_unread && response.status == *accept_unread) return false;
        if (response.status < 200 || response.status > 299) {
            // Enough for the error's code; an error page can be of any size.
            std::size_t room = net::kErrorBodyPrefixBytes - response.body.size();
            // At most `room` bytes are added, so the body never passes the limit and the
            // subtraction above cannot wrap. With 10 bytes of room, a 10-byte chunk fits
            // untruncated, while a 12-byte one keeps 10 and stops the read.
            response.body.append(bytes.substr(0, room));
            response.truncated = bytes.size() > room;
            return !response.truncated;
        }
        // Comparing with the remaining space avoids an overflowing sum. A body of exactly
        // kMaxAnswerBytes is still accepted.
        if (bytes.size() > kMaxAnswerBytes - response.body.size()) {
            too_large = true;
            return false;
        }
        response.body.append(bytes);
        return true;
    };
    auto end = server.client.stream(request, handler);
    if (!end.ok()) {
        // Once the head has brought the accepted status, a connection that breaks later does not
        // matter, since the body was not wanted.
        if (head_seen && accept_unread && response.status == *accept_unread) return response;
        if (net::is_past_deadline(end.error())) {
            log::warn(kLogTarget, "server request failed: {}", end.error().display());
            return AppError::message(std::string(kTooSlowText));
        }
        return network_error(end.error());
    }
    // The handler's stop for size is known from this flag, not from `end`; without the check a
    // cut-off body would be returned as if complete.
    if (too_large) {
        log::warn(kLogTarget, "server answer larger than {} bytes: not read", kMaxAnswerBytes);
        return AppError::message(std::string(kUnexpectedAnswerText));
    }
    return response;
}

}  // namespace tolvarin::share
