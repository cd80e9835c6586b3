#include "updater/update_task.hpp"

#include "core/log.hpp"
#include "platform/notifications.hpp"
#include "runtime/periodic.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/basics.hpp"
#include "tests/updater/fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <condition_variable>
#include <map>

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

class UpdateTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_support::make_temp_dir("tolvarin-update-task");
        // Hands back a copy of whatever is on offer: an update, no update, or an error. The call
        // is counted in each case.
        deps_.check = [this]() -> Result<std::optional<UpdateInfo>> {
            std::lock_guard lock(mutex_);
            ++checks_;
            return offered_;
        };
        deps_.notifier = notifier_;
        deps_.listen_phase = [this] { return phase_; };
        deps_.data_dir = dir_;
        deps_.language_setting = [this] { return language_; };
        deps_.emit = [this](const UpdateInfo& info) {
            std::lock_guard lock(mutex_);
            emitted_.push_back(info.to_json());
        };
        // Null for a name that is not set, as the real getenv does. The pointer leads into env_,
        // so it holds only until env_ is next changed.
        deps_.getenv = [this](const char* name) -> const char* {
            auto it = env_.find(name);
            return it == env_.end() ? nullptr : it->second.c_str();
        };
    }
    // The error code overload keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void offer(std::string version, std::optional<std::string> notes = std::nullopt) {
        offered_ = std::optional<UpdateInfo>(UpdateInfo{std::move(version), "0.7.18", std::move(notes)});
    }
    fs::path notified_file() { return dir_ / kNotifiedFile; }

    fs::path dir_;
    std::mutex mutex_;
    int checks_ = 0;
    // Starts as a check that succeeded and found nothing, which is what the timing test runs with.
    Result<std::optional<UpdateInfo>> offered_ = std::optional<UpdateInfo>();
    std::shared_ptr<platform::FakeNotifier> notifier_ = std::make_shared<platform::FakeNotifier>();
    std::string phase_ = "idle";
    std::string language_ = "en";
    std::map<std::string, std::string> env_;
    std::vector<json::Value> emitted_;
    UpdateTaskDeps deps_;
};

// The second pass finds its version already in the mark file, so it stays silent but still emits.
TEST_F(UpdateTaskTest, NotifiesOncePerVersionAndEmitsEveryTime) {
    offer("0.7.19");
    run_update_pass(deps_);
    run_update_pass(deps_);
    ASSERT_EQ(notifier_->shown().size(), 1u);
    EXPECT_EQ(notifier_->shown()[0].title, "Tolvarin 0.7.19 is available");
    EXPECT_EQ(notifier_->shown()[0].body, "Open Tolvarin to update.");
    EXPECT_EQ(read_file(notified_file()), "0.7.19");
    ASSERT_EQ(emitted_.size(), 2u);
    EXPECT_EQ(emitted_[0].dump(), R"({"version":"0.7.19","current":"0.7.18","notes":null})");

    // A newer version is another notification.
    offer("0.7.20");
    // The mark is replaced, not added to: the file then holds 0.7.20 alone.
    run_update_pass(deps_);
    EXPECT_EQ(notifier_->shown().size(), 2u);
    EXPECT_EQ(read_file(notified_file()), "0.7.20");
}

TEST_F(UpdateTaskTest, AMarkWithALineBreakStillCountsAsNotified) {
    offer("0.7.19");
    write_file(notified_file(), "0.7.19\n");
    run_update_pass(deps_);
    EXPECT_TRUE(notifier_->shown().empty());
    // The event shows that the pass did run and that only the notification was held back.
    EXPECT_EQ(emitted_.size(), 1u);
}

