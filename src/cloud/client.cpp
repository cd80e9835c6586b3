// The client of the server's /api/v1: requests with the device token, and its refusals as
// CloudError.

#include "cloud/cloud.hpp"

#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvarin::cloud {

AppError CloudError::to_app_error() const {
    if (kind == Kind::PaymentRequired) return AppError::message(std::string(kAllowanceUsedText));
    return AppError::message(message);
}

CloudError status_error(int status, std::string_view body) {
    std::string error_text;
    if (auto parsed = json::parse_strict(body); parsed.index() == 0) {
        const json::Value& value = std::get<0>(parsed);
        if (value.is_object()) {
            auto it = value.find("error");
            if (it != value.end() && it->is_string()) error_text = it->get<std::string>();
        }
    }
    using K = CloudError::Kind;
    switch (status) {
        case 401: return {K::Denied, std::string(kSignInText)};
        case 402: return {K::PaymentRequired, {}};
        case 403: return {K::Denied, "This model needs a Tolvarin Cloud subscription. Pick another one in AI providers."};
        case 404: return {K::Denied, "Tolvarin Cloud is not available for this account yet."};
        case 413: return {K::Denied, "The request is too large for Tolvarin Cloud. Attach fewer or smaller images."};
        case 429: return {K::Failed, "Too many requests to Tolvarin Cloud at once. Try again in a moment."};
        case 503:
            if (error_text.find("free") != std::string::npos)
                return {K::Failed, "The free tier of Tolvarin Cloud is paused until midnight UTC. Try again later."};
            return {K::Failed, "Claude is overloaded right now. Try again in a minute."};
        default:
            log::warn(kLogTarget, "tolvarin cloud answered {}: {}", status, unicode::printable(error_text, 300));
            return {K::Failed, fmt::format("Tolvarin Cloud answered {}. Try again in a minute.", status)};
    }
}

CloudError unreachable_error(const AppError& error) {
    log::warn(kLogTarget, "tolvarin cloud unreachable: {}", error.display());
    return {CloudError::Kind::Failed, std::string(kUnreachableText)};
}

Result<CloudClient> CloudClient::create(std::string_view server_url, std::string device_token,
                                        net::ClientOptions options) {
    auto api = api_client(server_url, std::move(options));
    if (!api.ok()) {
        const AppError& e = api.error();
        return AppError::provider("http client: " + (e.text().empty() ? e.display() : e.text()));
    }
    return CloudClient(std::move(api).value(), std::move(device_token));
}

CloudResult<json::Value> CloudClient::request(std::string_view method, std::string_view path,
                                              const std::optional<json::Value>& body,
                                              const net::CancelToken* cancel) const {
    net::Request http;
    http.method = std::string(method);
    http.url = api_.endpoint(path);
    http.bearer(token_);
    if (body) http.json_body(*body);

    auto exchanged = api_.send(http, std::nullopt, cancel);
    if (auto* failed = std::get_if<ApiFailure>(&exchanged)) {
        const AppError& error = failed->error;
        switch (failed->kind) {
            case ApiFailure::Kind::Invalid:
                // A device token holding a line break is refused with its own words, never sent.
                log::warn(kLogTarget, "tolvarin cloud request refused: {}", error.display());
                return CloudError{CloudError::Kind::Failed, error.text().empty() ? error.display() : error.text()};
            case ApiFailure::Kind::Cancelled: return CloudError{CloudError::Kind::Failed, "cancelled"};
            case ApiFailure::Kind::PastDeadline:
                log::warn(kLogTarget, "tolvarin cloud did not answer: {}", error.display());
                return CloudError{CloudError::Kind::Failed, std::string(kTooSlowText)};
            case ApiFailure::Kind::TooLarge:
                log::warn(kLogTarget, "tolvarin cloud answer larger than {} bytes: not read",
                          api_.client.options().max_body_bytes);
                return CloudError{CloudError::Kind::Failed, std::string(kUnexpectedText)};
            case ApiFailure::Kind::Unreachable: return unreachable_error(error);
        }
    }
    const net::Response& response = std::get<net::Response>(exchanged);
    // The server may echo the token back; its text reaches the log and the user.
    if (!response.is_success()) return status_error(response.status, redact(response.body, {token_}));
    auto parsed = json::parse_strict(response.body);
    if (parsed.index() != 0) return CloudError{CloudError::Kind::Failed, std::string(kUnexpectedText)};
    return std::get<0>(std::move(parsed));
}

}  // namespace tolvarin::cloud
