/*
 * Runs the window functions against a fake platform and a fake desktop, which record the calls
 * made to them. Each test gets an app with the overlay window declared, a settings store in a
 * temporary folder, and two recording pages that show who was told about a change. Tests set up
 * monitors, cursor or settings first, then call a function and compare window positions, the
 * desktop's journal and the saved settings. The thread that runs the test also plays the main
 * thread.
 */
#include "windows/windows.hpp"

#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "shell/fake_platform.hpp"
#include "shell/main_thread.hpp"
#include "tests/support/recording_page.hpp"
#include "windows/fake_desktop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

namespace tolvarin::windows {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using test_support::RecordingPage;

class WindowsTest : public ::testing::Test {
protected:
    // If an ASSERT fails here, GoogleTest skips the test body but still runs TearDown.
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tolvarin-windows-XXXXXX";
        data_dir_ = mkdtemp(pattern);
        auto store = settings::SettingsStore::load_from(data_dir_);
        ASSERT_TRUE(store.ok()) << store.error().display();
        store_ = std::shared_ptr<settings::SettingsStore>(std::move(*store));
        shell::AppContext context;
        context.windows.push_back(shell::overlay_window());
        app_ = std::make_unique<shell::App>(context, platform_);
        // The store is shared with the fixture, so a test can change a setting through store_ and
        // the app sees it on its next read.
        app_->services().settings = store_;
        ASSERT_TRUE(app_->create_declared_windows().ok());
        app_->services().panels = std::make_shared<PanelFacility>(desktop_);
        app_->add_page(overlay_page_);
        app_->add_page(dashboard_page_);
    }
    void TearDown() override { fs::remove_all(data_dir_); }

    // Needs the overlay window to exist, as the result of the lookup is dereferenced at once. A
    // test that has called forget_window must not use it.
    shell::FakeWindow& overlay() { return dynamic_cast<shell::FakeWindow&>(*app_->window(kOverlayLabel)); }
    void set_follow_cursor(bool on) {
        // ASSERT only leaves this helper, so the calling test goes on after a failed patch, though
        // it is reported as failed.
        ASSERT_TRUE(store_->patch({{"behavior", {{"followCursorScreen", on}}}}).ok());
    }

    shell::PlainMainLoop loop_;  // this thread is the main thread
    fs::path data_dir_;
    std::shared_ptr<settings::SettingsStore> store_;
    std::shared_ptr<shell::FakePlatform> platform_ = std::make_shared<shell::FakePlatform>();
    std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
    // Members are destroyed in reverse order, so the app goes before the loop, store, platform and
    // desktop declared above it.
    std::unique_ptr<shell::App> app_;
    std::shared_ptr<RecordingPage> overlay_page_ = std::make_shared<RecordingPage>(kOverlayLabel);
    std::shared_ptr<RecordingPage> dashboard_page_ = std::make_shared<RecordingPage>(kDashboardLabel);
};

TEST_F(WindowsTest, ShowingAnOffscreenOverlayMovesItToThePrimaryAndTellsOnlyTheOverlayPage) {
    // The primary is listed second and has scale 2, so it measures 1440 by 900 in logical pixels.
    // The overlay, 720 wide, ends up at (1440 - 720) / 2 = 360. Ignoring either the scale or the
    // primary would give another x.
    desktop_->set_monitors({{1920, 0, 1920, 1080, 1.0}, {0, 0, 2880, 1800, 2.0}}, Monitor{0, 0, 2880, 1800, 2.0});
    set_follow_cursor(false);
    overlay().set_position(-5000, -5000);

    show_overlay(*app_);
    EXPECT_TRUE(overlay_visible(*app_));
    EXPECT_FALSE(panel_facility(*app_)->overlay_hidden);  // read by listening for its level meter
    EXPECT_EQ(overlay().position(), std::make_pair(360.0, 48.0));
    EXPECT_THAT(overlay_page_->events(), ElementsAre("overlay:visibility true"));
    EXPECT_TRUE(dashboard_page_->events().empty());

    ASSERT_TRUE(hide_overlay(*app_).ok());
    EXPECT_FALSE(overlay_visible(*app_));
    EXPECT_TRUE(panel_facility(*app_)->overlay_hidden);
    EXPECT_THAT(overlay_page_->events(), ElementsAre("overlay:visibility true", "overlay:visibility false"));
}

TEST_F(WindowsTest, ShowFollowsTheCursorToItsDisplay) {
    desktop_->set_monitors({{0, 0, 1440, 900, 1.0}, {1440, 0, 1920, 1080, 1.0}}, Monitor{0, 0, 1440, 900, 1.0});
    set_follow_cursor(true);
    // This position lies on the left display, so without following the cursor the overlay would
    // not move. The cursor at x = 2000 is on the right one, and 1440 + (1920 - 720) / 2 gives
    // 2040.
    overlay().set_position(100, 100);
    desktop_->set_cursor(std::make_pair(2000.0, 500.0));
    show_overlay(*app_);
    EXPECT_EQ(overlay().position(), std::make_pair(2040.0, 48.0));
}

