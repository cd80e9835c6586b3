// The program's secrets, one keyring item each, through the installed credential store.

#include "keychain/keychain.hpp"

#include "core/thread_role.hpp"
#include "core/value_limits.hpp"

#include <mutex>

namespace tolvarin::keychain {
namespace {

// Routes reads, writes and removals of secrets to a credential store and turns the store's errors
// into user-facing ones. A Keychain method checks its arguments, calls the store it holds, then
// maps the outcome, with a missing item counting as a normal result. The free functions do the
// same through one process-wide store, which current_store creates on demand and install_store
// swaps. The mutex guards only that shared pointer, not the keyring calls made through it.
std::mutex& store_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Null until a store is installed or first asked for. Callers hold store_mutex() while they use
// the reference.
std::shared_ptr<CredentialStore>& installed_store() {
    static std::shared_ptr<CredentialStore> store;
    return store;
}

// "keychain: …" when no handle could be opened; otherwise the operation's own prefix.
AppError failure(const StoreError& error, std::string_view operation_prefix) {
    // An unreachable keyring reads the same for every operation, so the operation's prefix is
    // dropped here.
    if (error.kind == StoreError::Kind::Unavailable) return AppError::message("keychain: " + error.text);
    return AppError::message(std::string(operation_prefix) + error.text);
}

// The keyring reads a key name as a C string: one holding NUL would name another key's item.
Status check_account(std::string_view account) {
    if (account.find('\0') != std::string_view::npos) return AppError::message("keychain: a key name cannot hold NUL");
    return {};
}

}  // namespace

// The prefix keeps the two kinds of id apart: a provider and a webhook that are both called "p1"
// get separate items.
std::string provider_account(std::string_view provider_id) {
    return "provider:" + std::string(provider_id);
}

std::string webhook_account(std::string_view webhook_id) {
    return "webhook:" + std::string(webhook_id);
}

std::shared_ptr<CredentialStore> current_store() {
    std::lock_guard lock(store_mutex());
    auto& store = installed_store();
    // Creating the store under the lock gives two simultaneous first callers the same one. It also
    // means that installing null brings the default back on the next call.
    if (!store) store = make_secret_service_store();
    return store;
}

std::shared_ptr<CredentialStore> install_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(store_mutex());
    // The old store is moved out and handed to the caller, so it is not destroyed while the lock
    // is held.
    auto previous = std::move(installed_store());
    installed_store() = std::move(store);
    return previous;
}

// A handle made without a store (a part built without the application's keyring).
const StoreError kNoStore{StoreError::Kind::Unavailable, "no keyring was handed to this part"};

// The stored secret; no item reads as none, and so does a keyring not reached at all when
// `unreachable_is_none`.
Result<std::optional<std::string>> Keychain::read(std::string_view account, bool unreachable_is_none) const {
    TRY(check_account(account));
    threads::expect_may_wait("keyring", "keychain read");
    // A handle without a store behaves like an unreachable keyring: get reports an error, while
    // get_optional answers none.
    auto outcome = store_ ? store_->read(kService, account) : StoreResult<std::string>(kNoStore);
    if (auto* secret = std::get_if<std::string>(&outcome)) return std::optional<std::string>(std::move(*secret));
    const auto& error = std::get<StoreError>(outcome);
    // Kind::Failure is never taken for a missing item, so a secret that exists but could not be
    // read still surfaces as an error.
    if (error.kind == StoreError::Kind::NoEntry || (unreachable_is_none && error.kind == StoreError::Kind::Unavailable))
        return std::optional<std::string>();
    return failure(error, "keychain read failed: ");
}

Result<std::optional<std::string>> Keychain::get_optional(std::string_view account) const { return read(account, true); }

Result<std::optional<std::string>> Keychain::get(std::string_view account) const { return read(account, false); }

Status Keychain::set(std::string_view account, std::string_view secret) const {
    TRY(check_account(account));
    // Checked before the store is called, so a secret that is too long leaves the existing item as
    // it was.
    TRY(limits::check(secret, limits::kSecretBytes, limits::kSecretTooLong));
    threads::expect_may_wait("keyring", "keychain write");
    auto outcome = store_ ? store_->write(kService, account, secret) : StoreResult<std::monostate>(kNoStore);
    if (auto* error = std::get_if<StoreError>(&outcome)) return failure(*error, "keychain write failed: ");
    return {};
}

Status Keychain::remove(std::string_view account) const {
    TRY(check_account(account));
    threads::expect_may_wait("keyring", "keychain delete");
    auto outcome = store_ ? store_->erase(kService, account) : StoreResult<std::monostate>(kNoStore);
    if (auto* error = std::get_if<StoreError>(&outcome)) {
        // The store reports a missing item as an error; here the goal is already met, so removing
        // twice succeeds both times.
        if (error->kind == StoreError::Kind::NoEntry) return {};
        return failure(*error, "keychain delete failed: ");
    }
    return {};
}

// The temporary Keychain shares ownership of the store, so a concurrent install_store cannot
// destroy it during the call.
Result<std::optional<std::string>> get(std::string_view account) { return Keychain(current_store()).get(account); }

Result<std::optional<std::string>> get_optional(std::string_view account) {
    return Keychain(current_store()).get_optional(account);
}

Status set(std::string_view account, std::string_view secret) { return Keychain(current_store()).set(account, secret); }

Status remove(std::string_view account) { return Keychain(current_store()).remove(account); }

}  // namespace tolvarin::keychain
