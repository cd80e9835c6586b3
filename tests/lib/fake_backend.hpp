#pragma once
// A shell without a display for start-up tests: fake windows, a fake desktop and a plain loop on
// the test's thread.

#include "core/log.hpp"
#include "lib/run.hpp"
#include "shell/app.hpp"
#include "shell/fake_platform.hpp"
#include "shell/main_thread.hpp"
#include "tests/support/basics.hpp"
#include "windows/fake_desktop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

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

// A build over `root`: the data in its "data" folder, the socket beside it, the log kept off the
// test's output, the test context.
inline BuildOptions options_in(const std::filesystem::path& root) {
    BuildOptions o;
    o.setup.data_dir = root / "data";
    o.socket_path = root / "app.sock";
    o.log_to_stdout = false;
    o.context = test_context;
    return o;
}

// A test that builds the application over the fake shell in a temporary folder of its own. The
// application goes first, then the log returns to the terminal and the folder is removed.
class FakeShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test_support::make_temp_dir("tolvarin-app");
        std::filesystem::create_directories(data_dir());
    }
    void TearDown() override {
        application_.reset();
        log::init({{}, true});
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::filesystem::path data_dir() const { return root_ / "data"; }
    BuildOptions options() const { return options_in(root_); }
    // Builds into `application_`; a failure ends the test (call it under ASSERT_NO_FATAL_FAILURE).
    void build(BuildOptions o) {
        auto built = Application::build(backend_, std::move(o));
        ASSERT_TRUE(built.ok()) << built.error().display();
        ASSERT_NE(*built, nullptr);
        application_ = std::move(*built);
    }

    std::filesystem::path root_;
    FakeBackend backend_;
    std::unique_ptr<Application> application_;
};

}  // namespace tolvarin::lib::testing
