#pragma once
// Secrets of the program, one item per secret in the user's keyring (Secret Service on Linux),
// under the service "com.wendrak.tolvarin" and an account that is the secret's key name.
//
// Every call blocks the calling thread for one round trip to the keyring daemon: never call
// these from the main (GTK) thread; run them on the blocking pool or a worker.
//
// A missing item is not an error: get() answers none and remove() succeeds. Every failure is
// AppError::Message with one of the texts "keychain: …" (no keyring reachable),
// "keychain read failed: …", "keychain write failed: …" or "keychain delete failed: …".
// Nothing is cached, nothing is logged, there is no plaintext fallback.

#include "core/error.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvarin::keychain {

// The service attribute of every item: the application identifier.
inline constexpr std::string_view kService = "com.wendrak.tolvarin";

// Key names (accounts) in use.
inline constexpr std::string_view kServerDeviceToken = "server:device-token";
inline constexpr std::string_view kSttElevenLabs = "stt:elevenlabs";
inline constexpr std::string_view kNotionToken = "notion:token";
// "provider:" + the provider's id (the API key of one AI provider).
std::string provider_account(std::string_view provider_id);
// "webhook:" + the webhook's id (the signing secret of one webhook).
std::string webhook_account(std::string_view webhook_id);

// ---- The credential store underneath (the platform layer) ----

// What a store reports when a call does not succeed. `text` is the store's own wording,
// which follows the colon of the user-facing message.
struct StoreError {
    enum class Kind {
        Unavailable,  // no handle could be opened (no keyring, no session bus)
        NoEntry,      // the keyring holds no item for the account
        Failure,      // anything else
    };
    Kind kind;
    std::string text;
};

template <class T>
using StoreResult = std::variant<T, StoreError>;

// One process-wide credential store. Implementations must be callable from any thread at once.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual StoreResult<std::string> read(std::string_view service, std::string_view account) = 0;
    // std::monostate on success.
    virtual StoreResult<std::monostate> write(std::string_view service, std::string_view account,
                                              std::string_view secret) = 0;
    virtual StoreResult<std::monostate> erase(std::string_view service, std::string_view account) = 0;
};

// The program's secrets in one credential store, handed to what reads or writes them. A cheap
// handle: copies share the store.
class Keychain {
public:
    explicit Keychain(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {}

    // The stored secret, or none when the keyring holds no item for the key.
    Result<std::optional<std::string>> get(std::string_view account) const;
    // For a secret that may be absent (an optional API key): like get, but a keyring that cannot be
    // reached at all (no session bus, no keyring daemon) reads as no item, so that what needs no
    // secret still works there. Every other failure is get's.
    Result<std::optional<std::string>> get_optional(std::string_view account) const;
    // Stores the secret as given (no trimming): replaces the secret of an existing item, else creates one.
    Status set(std::string_view account, std::string_view secret) const;
    // Removes the item; a key without an item counts as removed.
    Status remove(std::string_view account) const;

private:
    Result<std::optional<std::string>> read(std::string_view account, bool unreachable_is_none) const;

    std::shared_ptr<CredentialStore> store_;
};

// The same four through the process's installed store; the application hands its parts a Keychain
// instead, so only the root and tests reach the installed store.
Result<std::optional<std::string>> get(std::string_view account);
Result<std::optional<std::string>> get_optional(std::string_view account);
Status set(std::string_view account, std::string_view secret);
Status remove(std::string_view account);

// The Secret Service store (libsecret), the default of the process.
std::shared_ptr<CredentialStore> make_secret_service_store();

// The store in use: installed on first use (the Secret Service store unless one was installed).
std::shared_ptr<CredentialStore> current_store();
// Replaces the process's store (tests install the in-memory fake); returns the previous one,
// which may be null when none had been installed yet.
std::shared_ptr<CredentialStore> install_store(std::shared_ptr<CredentialStore> store);

// Installs a store for the life of a scope and puts the previous one back afterwards.
class ScopedStore {
public:
    explicit ScopedStore(std::shared_ptr<CredentialStore> store) : previous_(install_store(std::move(store))) {}
    ~ScopedStore() { install_store(std::move(previous_)); }
    ScopedStore(const ScopedStore&) = delete;
    ScopedStore& operator=(const ScopedStore&) = delete;

private:
    std::shared_ptr<CredentialStore> previous_;
};

}  // namespace tolvarin::keychain
