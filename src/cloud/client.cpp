// The client of the server's /api/v1: requests with the device token, and its refusals as
// CloudError.

#include "cloud/cloud.hpp"

#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace tolvarin::cloud {

// Sends JSON requests to the cloud API and turns each outcome into either the parsed answer or a
// CloudError with text for the user. The limits and the base address are settled once in create;
// request then sorts the outcomes in order: a request that fails validation, a transport failure,
// a refusal by status, and last a body that does not parse. Statuses get their sentences in
// status_error, and to_app_error carries the result over to callers that deal in AppError.
AppError CloudError::to_app_error() const {
    // status_error leaves the message empty for 402, so passing it on here would show a blank
    // error.
    if (kind == Kind::PaymentRequired) return AppError::message(std::string(kAllowanceUsedText));
    return AppError::message(message);
}

CloudError status_error(int status, std::string_view body) {
    std::string error_text;
    // A body that is not a JSON object with a text "error" leaves error_text empty; the status
    // alone then picks the sentence.
    if (auto parsed = json::parse_strict(body); parsed.index() == 0) {
        const json::Value& value = std::get<0>(parsed);
        if (value.is_object()) {
            auto it = value.find("error");
            if (it != value.end() && it->is_string()) error_text = it->get<std::string>();
        }
    }
    using K = CloudError::Kind;
    switch (status) {
        // status() compares the message with kSignInText to tell a signed-out account from the
        // other Denied answers, so 401 must keep exactly this text.
        case 401: return {K::Denied, std::string(kSignInText)};
        case 402: return {K::PaymentRequired, {}};
        case 403: return {K::Denied, "This model needs a Tolvarin Cloud subscription. Pick another one in AI providers."};
        case 404: return {K::Denied, "Tolvarin Cloud is not available for this account yet."};
        case 413: return {K::Denied, "The request is too large for Tolvarin Cloud. Attach fewer or smaller images."};
        case 429: return {K::Failed, "Too many requests to Tolvarin Cloud at once. Try again in a moment."};
        case 503:
            // 503 has two meanings, told apart by the lower-case word "free" in the server's error
            // text. Without that text the answer counts as overload.
            if (error_text.find("free") != std::string::npos)
                return {K::Failed, "The free tier of Tolvarin Cloud is paused until midnight UTC. Try again later."};
            return {K::Failed, "Claude is overloaded right now. Try again in a minute."};
        default:
            // The server's own words go to the log only; the user's sentence carries just the
            // number, as in "Tolvarin Cloud answered 500."
            log::warn(kLogTarget, "tolvarin cloud answered {}: {}", status, unicode::printable(error_text, 300));
            return {K::Failed, fmt::format("Tolvarin Cloud answered {}. Try again in a minute.", status)};
    }
}

CloudError unreachable_error(const AppError& error) {
    log::warn(kLogTarget, "tolvarin cloud unreachable: {}", error.display());
    return {CloudError::Kind::Failed, std::string(kUnreachableText)};
}

std::string api_base(std::string_view server_url) {
    while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
    // The slashes are gone by now, so a server URL ending in "//" still gets a single one before
    // "api".
    return fmt::format("{}/api/v1", server_url);
}

Result<CloudClient> CloudClient::create(std::string_view server_url, std::string device_token,
                                        net::ClientOptions options) {
    // A caller can lower the size cap but not raise it past kMaxAnswerBytes. Both limits must be
    // set before options is moved into the HTTP client.
    options.max_body_bytes = std::min(options.max_body_bytes, kMaxAnswerBytes);
    if (!options.timeout) options.timeout = kRequestDeadline;
    auto client = net::HttpClient::create(std::move(options));
    if (!client.ok()) {
        const AppError& e = client.error();
        return AppError::provider("http client: " + (e.text().empty() ? e.display() : e.text()));
    }
    return CloudClient(api_base(server_url), std::move(device_token), std::move(client).value());
}

CloudResult<json::Value> CloudClient::request(std::string_view method, std::string_view path,
                                              const std::optional<json::Value>& body,
                                              const net::CancelToken* cancel) const {
    net::Request http;
    http.method = std::string(method);
    http.url = fmt::format("{}/{}", base_, path);
    http.bearer(token_);
    if (body) http.json_body(*body);

    // A device token holding a line break is refused here with its own words, never sent.
    if (auto valid = net::validate_request(http); !valid.ok()) {
        const AppError& e = valid.error();
        log::warn(kLogTarget, "tolvarin cloud request refused: {}", e.display());
        return CloudError{CloudError::Kind::Failed, e.text().empty() ? e.display() : e.text()};
    }
    auto response = client_.send(http, cancel);
    if (!response.ok()) {
        const AppError& error = response.error();
        // Checked first, so that a cancelled call logs nothing. Its kind is Failed like other
        // failures; only the text sets it apart.
        if (error.kind() == AppError::Kind::Cancelled) return CloudError{CloudError::Kind::Failed, "cancelled"};
        // Split from the unreachable case, whose sentence would send the user to check a
        // connection that may be fine.
        if (net::is_past_deadline(error)) {
            log::warn(kLogTarget, "tolvarin cloud did not answer: {}", error.display());
            return CloudError{CloudError::Kind::Failed, std::string(kTooSlowText)};
        }
        if (net::is_body_too_large(error)) {
            log::warn(kLogTarget, "tolvarin cloud answer larger than {} bytes: not read", kMaxAnswerBytes);
            return CloudError{CloudError::Kind::Failed, std::string(kUnexpectedText)};
        }
        return unreachable_error(error);
    }
    // The server may echo the token back; its text reaches the log and the user.
    if (!response->is_success()) return status_error(response->status, redact(response->body, {token_}));
    auto parsed = json::parse_strict(response->body);
    // The server may already have acted on a request that ends here: the status was 2xx and only
    // the body failed to parse.
    if (parsed.index() != 0) return CloudError{CloudError::Kind::Failed, std::string(kUnexpectedText)};
    return std::get<0>(std::move(parsed));
}

}  // namespace tolvarin::cloud
