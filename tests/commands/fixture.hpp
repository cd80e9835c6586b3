#pragma once
// An application as the pages see it: the command handler installed, real settings in a temporary
// folder, a real database file with the built-in prompts, an in-memory keyring, a fake desktop
// with the overlay window, and a runtime of its own for task commands.

#include "commands/dispatch.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"
#include "keychain/memory_store.hpp"
#include "llm/cli/claude_session.hpp"
#include "platform/audio_converter.hpp"
#include "platform/audio_devices.hpp"
#include "platform/permissions.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "shell/fake_platform.hpp"
#include "shell/main_thread.hpp"
#include "tests/support/basics.hpp"
#include "tests/support/test_timers.hpp"
#include "windows/fake_desktop.hpp"
#include "windows/windows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolvarin::commands::testing {

using test_support::make_temp_dir;
using test_support::must;

// Records the one answer of a call; answers arriving from other threads wake the waiter.
class AnswerSink : public shell::CallSink {
public:
    void channel_message(std::uint64_t, std::uint64_t, json::Value message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    void answer(shell::Answer answer, std::map<std::uint64_t, std::uint64_t>) override {
        std::lock_guard lock(mutex_);
        ++answers_;
        answer_ = std::move(answer);
        cv_.notify_all();
    }
    // The answer, waiting up to a generous deadline for one from another thread. On the main
    // thread the work queued for it meanwhile runs, as the application's loop would run it.
    std::optional<shell::Answer> wait(std::chrono::seconds deadline = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        const bool main = shell::is_main_thread();
        std::unique_lock lock(mutex_);
        while (!answer_ && std::chrono::steady_clock::now() < end) {
            if (!main) {
                cv_.wait_until(lock, end, [&] { return answer_.has_value(); });
                break;
            }
            lock.unlock();
            shell::MainQueue::drain();
            lock.lock();
            cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return answer_.has_value(); });
        }
        return answer_;
    }
    bool answered() {
        std::lock_guard lock(mutex_);
        return answer_.has_value();
    }
    int answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<shell::Answer> answer_;
    std::vector<json::Value> messages_;
    int answers_ = 0;
};

// One call through the shell's dispatch, as a page makes it.
struct Sent {
    std::shared_ptr<AnswerSink> sink;
    shell::Answer wait() {
        auto answer = sink->wait();
        if (!answer) {
            ADD_FAILURE() << "no answer within the deadline";
            return shell::Answer{shell::Answer::Kind::Error, "no answer", {}};
        }
        return *answer;
    }
};

// Sends `command` to `app` as the overlay's page would.
inline Sent send_to(shell::App& app, const std::string& command, json::Value args = json::Value::object()) {
    shell::Request request;
    request.command = command;
    request.args = std::move(args);
    request.window = "overlay";
    auto sink = std::make_shared<AnswerSink>();
    app.dispatch(shell::make_invoke(std::move(request), sink), true);
    return Sent{sink};
}

