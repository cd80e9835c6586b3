// The bodies of the account commands: status, sign-in link, Google address and sign-out.

#include "share/account.hpp"

#include "core/unicode.hpp"
#include "net/sse.hpp"

#include <cstdlib>

namespace tolvarin::share {

Result<json::Value> account_status(const settings::Settings& settings, DeviceTokenStore& store) {
    std::optional<std::string> token = TRY(store.get());
    if (!token) return json::Value(nullptr);
    ServerClient server = TRY(server_client(settings));
    std::optional<std::string> email = TRY(authorised_call<std::optional<std::string>>(
        server, store, [&](const std::string& t) { return auth_me(server, t); }));
    if (!email) return json::Value(nullptr);
    return json::Value(std::move(*email));
}

Result<json::Value> account_request_link(const settings::Settings& settings, DeviceTokenStore& store,
                                         std::string_view email) {
    ServerClient server = TRY(server_client(settings));
    std::string lang = link_language(settings, std::getenv("LANG"));
    TRY(authorised_call<Done>(server, store,
                              [&](const std::string& t) { return auth_email(server, t, email, lang); }));
    return json::Value(nullptr);
}

Result<json::Value> account_google_url(const settings::Settings& settings, DeviceTokenStore& store) {
    ServerClient server = TRY(server_client(settings));
    std::string url = TRY(authorised_call<std::string>(server, store,
                                                       [&](const std::string& t) { return auth_google(server, t); }));
    return json::Value(std::move(url));
}

Result<json::Value> account_sign_out(const settings::Settings& settings, DeviceTokenStore& store) {
    ServerClient server = TRY(server_client(settings));
    TRY(authorised_call<Done>(server, store, [&](const std::string& t) { return auth_sign_out(server, t); }));
    return json::Value(nullptr);
}

std::string link_language(const settings::Settings& settings, const char* lang_env) {
    const std::string& language = settings.appearance.language;
    if (language != "system") return language;
    if (!lang_env) return "";
    std::string_view value(lang_env);
    std::string checked;
    net::sse::append_utf8_lossy(checked, value);
    if (checked != value) return "";
    return unicode::prefix(value, 2);
}

}  // namespace tolvarin::share
