#pragma once
// A registry of one shared object per type. The application's own parts are no longer found
// this way: they are named slots of shell::Services.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tolvarin::shell {

class StateRegistry {
public:
    // Registers the object of its type; false (and nothing changes) when one is already there.
    template <class T>
    bool manage(std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        return objects_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object))).second;
    }
    // The registered object of the type, or null.
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(std::type_index(typeid(T)));
        return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace tolvarin::shell
