// The frame of every account call to the Tolvarin server: the client, the endpoints, answers and
// refusals.

#include "share/server_client.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "net/url.hpp"

#include <fmt/format.h>

namespace tolvarin::share {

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
    auto api = cloud::api_client(server_url, std::move(options));
    if (!api.ok()) return AppError::provider(fmt::format("http client: {}", api.error().display()));
    return std::move(api).value();
}

AppError network_error(const AppError& error) {
    log::warn(kLogTarget, "server request failed: {}", error.display());
    return AppError::message(std::string(kUnreachableText));
}

std::variant<Unauthorised, AppError> server_error_message(int status, std::string_view body) {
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
    auto exchanged = server.send(request, accept_unread);
    auto* failed = std::get_if<cloud::ApiFailure>(&exchanged);
    if (!failed) return std::get<net::Response>(std::move(exchanged));
    switch (failed->kind) {
        // A request that cannot be sent safely is the caller's fault, not the network's.
        case cloud::ApiFailure::Kind::Invalid: return std::move(failed->error);
        case cloud::ApiFailure::Kind::PastDeadline:
            log::warn(kLogTarget, "server request failed: {}", failed->error.display());
            return AppError::message(std::string(kTooSlowText));
        case cloud::ApiFailure::Kind::TooLarge:
            log::warn(kLogTarget, "server answer larger than {} bytes: not read", kMaxAnswerBytes);
            return AppError::message(std::string(kUnexpectedAnswerText));
        case cloud::ApiFailure::Kind::Cancelled:
        case cloud::ApiFailure::Kind::Unreachable: break;
    }
    return network_error(failed->error);
}

}  // namespace tolvarin::share
