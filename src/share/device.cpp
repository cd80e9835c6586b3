// This installation as a device of the Tolvarin server: its token in the keychain, registration and
// sign-in.

#include "share/device.hpp"

#include "core/json.hpp"
#include "keychain/keychain.hpp"

namespace tolvarin::share {
namespace {

AppError unexpected_answer() { return AppError::message(std::string(kUnexpectedAnswerText)); }

// The text member `key` of a body that must be exactly one JSON object.
std::optional<std::string> text_member(std::string_view body, std::string_view key) {
    auto parsed = json::parse(body);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A token is sent back in a header: one that could not be (or is empty) is no token.
bool usable_token(std::string_view token) {
    if (token.empty()) return false;
    for (unsigned char c : token)
        if (c < 0x21 || c == 0x7F) return false;
    return true;
}

// The browser is sent to this address: only web addresses are accepted.
bool web_address(std::string_view url) {
    auto lower_starts = [&](std::string_view prefix) {
        if (url.size() <= prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        return true;
    };
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7F) return false;
    return lower_starts("https://") || lower_starts("http://");
}

}  // namespace

Result<std::optional<std::string>> KeychainDeviceTokenStore::get() {
    return keys_.get(keychain::kServerDeviceToken);
}

Status KeychainDeviceTokenStore::set(std::string_view token) {
    return keys_.set(keychain::kServerDeviceToken, token);
}

Outcome<std::string> ensure_device(const ServerClient& server) {
    auto answer = exchange(server, net::Request::post(server.endpoint("devices")));
    if (!answer.ok()) {
        if (answer.is_unauthorised()) return Unauthorised{};
        return std::move(answer).error();
    }
    const net::Response& res = answer.value();
    if (res.status != 201) return refusal<std::string>(res.status, res.body);
    auto token = text_member(res.body, "token");
    if (!token || !usable_token(*token)) return unexpected_answer();
    return std::move(*token);
}

Outcome<Done> auth_email(const ServerClient& server, std::string_view token, std::string_view email,
                         std::string_view lang) {
    json::Value body = json::Value::object();
    body["email"] = std::string(email);
    body["lang"] = std::string(lang);
    auto request = net::Request::post(server.endpoint("auth/email")).bearer(token).json_body(body);
    auto answer = exchange(server, request, 202);
    if (!answer.ok()) return std::move(answer).error();
    const net::Response& res = answer.value();
    if (res.status != 202) return refusal<Done>(res.status, res.body);
    return Done{};
}

Outcome<std::string> auth_google(const ServerClient& server, std::string_view token) {
    auto answer = exchange(server, net::Request::post(server.endpoint("auth/google")).bearer(token));
    if (!answer.ok()) return std::move(answer).error();
    const net::Response& res = answer.value();
    if (res.status == 404) return AppError::message(std::string(kGoogleNotSetUpText));
    if (res.status != 200) return refusal<std::string>(res.status, res.body);
    auto url = text_member(res.body, "url");
    if (!url || !web_address(*url)) return unexpected_answer();
    return std::move(*url);
}

Outcome<Done> auth_sign_out(const ServerClient& server, std::string_view token) {
    auto request = net::Request::post(server.endpoint("auth/sign-out")).bearer(token);
    auto answer = exchange(server, request, 204);
    if (!answer.ok()) return std::move(answer).error();
    const net::Response& res = answer.value();
    if (res.status != 204) return refusal<Done>(res.status, res.body);
    return Done{};
}

Outcome<std::optional<std::string>> auth_me(const ServerClient& server, std::string_view token) {
    auto answer = exchange(server, net::Request::get(server.endpoint("auth/me")).bearer(token));
    if (!answer.ok()) return std::move(answer).error();
    const net::Response& res = answer.value();
    if (res.status != 200) return refusal<std::optional<std::string>>(res.status, res.body);
    return text_member(res.body, "email");
}

namespace detail {

Result<std::string> register_device(const ServerClient& server, DeviceTokenStore& store) {
    Outcome<std::string> registered = ensure_device(server);
    if (registered.is_unauthorised()) return AppError::message(std::string(kDeviceRefusedText));
    if (!registered.ok()) return std::move(registered).error();
    TRY(store.set(registered.value()));
    return std::move(registered).value();
}

}  // namespace detail
}  // namespace tolvarin::share