TEST_F(UpdateTaskTest, WhileListeningOnlyTheEventGoesOut) {
    offer("0.7.19");
    for (const char* phase : {"starting", "listening", "paused", "stopping"}) {
        phase_ = phase;
        run_update_pass(deps_);
    }
    EXPECT_TRUE(notifier_->shown().empty());
    // Leaving no mark matters: had these passes written 0.7.19, the idle pass below would take the
    // version as notified and the user would never hear of it.
    EXPECT_FALSE(fs::exists(notified_file()));
    EXPECT_EQ(emitted_.size(), 4u);
    phase_ = "idle";
    run_update_pass(deps_);
    EXPECT_EQ(notifier_->shown().size(), 1u);
}

TEST_F(UpdateTaskTest, LanguageAndBody) {
    struct Case {
        const char* label;
        std::string setting;
        std::map<std::string, std::string> env;
        std::optional<std::string> notes;
        const char* title;
        const char* body;
    };
    // An explicit setting of ru wins over the environment, while system looks there: LANGUAGE
    // gives es from the first entry of es_ES:en although LANG says ru. Languages without a
    // translation fall back to English. Notes are trimmed and put on a line before the closing
    // sentence; blank ones add no line.
    const Case cases[] = {
        {"system, first of LANGUAGE", "system", {{"LANGUAGE", "es_ES:en"}, {"LANG", "ru_RU.UTF-8"}}, std::nullopt,
         "Tolvarin 0.7.19 disponible", "Abre Tolvarin para actualizar."},
        {"system, LC_ALL before LANG", "system", {{"LC_ALL", "ru_RU.UTF-8"}, {"LANG", "es_ES.UTF-8"}}, std::nullopt,
         "Вышла Tolvarin 0.7.19", "Откройте Tolvarin, чтобы обновить."},
        {"system, LC_MESSAGES", "system", {{"LC_MESSAGES", "es_MX"}}, std::nullopt, "Tolvarin 0.7.19 disponible",
         "Abre Tolvarin para actualizar."},
        {"system, C locale", "system", {{"LANG", "C"}}, std::nullopt, "Tolvarin 0.7.19 is available", "Open Tolvarin to update."},
        {"system, nothing set", "system", {}, std::nullopt, "Tolvarin 0.7.19 is available", "Open Tolvarin to update."},
        {"ru over the system", "ru", {{"LANGUAGE", "es"}}, std::nullopt, "Вышла Tolvarin 0.7.19",
         "Откройте Tolvarin, чтобы обновить."},
        {"pt is English", "pt", {}, std::nullopt, "Tolvarin 0.7.19 is available", "Open Tolvarin to update."},
        {"a longer code is English", "es-ES", {}, std::nullopt, "Tolvarin 0.7.19 is available", "Open Tolvarin to update."},
        {"blank notes", "en", {}, std::string(" \n\t "), "Tolvarin 0.7.19 is available", "Open Tolvarin to update."},
        {"one word of notes", "en", {}, std::string("  Fixes \n"), "Tolvarin 0.7.19 is available",
         "Fixes\nOpen Tolvarin to update."},
    };
    for (const auto& c : cases) {
        // The same version is offered in each case, so a mark left by the one before would silence
        // this one.
        fs::remove(notified_file());
        language_ = c.setting;
        env_ = c.env;
        offer("0.7.19", c.notes);
        run_update_pass(deps_);
        ASSERT_FALSE(notifier_->shown().empty()) << c.label;
        // The notifier keeps what earlier cases showed; the last entry belongs to this case.
        EXPECT_EQ(notifier_->shown().back().title, c.title) << c.label;
        EXPECT_EQ(notifier_->shown().back().body, c.body) << c.label;
    }
}

// A copy its package manager updates is not told to open itself to update.
TEST_F(UpdateTaskTest, APackageManagedCopyPointsAtThePackageManager) {
    const std::pair<const char*, const char*> cases[] = {
        {"en", "Fixes\nUpdates for this copy come from your package manager."},
        {"ru", "Fixes\nОбновления этой копии приходят через менеджер пакетов."},
        {"es", "Fixes\nLas actualizaciones de esta copia llegan desde tu gestor de paquetes."},
    };
    for (const auto& [language, body] : cases) {
        // The last field marks the copy as package-managed. It changes the closing sentence only;
        // the notes still come first.
        UpdateInfo info{"0.7.19", "0.7.18", "Fixes", true};
        EXPECT_EQ(update_notification(info, language).body, body) << language;
    }
}

