// The program's secrets, one keyring item each, through the installed credential store.

#include "keychain/keychain.hpp"

#include "core/value_limits.hpp"

#include <mutex>

namespace tolvarin::keychain {
namespace {

std::mutex& store_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<CredentialStore>& installed_store() {
    static std::shared_ptr<CredentialStore> store;
    return store;
}

// "keychain: …" when no handle could be opened; otherwise the operation's own prefix.
AppError failure(const StoreError& error, std::string_view operation_prefix) {
    if (error.kind == StoreError::Kind::Unavailable) return AppError::message("keychain: " + error.text);
    return AppError::message(std::string(operation_prefix) + error.text);
}

// The keyring reads a key name as a C string: one holding NUL would name another key's item.
Status check_account(std::string_view account) {
    if (account.find('\0') != std::string_view::npos) return AppError::message("keychain: a key name cannot hold NUL");
    return {};
}

}  // namespace

std::string provider_account(std::string_view provider_id) {
    return "provider:" + std::string(provider_id);
}

std::string webhook_account(std::string_view webhook_id) {
    return "webhook:" + std::string(webhook_id);
}

std::shared_ptr<CredentialStore> current_store() {
    std::lock_guard lock(store_mutex());
    auto& store = installed_store();
    if (!store) store = make_secret_service_store();
    return store;
}

std::shared_ptr<CredentialStore> install_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(store_mutex());
    auto previous = std::move(installed_store());
    installed_store() = std::move(store);
    return previous;
}

namespace {

// The stored secret; no item reads as none, and so does a keyring not reached at all when
// `unreachable_is_none`.
Result<std::optional<std::string>> read_secret(std::string_view account, bool unreachable_is_none) {
    TRY(check_account(account));
    auto outcome = current_store()->read(kService, account);
    if (auto* secret = std::get_if<std::string>(&outcome)) return std::optional<std::string>(std::move(*secret));
    const auto& error = std::get<StoreError>(outcome);
    if (error.kind == StoreError::Kind::NoEntry || (unreachable_is_none && error.kind == StoreError::Kind::Unavailable))
        return std::optional<std::string>();
    return failure(error, "keychain read failed: ");
}

}  // namespace

Result<std::optional<std::string>> get_optional(std::string_view account) { return read_secret(account, true); }

Result<std::optional<std::string>> get(std::string_view account) { return read_secret(account, false); }

Status set(std::string_view account, std::string_view secret) {
    TRY(check_account(account));
    TRY(limits::check(secret, limits::kSecretBytes, limits::kSecretTooLong));
    auto outcome = current_store()->write(kService, account, secret);
    if (auto* error = std::get_if<StoreError>(&outcome)) return failure(*error, "keychain write failed: ");
    return {};
}

Status remove(std::string_view account) {
    TRY(check_account(account));
    auto outcome = current_store()->erase(kService, account);
    if (auto* error = std::get_if<StoreError>(&outcome)) {
        if (error->kind == StoreError::Kind::NoEntry) return {};
        return failure(*error, "keychain delete failed: ");
    }
    return {};
}

}  // namespace tolvarin::keychain
