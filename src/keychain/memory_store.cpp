// An in-memory credential store for tests.

#include "keychain/memory_store.hpp"

namespace tolvarin::keychain {

// Keeps secrets in a map keyed by service and account, standing in for a real keyring. Each read,
// write and erase takes the mutex, counts itself, and returns the injected error if one is set
// before it touches the map. The inspection methods take the same mutex but neither count nor
// fail.
StoreResult<std::string> MemoryStore::read(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failure_) return *failure_;
    auto it = items_.find(Key(service, account));
    if (it == items_.end()) return StoreError{StoreError::Kind::NoEntry, "no matching entry found"};
    return it->second;
}

StoreResult<std::monostate> MemoryStore::write(std::string_view service, std::string_view account,
                                               std::string_view secret) {
    std::lock_guard lock(mutex_);
    ++calls_;
    // A failing write leaves the stored secret unchanged, though the call has been counted.
    if (failure_) return *failure_;
    items_[Key(service, account)] = std::string(secret);
    return std::monostate{};
}

StoreResult<std::monostate> MemoryStore::erase(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failure_) return *failure_;
    if (items_.erase(Key(service, account)) == 0) {
        return StoreError{StoreError::Kind::NoEntry, "no matching entry found"};
    }
    return std::monostate{};
}

void MemoryStore::fail_with(std::optional<StoreError> error) {
    std::lock_guard lock(mutex_);
    // The items stay in place, so they can be read again once the error is cleared.
    failure_ = std::move(error);
}

std::optional<std::string> MemoryStore::secret_of(std::string_view account, std::string_view service) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(Key(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::size_t MemoryStore::item_count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::size_t MemoryStore::call_count() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace tolvarin::keychain