TEST_F(UpdateTaskTest, FailuresAreQuiet) {
    offered_ = AppError::message("update: the update feed answered 503 Service Unavailable");
    run_update_pass(deps_);
    // A failed check gives neither an event nor a notification; the error goes no further than the
    // pass.
    EXPECT_TRUE(emitted_.empty());
    EXPECT_TRUE(notifier_->shown().empty());

    // A notification that cannot be shown still marks the version and sends the event.
    offer("0.7.19");
    notifier_->fail_with(AppError::message("no notification server"));
    run_update_pass(deps_);
    EXPECT_EQ(read_file(notified_file()), "0.7.19");
    EXPECT_EQ(emitted_.size(), 1u);

    // Without a data folder the notification is skipped, the event is not.
    notifier_->fail_with(std::nullopt);
    deps_.data_dir.reset();
    // A version not yet marked, so the silence that follows comes from the lost data folder and
    // not from the mark for 0.7.19.
    offer("0.7.20");
    run_update_pass(deps_);
    EXPECT_TRUE(notifier_->shown().empty());
    // One event from the pass whose notification failed and one from this pass.
    EXPECT_EQ(emitted_.size(), 2u);
}

TEST_F(UpdateTaskTest, ChecksThirtySecondsAfterStartThenHourly) {
    FakeClock clock;
    runtime::Runtime rt(runtime::Runtime::Options{.workers = 2, .clock = &clock});
    std::condition_variable cv;
    int passes = 0;
    UpdateTaskOptions options;
    options.on_pass = [&] {
        std::lock_guard lock(mutex_);
        ++passes;
        cv.notify_all();
    };
    // Passes run on the runtime's workers, so the test waits for them in real time, for 20 seconds
    // at most, whatever the fake clock says.
    auto wait_passes = [&](int count) {
        std::unique_lock lock(mutex_);
        return cv.wait_for(lock, 20s, [&] { return passes >= count; });
    };
    auto task = updater_task(rt, deps_, options);
    // Moving the fake clock wakes nobody by itself; the timers have to be told to look at it
    // again.
    auto move = [&](std::chrono::milliseconds by) {
        clock.advance(by);
        rt.timers().clock_changed();
    };
    move(29s);
    // At 29 seconds the first pass is still waiting on its timer.
    EXPECT_EQ(rt.timers().pending(), 1u);
    // The next pass is timed from the end of this one: time moves on once it is armed.
    auto wait_armed = [&] {
        // A pass is counted before its successor's timer is sure to be set. Moving the clock in
        // that gap would time the next pass from the later moment and shift the hour measured
        // below.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (rt.timers().pending() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return rt.timers().pending() == 1;
    };
    move(1s);
    ASSERT_TRUE(wait_passes(1));
    ASSERT_TRUE(wait_armed());
    // The first pass ran at 30 s, so the second is due at 3630 s. This stops at 3629 s, where the
    // count must still be 1, and the next second brings the second pass.
    move(3599s);
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(passes, 1);
    }
    move(1s);
    ASSERT_TRUE(wait_passes(2));
    task->stop();
    // A full hour after the stop, when a third pass would have been due.
    move(3600s);
    // Shut down before the counts are read, so that no worker is still running a pass that would
    // change them.
    rt.shutdown();
    std::lock_guard lock(mutex_);
    EXPECT_EQ(passes, 2);
    // One check for each pass, and none after the stop.
    EXPECT_EQ(checks_, 2);
}

}  // namespace
}  // namespace tolvarin::updater
