#pragma once
// This installation as a device of the Tolvarin server: its token in the keychain, the
// registration call, the sign-in endpoints and the authorised-call rule that every call for
// the user's account follows.

#include "core/error.hpp"
#include "keychain/keychain.hpp"
#include "share/server_client.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::share {

// Where the device token lives. The program keeps it in the keychain account
// "server:device-token"; it is never shown, logged, written to the settings or deleted.
class DeviceTokenStore {
public:
    virtual ~DeviceTokenStore() = default;
    virtual Result<std::optional<std::string>> get() = 0;
    virtual Status set(std::string_view token) = 0;
};

class KeychainDeviceTokenStore final : public DeviceTokenStore {
public:
    explicit KeychainDeviceTokenStore(keychain::Keychain keys) : keys_(std::move(keys)) {}
    Result<std::optional<std::string>> get() override;
    Status set(std::string_view token) override;

private:
    keychain::Keychain keys_;
};

// POST devices (no token): the new device's token. It neither reads nor stores a token.
Outcome<std::string> ensure_device(const ServerClient& server);
// POST auth/email: asks the server to mail a sign-in link.
Outcome<Done> auth_email(const ServerClient& server, std::string_view token, std::string_view email,
                         std::string_view lang);
// POST auth/google: the address of the Google sign-in page.
Outcome<std::string> auth_google(const ServerClient& server, std::string_view token);
// POST auth/sign-out: signs this device out of its account (the token stays valid).
Outcome<Done> auth_sign_out(const ServerClient& server, std::string_view token);
// GET auth/me: the e-mail address of the account, or none when not signed in.
Outcome<std::optional<std::string>> auth_me(const ServerClient& server, std::string_view token);

// The authorised-call rule: call `op` with the stored token (registering first when there is
// none); on unauthorised register once more, store the new token and call `op` again; a
// second unauthorised, or a registration answered with 401, is "The server did not accept
// this device.". Keychain failures are returned as they are. `registered`, when given, is set
// when this call registered the device (a new device owns nothing the old one had).
template <class T>
Result<T> authorised_call(const ServerClient& server, DeviceTokenStore& store,
                          const std::function<Outcome<T>(const std::string& token)>& op, bool* registered = nullptr);

// ---- implementation ----

namespace detail {
// Registers and stores the new token.
Result<std::string> register_device(const ServerClient& server, DeviceTokenStore& store);
}  // namespace detail

template <class T>
Result<T> authorised_call(const ServerClient& server, DeviceTokenStore& store,
                          const std::function<Outcome<T>(const std::string& token)>& op, bool* registered) {
    if (registered) *registered = false;
    std::optional<std::string> stored = TRY(store.get());
    if (!stored && registered) *registered = true;
    std::string token = stored ? std::move(*stored) : TRY(detail::register_device(server, store));
    for (int attempt = 0; attempt < 2; ++attempt) {
        Outcome<T> outcome = op(token);
        if (outcome.ok()) return std::move(outcome).value();
        if (!outcome.is_unauthorised()) return std::move(outcome).error();
        if (attempt == 0) {
            token = TRY(detail::register_device(server, store));
            if (registered) *registered = true;
        }
    }
    return AppError::message(std::string(kDeviceRefusedText));
}

}  // namespace tolvarin::share
