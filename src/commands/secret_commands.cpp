// secret_set, secret_exists, secret_delete: secrets in the keyring by account name.

#include "commands/secret_commands.hpp"

#include "core/unicode.hpp"
#include "keychain/keychain.hpp"

namespace tolvarin::commands {

// The value is trimmed before the check, so " abc " is saved as "abc", while "   " takes the same
// removal path as secret_delete.
Reply secret_set(Call& call) {
    auto key = TRY(call.args.required<std::string>("key"));
    auto value = TRY(call.args.required<std::string>("value"));
    auto keys = TRY(call.keychain());
    std::string secret = unicode::trim(value);
    if (secret.empty()) return to_reply(keys.remove(key));
    return to_reply(keys.set(key, secret));
}

Reply secret_exists(Call& call) {
    auto key = TRY(call.args.required<std::string>("key"));
    auto keys = TRY(call.keychain());
    // A keyring failure leaves here as an error, so false means the lookup worked and found no
    // entry. The secret itself goes no further than this function.
    auto found = TRY(keys.get(key));
    return json::Value(found.has_value());
}

Reply secret_delete(Call& call) {
    auto key = TRY(call.args.required<std::string>("key"));
    auto keys = TRY(call.keychain());
    return to_reply(keys.remove(key));
}

}  // namespace tolvarin::commands
