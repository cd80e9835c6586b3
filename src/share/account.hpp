#pragma once
// The bodies of the account commands: account_status, account_request_link,
// account_google_url and account_sign_out. Each builds its own server client from the
// settings copy it is given and answers the command's JSON value.

#include "core/error.hpp"
#include "core/json.hpp"
#include "settings/settings.hpp"
#include "share/device.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::share {

// The account's e-mail address as a JSON text, or null when the device is not signed in. A
// device without a token is not signed in: it answers null without asking (or registering).
Result<json::Value> account_status(const settings::Settings& settings, DeviceTokenStore& store);

// Asks the server to mail a sign-in link to `email` (sent as received); answers null.
Result<json::Value> account_request_link(const settings::Settings& settings, DeviceTokenStore& store,
                                         std::string_view email);

// The Google sign-in address as a JSON text, for the browser.
Result<json::Value> account_google_url(const settings::Settings& settings, DeviceTokenStore& store);

// Signs the device out of its account; the device token stays. Answers null.
Result<json::Value> account_sign_out(const settings::Settings& settings, DeviceTokenStore& store);

// The "lang" of a link request: appearance.language, or for "system" the first two
// characters of `lang_env` (the LANG variable; empty when unset or not valid text).
std::string link_language(const settings::Settings& settings, const char* lang_env);

}  // namespace tolvarin::share
