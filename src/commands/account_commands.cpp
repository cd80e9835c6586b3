// The account commands: sign-in state, sign-in link, Google address and sign-out.

#include "commands/account_commands.hpp"

#include "settings/settings_store.hpp"
#include "share/account.hpp"

namespace tolvarin::commands {
namespace {

// Each call reads a private copy of the settings; the device token lives in the keychain, which
// (like the server) is waited on from the pool.
template <class Body>
Reply with_account(Call& call, Body body) {
    auto store = TRY(call.settings());
    auto keys = TRY(call.keychain());
    return call.answer_from_pool([settings = store->get(), keys, body = std::move(body)]() -> Reply {
        share::KeychainDeviceTokenStore tokens(keys);
        return to_reply(body(settings, tokens));
    });
}

}  // namespace

Reply account_status(Call& call) {
    return with_account(call, [](const settings::Settings& s, share::DeviceTokenStore& t) {
        return share::account_status(s, t);
    });
}

Reply account_request_link(Call& call) {
    auto email = TRY(call.args.required<std::string>("email"));
    return with_account(call, [email = std::move(email)](const settings::Settings& s, share::DeviceTokenStore& t) {
        return share::account_request_link(s, t, email);
    });
}

Reply account_google_url(Call& call) {
    return with_account(call, [](const settings::Settings& s, share::DeviceTokenStore& t) {
        return share::account_google_url(s, t);
    });
}

Reply account_sign_out(Call& call) {
    return with_account(call, [](const settings::Settings& s, share::DeviceTokenStore& t) {
        return share::account_sign_out(s, t);
    });
}

}  // namespace tolvarin::commands
