// The credential store on the freedesktop Secret Service (gnome-keyring, KWallet…), through libsecret.
// Items carry two attributes, "service" and "account"; the secret is stored as text/plain.

#include "keychain/keychain.hpp"

#include <libsecret/secret.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvarin::keychain {
namespace {

const SecretSchema* schema() {
    static const SecretSchema kSchema = {
        "com.wendrak.tolvarin.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &kSchema;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// No daemon owning the Secret Service name means no keyring: that is "no handle", not a failed call.
bool is_unavailable(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND);
}

StoreError from_gerror(GError* raw) {
    ErrorPtr error(raw);
    std::string text = error && error->message ? error->message : "unknown Secret Service error";
    if (error && is_unavailable(error.get())) return {StoreError::Kind::Unavailable, std::move(text)};
    return {StoreError::Kind::Failure, std::move(text)};
}

// Opens the handle: the connection to the Secret Service on the session bus.
StoreResult<ServicePtr> open_service() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        ErrorPtr owned(error);
        return StoreError{StoreError::Kind::Unavailable,
                          owned && owned->message ? owned->message : "no Secret Service available"};
    }
    return ServicePtr(service);
}

AttributesPtr attributes_for(std::string_view service, std::string_view account) {
    const std::string s(service), a(account);
    return AttributesPtr(secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
}

// Each lookup through libsecret keeps about 1.5 KB of GLib and D-Bus memory for good, and a key is
// read for every answer: what a lookup found (or that there was nothing) is kept until this store
// writes or erases that item. Failures are never kept.
class SecretServiceStore final : public CredentialStore {
public:
    StoreResult<std::string> read(std::string_view service, std::string_view account) override {
        Key key{std::string(service), std::string(account)};
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            generation = generation_;
            if (auto it = known_.find(key); it != known_.end()) {
                if (it->second) return *it->second;
                return StoreError{StoreError::Kind::NoEntry, "no matching entry found"};
            }
        }
        auto found = lookup(service, account);
        if (auto* text = std::get_if<std::string>(&found)) {
            remember(std::move(key), *text, generation);
        } else if (std::get<StoreError>(found).kind == StoreError::Kind::NoEntry) {
            remember(std::move(key), std::nullopt, generation);
        }
        return found;
    }

    StoreResult<std::monostate> write(std::string_view service, std::string_view account,
                                      std::string_view secret) override {
        const std::uint64_t generation = forget(service, account);
        auto stored = store(service, account, secret);
        if (std::holds_alternative<std::monostate>(stored))
            remember({std::string(service), std::string(account)}, std::string(secret), generation);
        return stored;
    }

    StoreResult<std::monostate> erase(std::string_view service, std::string_view account) override {
        forget(service, account);
        return clear(service, account);
    }

private:
    using Key = std::pair<std::string, std::string>;

    // Kept only when no write or erase began since `generation` was taken: a lookup that raced
    // with a change may have seen the old item.
    void remember(Key key, std::optional<std::string> secret, std::uint64_t generation) {
        std::lock_guard lock(mutex_);
        if (generation == generation_) known_.insert_or_assign(std::move(key), std::move(secret));
    }
    std::uint64_t forget(std::string_view service, std::string_view account) {
        std::lock_guard lock(mutex_);
        known_.erase({std::string(service), std::string(account)});
        return ++generation_;
    }

    StoreResult<std::string> lookup(std::string_view service, std::string_view account) {
        auto handle = open_service();
        if (auto* e = std::get_if<StoreError>(&handle)) return *e;
        auto attributes = attributes_for(service, account);
        GError* error = nullptr;
        ValuePtr value(secret_service_lookup_sync(std::get<ServicePtr>(handle).get(), schema(), attributes.get(),
                                                  nullptr, &error));
        if (error) return from_gerror(error);
        if (!value) return StoreError{StoreError::Kind::NoEntry, "no matching entry found"};
        gsize length = 0;
        const gchar* data = secret_value_get(value.get(), &length);
        if (!g_utf8_validate_len(data, length, nullptr)) {
            return StoreError{StoreError::Kind::Failure, "the stored secret is not valid UTF-8 text"};
        }
        return std::string(data, length);
    }

    StoreResult<std::monostate> store(std::string_view service, std::string_view account, std::string_view secret) {
        auto handle = open_service();
        if (auto* e = std::get_if<StoreError>(&handle)) return *e;
        auto attributes = attributes_for(service, account);
        ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        const std::string label = std::string(service) + ": " + std::string(account);
        GError* error = nullptr;
        // Storing replaces the secret of an item with the same attributes, so a key keeps one item.
        if (!secret_service_store_sync(std::get<ServicePtr>(handle).get(), schema(), attributes.get(),
                                       SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error)) {
            if (error) return from_gerror(error);
            return StoreError{StoreError::Kind::Failure, "the Secret Service did not store the item"};
        }
        return std::monostate{};
    }

    StoreResult<std::monostate> clear(std::string_view service, std::string_view account) {
        auto handle = open_service();
        if (auto* e = std::get_if<StoreError>(&handle)) return *e;
        auto attributes = attributes_for(service, account);
        GError* error = nullptr;
        if (secret_service_clear_sync(std::get<ServicePtr>(handle).get(), schema(), attributes.get(), nullptr,
                                      &error)) {
            return std::monostate{};
        }
        // FALSE without an error: nothing matched.
        if (error) return from_gerror(error);
        return StoreError{StoreError::Kind::NoEntry, "no matching entry found"};
    }

    std::mutex mutex_;
    std::map<Key, std::optional<std::string>> known_;
    std::uint64_t generation_ = 0;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace tolvarin::keychain