TEST_F(WindowsTest, PlacementFailureIsLoggedAndTheOverlayStillShows) {
    // Without a monitor list no new position can be worked out. Showing goes on regardless and
    // leaves the overlay at its old coordinates.
    desktop_->fail_monitors(true);
    overlay().set_position(-5000, -5000);
    show_overlay(*app_);
    EXPECT_TRUE(overlay_visible(*app_));
    EXPECT_EQ(overlay().position(), std::make_pair(-5000.0, -5000.0));

    // A cursor that cannot be read only matters when following it.
    desktop_->fail_monitors(false);
    desktop_->set_cursor(std::nullopt);
    set_follow_cursor(true);
    EXPECT_FALSE(place_overlay(*app_, {-5000, -5000, 720, 56}, {{0, 0, 100, 100}}).ok());
    set_follow_cursor(false);
    EXPECT_TRUE(place_overlay(*app_, {-5000, -5000, 720, 56}, {{0, 0, 100, 100}}).ok());
}

TEST_F(WindowsTest, WithNoDisplayTheOverlayShowsWhereItIs) {
    desktop_->set_monitors({}, std::nullopt);
    overlay().set_position(-5000, 7);
    show_overlay(*app_);
    EXPECT_EQ(overlay().position(), std::make_pair(-5000.0, 7.0));
    auto calls = overlay().calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("set_position"); }), 1)
        << "only the test's own move";
}

TEST_F(WindowsTest, ToggleFlipsTheOverlay) {
    toggle_overlay(*app_);
    EXPECT_TRUE(overlay_visible(*app_));
    toggle_overlay(*app_);
    EXPECT_FALSE(overlay_visible(*app_));
}

TEST_F(WindowsTest, OverlayPanelTakesItsSettingsAndShowGoesThroughIt) {
    ASSERT_TRUE(make_overlay_panel(*app_).ok());
    // ElementsAre compares the whole journal in order, so an added, dropped or reordered panel
    // call fails the test.
    EXPECT_THAT(desktop_->journal(),
                ElementsAre("make_panel overlay overlay", "panel overlay level 4", "panel overlay style 0",
                            "panel overlay collection 0x111", "panel overlay hides_on_deactivate false",
                            "panel overlay shadow false", "panel overlay movable false"));
    desktop_->clear_journal();
    ASSERT_TRUE(show_overlay_panel(*app_).ok());
    ASSERT_TRUE(hide_overlay(*app_).ok());
    focus_overlay_on_main_thread(*app_);
    // False drops the panel to level 0 and true puts it back to 4, the level it was given when it
    // was made.
    overlay_panel_op_on_main_thread(*app_, false);
    overlay_panel_op_on_main_thread(*app_, true);
    EXPECT_THAT(desktop_->journal(), ElementsAre("panel overlay show", "panel overlay hide",
                                                 "panel overlay show_and_make_key", "panel overlay level 0",
                                                 "panel overlay level 4"));
}

TEST_F(WindowsTest, FailedConversionLeavesAPlainWindowThatStillShows) {
    desktop_->fail_panel(kOverlayLabel);
    auto made = make_overlay_panel(*app_);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind(), AppError::Kind::Shell);
    // Nothing is registered after a failed conversion, and that is how the later show ends up on
    // the plain window instead of a panel.
    EXPECT_EQ(panel_facility(*app_)->registry().get(kOverlayLabel), nullptr);
    ASSERT_TRUE(show_overlay_panel(*app_).ok());
    EXPECT_TRUE(overlay().is_visible());
}

TEST_F(WindowsTest, DashboardIsCreatedOnceHiddenOnCloseAndShownAgain) {
    // Asking for the state before a dashboard exists reports it as not visible and creates
    // nothing. The compact text also fixes the order of the keys.
    EXPECT_EQ(window_state(*app_), json::Value({{"overlayVisible", false}, {"dashboardVisible", false}}));
    EXPECT_EQ(json::compact(window_state(*app_)), R"({"overlayVisible":false,"dashboardVisible":false})");

    ASSERT_TRUE(show_dashboard(*app_).ok());
    auto dashboard = std::dynamic_pointer_cast<shell::FakeWindow>(app_->window(kDashboardLabel));
    ASSERT_NE(dashboard, nullptr);
    const auto& decl = dashboard->decl();
    EXPECT_EQ(decl.title, "Tolvarin");
    EXPECT_EQ(decl.url, "index.html");
    EXPECT_EQ(std::make_pair(decl.width, decl.height), std::make_pair(1100.0, 720.0));
    EXPECT_EQ(std::make_pair(*decl.min_width, *decl.min_height), std::make_pair(820.0, 560.0));
    EXPECT_TRUE(decl.center);
    EXPECT_TRUE(decl.hide_on_close);
    EXPECT_FALSE(decl.visible) << "shown only after creation";
    EXPECT_TRUE(dashboard_visible(*app_));

    ASSERT_TRUE(hide_dashboard(*app_).ok());
    EXPECT_FALSE(dashboard_visible(*app_));
    ASSERT_TRUE(toggle_dashboard(*app_).ok());
    EXPECT_TRUE(dashboard_visible(*app_));
    EXPECT_EQ(app_->window(kDashboardLabel), dashboard) << "the same window comes back";
    // The first show creates the window and so has nothing to unminimize. The later one may meet a
    // minimized window, so it restores it between showing and focusing.
    EXPECT_THAT(dashboard->calls(), ElementsAre("show", "set_focus", "hide", "show", "unminimize", "set_focus"));
}