// Runs a command of the test's own through the runner the handler uses, as called by a page.
inline std::shared_ptr<AnswerSink> run_test_command(const Command& command, shell::App& app,
                                                    runtime::Runtime& runtime,
                                                    json::Value args = json::Value::object()) {
    shell::Request request;
    request.command = std::string(command.name);
    request.args = std::move(args);
    request.app = &app;
    auto sink = std::make_shared<AnswerSink>();
    auto invoke = shell::make_invoke(std::move(request), sink);
    run_command(command, invoke, runtime);
    return sink;
}

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("tolvarin-commands");
        store_ = std::shared_ptr<settings::SettingsStore>(must(settings::SettingsStore::load_from(dir_)).release());
        db_ = std::shared_ptr<db::Db>(must(db::Db::open(dir_ / "tolvarin.db", clock_)).release());
        must(db_->seed_builtin_prompts());
        platform_ = std::make_shared<shell::FakePlatform>();
        app_ = std::make_unique<shell::App>(shell::AppContext{}, platform_);
        app_->set_invoke_handler(invoke_handler);
        app_->services().panels = std::make_shared<windows::PanelFacility>(desktop_);
        app_->services().settings = store_;
        app_->services().db = db_;
        app_->services().keyring = keyring_;
        // The desktop's own permission checks and sound server, as the program has them.
        app_->services().permissions = platform::linux_permissions();
        app_->services().audio_devices =
            std::shared_ptr<platform::AudioDevices>(std::shared_ptr<void>(), &platform::pulse_audio_devices());
        runtime::Runtime::Options options;
        options.workers = 2;
        options.name = "cmd-test";
        options.clock = runtime_clock_;
        runtime_ = std::make_shared<runtime::Runtime>(options);
        app_->services().runtime = runtime_;
        app_->services().claude_sessions = std::make_shared<llm::claude_session::Pool>(runtime_->timers());
        // Recordings are converted by ffmpeg from PATH, as in the application.
        app_->services().audio_converter = std::make_shared<platform::AudioConverter>(test_support::test_timers());
    }

    void TearDown() override {
        runtime_->shutdown();
        app_.reset();
        db_.reset();
        store_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Makes the overlay window as the application declares it.
    std::shared_ptr<shell::FakeWindow> make_overlay() {
        auto window = must(app_->create_window(shell::overlay_window()));
        return std::dynamic_pointer_cast<shell::FakeWindow>(window);
    }

    Sent send(const std::string& command, json::Value args = json::Value::object()) {
        return send_to(*app_, command, std::move(args));
    }

    shell::Answer call(const std::string& command, json::Value args = json::Value::object()) {
        return send(command, std::move(args)).wait();
    }

    // The value of a call that must succeed.
    json::Value ok(const std::string& command, json::Value args = json::Value::object()) {
        auto answer = call(command, std::move(args));
        EXPECT_EQ(answer.kind, shell::Answer::Kind::Json) << command << " answered " << answer.value.dump();
        return answer.value;
    }

    // The IPC error object of a call that must fail in its body.
    json::Value error(const std::string& command, json::Value args = json::Value::object()) {
        auto answer = call(command, std::move(args));
        EXPECT_EQ(answer.kind, shell::Answer::Kind::Error) << command;
        EXPECT_TRUE(answer.value.is_object()) << command << " answered " << answer.value.dump();
        return answer.value;
    }

    // The plain-text rejection of a call.
    std::string refusal(const std::string& command, json::Value args = json::Value::object()) {
        auto answer = call(command, std::move(args));
        EXPECT_EQ(answer.kind, shell::Answer::Kind::Error) << command;
        if (!answer.value.is_string()) {
            ADD_FAILURE() << command << " answered " << answer.value.dump();
            return {};
        }
        return answer.value.get<std::string>();
    }

    std::int64_t scalar(const std::string& sql) {
        return must(db_->with_conn([&](db::Connection& conn) {
            return conn.query_row(sql, [](const db::Row& row) { return row.int64(0); });
        }));
    }
    void exec(const std::string& sql) {
        must(db_->with_conn([&](db::Connection& conn) { return conn.execute_batch(sql); }));
    }

    // The test's thread is the main thread: sync commands and window work run on it.
    shell::PlainMainLoop main_loop_;
    std::filesystem::path dir_;
    FakeClock clock_{1'767'225'600'000};  // 2026-01-01 00:00 UTC
    std::shared_ptr<settings::SettingsStore> store_;
    std::shared_ptr<db::Db> db_;
    std::shared_ptr<shell::FakePlatform> platform_;
    std::shared_ptr<windows::FakeDesktop> desktop_ = std::make_shared<windows::FakeDesktop>();
    std::unique_ptr<shell::App> app_;
    std::shared_ptr<runtime::Runtime> runtime_;
    // The runtime's timers read this clock when a suite sets it before SetUp (null: the real one).
    const Clock* runtime_clock_ = nullptr;
    std::shared_ptr<keychain::MemoryStore> keyring_ = std::make_shared<keychain::MemoryStore>();
    keychain::ScopedStore keyring_scope_{keyring_};
};

}  // namespace tolvarin::commands::testing
