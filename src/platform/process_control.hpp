#pragma once
// Ending and restarting the process.
//
// An exit with a code is never held back by the application; the restart uses the one code that
// even the shell's prevent-exit never holds back, and the entry point re-executes the program
// once the event loop has ended with it.

#include "core/error.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvarin::platform {

inline constexpr int kRestartCode = 2147483647;

class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    // Asks the event loop to end with `code`.
    virtual void exit(int code) = 0;
    void restart() { exit(kRestartCode); }
    // Restarts into another program: the new tree's after an update replaced the running one.
    void restart_into(std::filesystem::path program) {
        {
            std::lock_guard lock(restart_mutex_);
            restart_program_ = std::move(program);
        }
        restart();
    }
    // The program a restart executes; none: the running one.
    std::optional<std::filesystem::path> restart_program() const {
        std::lock_guard lock(restart_mutex_);
        return restart_program_;
    }

private:
    mutable std::mutex restart_mutex_;
    std::optional<std::filesystem::path> restart_program_;
};

// Ends the event loop through the given function (the application's exit).
class LoopProcessControl final : public ProcessControl {
public:
    explicit LoopProcessControl(std::function<void(int)> end_loop) : end_loop_(std::move(end_loop)) {}
    void exit(int code) override { end_loop_(code); }

private:
    std::function<void(int)> end_loop_;
};

class FakeProcessControl final : public ProcessControl {
public:
    void exit(int code) override {
        std::lock_guard lock(mutex_);
        codes_.push_back(code);
    }
    std::vector<int> codes() const {
        std::lock_guard lock(mutex_);
        return codes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<int> codes_;
};

// Replaces the process image with a fresh start of the same executable and `args`; answers only
// when that fails.
AppError reexec_self(const std::vector<std::string>& args);
// The same with `program` (by its path, so a replaced executable is not the one started).
AppError reexec(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tolvarin::platform