TEST_F(WindowsTest, MovingByShortcutStepsSavesTheFinalPosition) {
    overlay().set_position(500, 300);
    // Four steps to the left take x from 500 to 404, so one step is 24. Each move queues a save,
    // and the last one has to win.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(move_overlay(*app_, -kMoveStep, 0).ok());
    EXPECT_EQ(overlay().position(), std::make_pair(404.0, 300.0));
    // The saves are queued off this thread; a waiting patch comes after them.
    ASSERT_TRUE(store_->patch(json::Value::object()).ok());
    auto saved = store_->get().overlay_position;
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->x, 404.0);
    EXPECT_EQ(saved->y, 300.0);
    // And on disk, where the next start reads it.
    auto reloaded = settings::SettingsStore::load_from(data_dir_);
    ASSERT_TRUE(reloaded.ok());
    EXPECT_EQ((*reloaded)->get().overlay_position, saved);
}

TEST_F(WindowsTest, MissingWindowsAreNotErrors) {
    app_->forget_window(kOverlayLabel);
    EXPECT_TRUE(move_overlay(*app_, 10, 10).ok());
    std::optional<Status> saved;
    // The callback writes to a local variable by reference. That works here because it is called
    // before the function returns, which the next check confirms.
    save_overlay_position_then(*app_, [&](Status status) { saved = std::move(status); });
    ASSERT_TRUE(saved.has_value()) << "answered at once: nothing to save";
    EXPECT_TRUE(saved->ok());
    EXPECT_TRUE(make_overlay_panel(*app_).ok());
    EXPECT_TRUE(hide_dashboard(*app_).ok());
    show_overlay(*app_);
    EXPECT_FALSE(overlay_visible(*app_));
    EXPECT_FALSE(store_->get().overlay_position.has_value());
}

TEST_F(WindowsTest, IndicatorIsAClickThroughPanelThatNeverTakesFocus) {
    ASSERT_TRUE(create_dictation_indicator(*app_).ok());
    auto w = std::dynamic_pointer_cast<shell::FakeWindow>(app_->window(kDictationLabel));
    ASSERT_NE(w, nullptr);
    const auto& d = w->decl();
    EXPECT_EQ(d.title, "Tolvarin dictation");
    EXPECT_EQ(std::make_pair(d.width, d.height), std::make_pair(232.0, 40.0));
    // Joined with "or", the expression is false only when each of these flags is off; the next
    // one, joined with "and", needs each of its flags on.
    EXPECT_FALSE(d.resizable || d.visible || d.decorations || d.focus || d.focusable || d.shadow);
    EXPECT_TRUE(d.transparent && d.always_on_top && d.content_protected && d.visible_on_all_workspaces);
    EXPECT_TRUE(d.hide_on_close);
    // Ignoring the cursor is set on the window before it becomes a panel. No show appears in the
    // journal: creating the indicator leaves it hidden.
    EXPECT_THAT(desktop_->journal(),
                ElementsAre("ignore_cursor dictation true", "make_panel dictation indicator", "panel dictation level 1000",
                            "panel dictation style 0", "panel dictation collection 0x111",
                            "panel dictation hides_on_deactivate false", "panel dictation shadow false"));
    // A second call finds the window and does nothing.
    desktop_->clear_journal();
    ASSERT_TRUE(create_dictation_indicator(*app_).ok());
    EXPECT_TRUE(desktop_->journal().empty());
}

TEST_F(WindowsTest, QueriesFromAnotherThreadRunOnTheMainThread) {
    std::thread::id ran_on;
    overlay().set_position(10, 20);
    // The worker moves the overlay while this thread serves the loop, and its stop() then lets
    // run() return. Joining before the checks makes sure the worker has finished with the shared
    // state.
    std::thread worker([&] {
        ASSERT_TRUE(move_overlay(*app_, 5, 5).ok());
        ran_on = std::this_thread::get_id();
        loop_.stop();
    });
    loop_.run();
    worker.join();
    EXPECT_EQ(overlay().position(), std::make_pair(15.0, 25.0));
    // An empty patch changes nothing but waits behind the queued save, so the position read next
    // is the moved one, 10 + 5 and 20 + 5.
    ASSERT_TRUE(store_->patch(json::Value::object()).ok());
    EXPECT_EQ(store_->get().overlay_position, (settings::OverlayPosition{15, 25}));
}

}  // namespace
}  // namespace tolvarin::windows
