// The recording global-shortcut facility of tests and tolvarin-bridge.

#include "platform/global_shortcuts.hpp"

namespace tolvarin::platform {

// Keeps a table of key combinations and their handlers, plus a text log of registration calls, all
// under one mutex. Registering fills the table unless the combination is refused or already
// present, and fire looks a handler up there and runs it on the calling thread.
Status FakeGlobalShortcuts::register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) {
    std::lock_guard lock(mutex_);
    // Logged before the checks, so failed registrations show up in calls() too.
    calls_.push_back("register " + describe(accelerator));
    if (refused_ && *refused_ == accelerator) return AppError::message(kRefusedText);
    for (const auto& [registered, _] : table_) {
        if (registered == accelerator) return AppError::message(describe(accelerator) + " is already registered");
    }
    table_.emplace_back(accelerator, std::make_shared<ShortcutHandler>(std::move(handler)));
    return {};
}

Status FakeGlobalShortcuts::unregister_all() {
    std::lock_guard lock(mutex_);
    calls_.push_back("unregister all");
    table_.clear();
    return {};
}

bool FakeGlobalShortcuts::is_registered(const Accelerator& accelerator) {
    std::lock_guard lock(mutex_);
    for (const auto& [registered, _] : table_) {
        if (registered == accelerator) return true;
    }
    return false;
}

void FakeGlobalShortcuts::refuse(std::optional<Accelerator> accelerator) {
    std::lock_guard lock(mutex_);
    // Affects later registrations only; a combination already in the table stays there and can
    // still fire.
    refused_ = accelerator;
}

bool FakeGlobalShortcuts::fire(const Accelerator& accelerator, ShortcutState state) {
    // Shared ownership lets the handler run without the lock, so it may register or call
    // unregister_all; clearing the table then does not destroy the function being run.
    std::shared_ptr<ShortcutHandler> handler;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [registered, h] : table_) {
            if (registered == accelerator) handler = h;
        }
    }
    if (!handler) return false;
    (*handler)(state);
    return true;
}

std::vector<std::string> FakeGlobalShortcuts::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<Accelerator> FakeGlobalShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    std::vector<Accelerator> out;
    for (const auto& [accelerator, _] : table_) out.push_back(accelerator);
    return out;
}

}  // namespace tolvarin::platform
