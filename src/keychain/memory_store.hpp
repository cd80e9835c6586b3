#pragma once
// An in-memory credential store for tests: no keyring, no D-Bus. Thread-safe.
//
//   auto fake = std::make_shared<keychain::MemoryStore>();
//   keychain::ScopedStore scope(fake);
//   keychain::set("provider:p1", "sk-1");

#include "keychain/keychain.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tolvarin::keychain {

class MemoryStore : public CredentialStore {
public:
    StoreResult<std::string> read(std::string_view service, std::string_view account) override;
    StoreResult<std::monostate> write(std::string_view service, std::string_view account,
                                      std::string_view secret) override;
    StoreResult<std::monostate> erase(std::string_view service, std::string_view account) override;

    // Failure injection: every later call reports this error until cleared (std::nullopt).
    void fail_with(std::optional<StoreError> error);

    // Inspection for tests.
    std::optional<std::string> secret_of(std::string_view account, std::string_view service = kService) const;
    std::size_t item_count() const;
    std::size_t call_count() const;

private:
    using Key = std::pair<std::string, std::string>;  // service, account
    mutable std::mutex mutex_;
    std::map<Key, std::string> items_;
    std::optional<StoreError> failure_;
    std::size_t calls_ = 0;
};

}  // namespace tolvarin::keychain
