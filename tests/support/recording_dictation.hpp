#pragma once
// Dictation as the shortcuts and the settings see it, keeping each call: "start", "release",
// "set_mouse_hook".

#include "shortcuts/shortcuts.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tolvarin::test_support {

class RecordingDictation final : public shortcuts::DictationHooks {
public:
    Status start(shell::App&) override { return record("start"); }
    Status release(shell::App&) override { return record("release"); }
    Status set_mouse_hook(shell::App&) override {
        (void)record("set_mouse_hook");
        if (mouse_hook_error.empty()) return {};
        return AppError::message(mouse_hook_error);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::string mouse_hook_error;  // set_mouse_hook fails with it when not empty

private:
    Status record(const char* call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        return {};
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace tolvarin::test_support
