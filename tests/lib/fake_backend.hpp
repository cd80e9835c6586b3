#pragma once
// A shell without a display for start-up tests: fake windows, a fake desktop and a plain loop on
// the test's thread.

#include "lib/run.hpp"
#include "shell/app.hpp"
#include "shell/fake_platform.hpp"
#include "shell/main_thread.hpp"
#include "windows/fake_desktop.hpp"

#include <atomic>

namespace tolvarin::lib::testing {

class FakeBackend final : public ShellBackend {
public:
    FakeBackend() {
        platform_->on_exit = [this](int code) {
            code_ = code;
            if (loop_) loop_->stop();
        };
    }
    Status init() override {
        if (!loop_) loop_ = std::make_unique<shell::PlainMainLoop>();
        return {};
    }
    std::shared_ptr<shell::Platform> platform() override { return platform_; }
    std::shared_ptr<windows::Desktop> desktop() override { return desktop_; }
    int run_loop() override {
        loop_->run();
        return code_;
    }

    shell::PlainMainLoop& loop() { return *loop_; }
    std::shared_ptr<shell::FakePlatform> fake_platform() { return platform_; }
    std::shared_ptr<windows::FakeDesktop> fake_desktop() { return desktop_; }

private:
    std::shared_ptr<shell::FakePlatform> platform_ = std::make_shared<shell::FakePlatform>();
    std::shared_ptr<windows::FakeDesktop> desktop_ = std::make_shared<windows::FakeDesktop>();
    std::unique_ptr<shell::PlainMainLoop> loop_;
    std::atomic<int> code_{0};
};

// The test context: only the declared overlay, no embedded assets needed.
inline shell::AppContext test_context() {
    shell::AppContext context;
    context.windows.push_back(shell::overlay_window());
    return context;
}

}  // namespace tolvarin::lib::testing
