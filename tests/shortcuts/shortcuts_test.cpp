// The eleven global shortcuts: their rows after a registration pass, and what each press and
// release does, over the recording facility, fake windows and a recording dictation; then one
// pass against the real X11 facility on a display of the test's own.

#include "shortcuts/shortcuts.hpp"

#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "shell/fake_platform.hpp"
#include "shell/main_thread.hpp"
#include "tests/support/basics.hpp"
#include "tests/support/private_display.hpp"
#include "tests/support/recording_dictation.hpp"
#include "tests/support/recording_page.hpp"
#include "windows/fake_desktop.hpp"
#include "windows/windows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib's macros would shadow names of this code base.
#undef Status
#undef None
#undef Bool

#include <filesystem>

namespace tolvarin::shortcuts {
namespace {

using platform::ShortcutState;
using test_support::must;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Registers the global shortcuts and fires their handlers on the main thread, with fake windows,
// desktop and pages and a real settings store in a temporary directory. A test puts a facility,
// and dictation if it needs it, into env_, calls apply() and fires chords with press() or tap().
// The outcome is read from the facility's calls, the page and dictation recordings, the windows or
// the store. env_.facility starts out null, so it has to be set before a pass that should succeed.
// Bindings are patched before a pass; the dictation settings may change after it, because
// push-to-talk follows them at the press.
class ShortcutsTest : public ::testing::Test {
protected:
    // One store goes to both the application and env_, so the two see whatever patch() writes. The
    // overlay is the single window declared in the context; the dashboard tests start without one
    // declared for them.
    void SetUp() override {
        dir_ = test_support::make_temp_dir("tolvarin-shortcuts");
        store_ = std::shared_ptr<settings::SettingsStore>(must(settings::SettingsStore::load_from(dir_)).release());
        shell::AppContext context;
        context.windows.push_back(shell::overlay_window());
        app_ = std::make_unique<shell::App>(context, std::make_shared<shell::FakePlatform>());
        app_->services().settings = store_;
        env_.settings = store_;
        must(app_->create_declared_windows());
        app_->services().panels = std::make_shared<windows::PanelFacility>(std::make_shared<windows::FakeDesktop>());
        app_->add_page(overlay_page_);
        app_->add_page(dashboard_page_);
    }
    // Shortcuts end first, while the application they were registered with still exists. The
    // directory goes last, after the application that works with the store in it. In the test
    // without a facility, shutdown() is handed a null pointer.
    void TearDown() override {
        shutdown(env_.facility.get());
        app_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Takes effect at the next apply(), which passes env_ on. The fixture keeps its own pointer,
    // so press() can still fire the chords and a test can read the calls.
    void use_fake_facility() { env_.facility = facility_; }
    void use_dictation() { env_.dictation = dictation_; }
    // A patch changes the keys it names and leaves their siblings: setting one binding keeps the
    // other ten actions as they were.
    void patch(json::Value value) { must(store_->patch(std::move(value))); }

    // A binding that fails comes back as a row, not as an error. must() unwraps the result of the
    // pass as a whole, so the test that expects the pass itself to fail calls register_shortcuts
    // directly.
    std::vector<ShortcutCheck> apply() { return must(register_shortcuts(*app_, env_)); }
    // Presses (and releases) the keys registered for a binding.
    void press(const std::string& binding, ShortcutState state = ShortcutState::Pressed) {
        // fire() has to find the chord registered, so a mistyped binding or a failed registration
        // shows up here and not as an absent effect later. ASSERT_TRUE leaves press() alone; the
        // calling test goes on.
        ASSERT_TRUE(facility_->fire(must(platform::parse_accelerator(binding)), state)) << binding;
    }
    // A whole keystroke. Handlers see both halves, so a toggle that acted on the release too would
    // undo itself within one tap.
    void tap(const std::string& binding) {
        press(binding, ShortcutState::Pressed);
        press(binding, ShortcutState::Released);
    }
    // The cast to a reference throws std::bad_cast if the window is not the fake kind, and the
    // pointer is followed unchecked, so the overlay window has to exist by then.
    shell::FakeWindow& overlay() { return dynamic_cast<shell::FakeWindow&>(*app_->window(windows::kOverlayLabel)); }

    // Declared first, so it exists before SetUp builds the application and is destroyed after
    // app_.
    shell::PlainMainLoop loop_;  // this thread is the main thread
    std::filesystem::path dir_;
    std::shared_ptr<settings::SettingsStore> store_;
    std::unique_ptr<shell::App> app_;
    // What the shortcuts are registered with: the settings, then what a test adds.
    std::atomic<bool> push_to_talk_dictating_{false};
    // The three null pointers are filled in by SetUp and the use_ methods. The flag is passed by
    // address, and its declaration above env_ makes it outlive the pointer.
    ShortcutEnv env_{nullptr, nullptr, nullptr, &push_to_talk_dictating_};
    std::shared_ptr<platform::FakeGlobalShortcuts> facility_ = std::make_shared<platform::FakeGlobalShortcuts>();
    std::shared_ptr<test_support::RecordingDictation> dictation_ = std::make_shared<test_support::RecordingDictation>();
    std::shared_ptr<test_support::RecordingPage> overlay_page_ =
        std::make_shared<test_support::RecordingPage>(windows::kOverlayLabel);
    std::shared_ptr<test_support::RecordingPage> dashboard_page_ =
        std::make_shared<test_support::RecordingPage>(windows::kDashboardLabel);
};

// ---- registration ----

TEST_F(ShortcutsTest, TheDefaultsGiveElevenRegisteredRowsInActionOrder) {
    use_fake_facility();
    auto checks = apply();
    ASSERT_EQ(checks.size(), 11u);
    std::vector<std::string> rows;
    // Rows are compared as text, which also pins the key order and the explicit null of a row
    // without an error.
    for (const auto& c : checks) rows.push_back(json::compact(c.to_json()));
    EXPECT_THAT(rows, ElementsAreArray<std::string>({R"({"action":"toggle_overlay","binding":"CmdOrCtrl+\\","registered":true,"error":null})",
                                  R"({"action":"toggle_dashboard","binding":"CmdOrCtrl+Shift+D","registered":true,"error":null})",
                                  R"({"action":"focus_input","binding":"CmdOrCtrl+Shift+I","registered":true,"error":null})",
                                  R"({"action":"screenshot","binding":"CmdOrCtrl+Shift+S","registered":true,"error":null})",
                                  R"({"action":"toggle_listen","binding":"CmdOrCtrl+Shift+M","registered":true,"error":null})",
                                  R"({"action":"push_to_talk","binding":"CmdOrCtrl+Shift+A","registered":true,"error":null})",
                                  R"({"action":"answer_now","binding":"CmdOrCtrl+Shift+Enter","registered":true,"error":null})",
                                  R"({"action":"move_up","binding":"CmdOrCtrl+Up","registered":true,"error":null})",
                                  R"({"action":"move_down","binding":"CmdOrCtrl+Down","registered":true,"error":null})",
                                  R"({"action":"move_left","binding":"CmdOrCtrl+Left","registered":true,"error":null})",
                                  R"({"action":"move_right","binding":"CmdOrCtrl+Right","registered":true,"error":null})"}));
    // Every pass starts from nothing: a second one registers the same eleven again.
    apply();
    // Two passes of one "unregister all" and eleven registrations make 24 calls, so index 12 opens
    // the second pass. Without that clearing, the second pass would meet its own chords, which
    // count as already registered.
    auto calls = facility_->calls();
    ASSERT_EQ(calls.size(), 24u);
    EXPECT_EQ(calls[0], "unregister all");
    EXPECT_EQ(calls[1], "register Ctrl+backslash");
    EXPECT_EQ(calls[12], "unregister all");
    EXPECT_EQ(facility_->registered().size(), 11u);
}

TEST_F(ShortcutsTest, BadBindingsAreReportedInTheirRowsAndTheOthersStillRegister) {
    use_fake_facility();
    struct Case {
        const char* name;
        json::Value shortcuts;
        // In row order, because the list built below is compared as a sequence. An empty list
        // means that every row registered.
        std::vector<std::pair<std::string, std::string>> failed;  // binding, error
        std::size_t registered;
    };
    // The error text ends with the whole binding. An empty modifier joined to "Up" gives "+Up",
    // whose part before the plus is the empty token, so the four moves fail and 11 - 4 = 7 chords
    // remain.
    const std::string empty = "invalid: Found empty token while parsing hotkey: ";
    // When two actions share a chord, the earlier row keeps it: toggle_dashboard is row 1 and
    // screenshot row 3, so the screenshot fails and ten stay registered. Its row shows the binding
    // as stored, while the error names the parsed chord.
    const Case cases[] = {
        {"empty move modifier",
         {{"moveOverlayModifier", ""}},
         {{"+Up", empty + "+Up"}, {"+Down", empty + "+Down"}, {"+Left", empty + "+Left"}, {"+Right", empty + "+Right"}},
         7},
        {"move modifier with spaces", {{"moveOverlayModifier", "  Alt "}}, {}, 11},
        {"direct binding with spaces, parsed as stored", {{"toggleDashboard", " CmdOrCtrl + Shift + D "}}, {}, 11},
        {"unknown key",
         {{"answerNow", "CmdOrCtrl+Banana"}},
         {{"CmdOrCtrl+Banana", "invalid: Couldn't recognize \"Banana\" as a valid key for hotkey"}},
         10},
        {"two actions on one chord",
         {{"screenshot", "CmdOrCtrl+Shift+D"}},
         {{"CmdOrCtrl+Shift+D", "Ctrl+Shift+D is already registered"}},
         10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the defaults first, since patches merge: otherwise one case's bad binding would
        // still be there in the next and upset its count.
        patch({{"shortcuts", settings::ShortcutSettings::defaults().to_value()}});
        patch({{"shortcuts", c.shortcuts}});
        auto checks = apply();
        ASSERT_EQ(checks.size(), 11u);
        std::vector<std::pair<std::string, std::string>> failed;
        for (const auto& check : checks) {
            EXPECT_TRUE(check.to_json().contains("error"));
            // A row is either registered or carries an error, never both and never neither.
            EXPECT_EQ(check.registered, !check.error.has_value());
            if (!check.registered) failed.emplace_back(check.binding, *check.error);
        }
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(facility_->registered().size(), c.registered);
    }
    // The trimmed modifier is what registers; a direct binding keeps its text in its row.
    patch({{"shortcuts", {{"moveOverlayModifier", " Alt "}, {"toggleDashboard", " CmdOrCtrl+Shift+D "}}}});
    // No reset precedes this patch, so the last case's screenshot binding still applies; the
    // checks therefore keep to rows 1 (dashboard) and 7 (move up).
    auto checks = apply();
    EXPECT_EQ(checks[7].binding, "Alt+Up");
    EXPECT_EQ(checks[1].binding, " CmdOrCtrl+Shift+D ");
}

TEST_F(ShortcutsTest, ABindingTheDesktopRefusesIsItsRowsErrorOnly) {
    use_fake_facility();
    // The refusal is set on the parsed chord and before the pass, because the pass is when the
    // facility is asked.
    facility_->refuse(must(platform::parse_accelerator("CmdOrCtrl+Shift+S")));
    auto checks = apply();
    // Row 3 is the screenshot action, whose default binding is the refused chord.
    EXPECT_FALSE(checks[3].registered);
    EXPECT_EQ(checks[3].error, std::string(platform::FakeGlobalShortcuts::kRefusedText));
    EXPECT_EQ(facility_->registered().size(), 10u);
}

TEST_F(ShortcutsTest, WithoutAFacilityTheRegistrationIsAnError) {
    // Called directly because apply() would unwrap the error; env_.facility is still null here.
    auto result = register_shortcuts(*app_, env_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "global shortcuts are not available on this desktop");
}

// ---- handling ----

TEST_F(ShortcutsTest, PressAndReleaseToggleTheOverlayOnce) {
    use_fake_facility();
    apply();
    tap("CmdOrCtrl+\\");
    EXPECT_TRUE(windows::overlay_visible(*app_));
    tap("CmdOrCtrl+\\");
    EXPECT_FALSE(windows::overlay_visible(*app_));
    // Two taps are four key events but give two visibility events, so one half of each tap did
    // nothing.
    EXPECT_THAT(overlay_page_->events(), ElementsAre("overlay:visibility true", "overlay:visibility false"));
}

TEST_F(ShortcutsTest, TheDashboardShortcutShowsAndHidesIt) {
    use_fake_facility();
    apply();
    tap("CmdOrCtrl+Shift+D");
    EXPECT_TRUE(windows::dashboard_visible(*app_));
    tap("CmdOrCtrl+Shift+D");
    EXPECT_FALSE(windows::dashboard_visible(*app_));
}

TEST_F(ShortcutsTest, PageCommandsShowTheOverlayAndReachOnlyItsPage) {
    use_fake_facility();
    apply();
    for (const char* binding : {"CmdOrCtrl+Shift+S", "CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Enter", "CmdOrCtrl+Shift+I"}) {
        tap(binding);
    }
    // Four taps leave the overlay visible: these commands show it and do not toggle it, or an even
    // number of taps would have hidden it again.
    EXPECT_TRUE(windows::overlay_visible(*app_));
    std::vector<std::string> shortcuts;
    // Showing the overlay puts a visibility event into the same recording, so the commands are
    // picked out by their prefix. One entry per tap shows that a release sends nothing.
    for (const auto& e : overlay_page_->events()) {
        if (e.starts_with("shortcut ")) shortcuts.push_back(e);
    }
    EXPECT_THAT(shortcuts, ElementsAre(R"(shortcut "screenshot")", R"(shortcut "toggle_listen")",
                                       R"(shortcut "answer_now")", R"(shortcut "focus_input")"));
    EXPECT_TRUE(dashboard_page_->events().empty());
}

TEST_F(ShortcutsTest, MovesStepTheOverlayAndSaveItsPosition) {
    use_fake_facility();
    apply();
    overlay().set_position(100, 100);
    tap("CmdOrCtrl+Right");
    tap("CmdOrCtrl+Up");
    tap("CmdOrCtrl+Up");
    tap("CmdOrCtrl+Left");
    tap("CmdOrCtrl+Down");
    // Right and left cancel out, so x is back at 100. Two steps up and one down leave one step up,
    // and 100 - 24 = 76 makes the vertical step 24.
    EXPECT_EQ(overlay().position(), std::make_pair(100.0, 76.0));
    // The saves are queued off this thread; a waiting patch comes after them.
    ASSERT_TRUE(store_->patch(json::Value::object()).ok());
    // The position is optional, so it is checked before it is read.
    auto saved = store_->get().overlay_position;
    ASSERT_TRUE(saved);
    EXPECT_EQ(std::make_pair(saved->x, saved->y), std::make_pair(100.0, 76.0));
}

TEST_F(ShortcutsTest, PushToTalkGoesToDictationOnlyWhenItUsesTheKeyboard) {
    use_fake_facility();
    use_dictation();
    apply();
    struct Case {
        const char* name;
        json::Value dictation;
        std::vector<std::string> dictation_calls;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"dictation off", {{"enabled", false}, {"trigger", "shortcut"}}, {}, {R"(shortcut "push_to_talk_down")", R"(shortcut "push_to_talk_up")"}},
        {"middle-mouse trigger", {{"enabled", true}, {"trigger", "middleMouse"}}, {}, {R"(shortcut "push_to_talk_down")", R"(shortcut "push_to_talk_up")"}},
        {"keyboard trigger", {{"enabled", true}, {"trigger", "shortcut"}}, {"start", "release"}, {}},
    };
    // Both recordings grow across the cases; these counts mark where a case begins, so that it
    // compares its own entries alone.
    std::size_t seen_calls = 0, seen_events = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The shortcuts are not registered again after this patch, so the handler has to look at
        // the settings when the key goes down.
        patch({{"dictation", c.dictation}});
        tap("CmdOrCtrl+Shift+A");
        auto calls = dictation_->calls();
        auto events = overlay_page_->events();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + seen_calls, calls.end()), c.dictation_calls);
        EXPECT_EQ(std::vector<std::string>(events.begin() + seen_events, events.end()), c.events);
        seen_calls = calls.size();
        seen_events = events.size();
    }
    // Unlike the page commands, push-to-talk leaves a hidden overlay hidden, even when its two
    // events go to the page.
    EXPECT_FALSE(windows::overlay_visible(*app_));
    EXPECT_TRUE(dashboard_page_->events().empty());
}

TEST_F(ShortcutsTest, AReleaseEndsTheDictationItsPressStartedWhateverTheSettingsSayNow) {
    use_fake_facility();
    use_dictation();
    apply();
    patch({{"dictation", {{"enabled", true}, {"trigger", "shortcut"}}}});
    press("CmdOrCtrl+Shift+A");
    patch({{"dictation", {{"enabled", false}}}});  // switched off during the hold
    // Going by the settings of this moment, the release would reach the page as an up without a
    // down, and the dictation would keep running. It has to follow what the press did.
    press("CmdOrCtrl+Shift+A", ShortcutState::Released);
    EXPECT_THAT(dictation_->calls(), ElementsAre("start", "release"));
    EXPECT_TRUE(overlay_page_->events().empty());
    // The next hold goes to the page again, as a pair.
    tap("CmdOrCtrl+Shift+A");
    // The finished hold leaves nothing behind: with dictation off now, both halves go to the page
    // and the dictation calls stay at two.
    EXPECT_THAT(overlay_page_->events(), ElementsAre(R"(shortcut "push_to_talk_down")", R"(shortcut "push_to_talk_up")"));
    EXPECT_THAT(dictation_->calls(), ElementsAre("start", "release"));
}

TEST_F(ShortcutsTest, WithoutDictationPushToTalkGoesToTheOverlay) {
    use_fake_facility();
    apply();
    patch({{"dictation", {{"enabled", true}, {"trigger", "shortcut"}}}});
    tap("CmdOrCtrl+Shift+A");
    // env_.dictation is null here, so settings that ask for keyboard dictation are not enough, and
    // the pair falls back to the page.
    EXPECT_THAT(overlay_page_->events(), ElementsAre(R"(shortcut "push_to_talk_down")", R"(shortcut "push_to_talk_up")"));
}

// ---- against X11 ----

TEST_F(ShortcutsTest, AChordAnotherProgramHoldsIsRefusedOnX11AndTheOtherTenRegister) {
    // Outlives the application (and its connection to the display), which goes after the test.
    static test_support::PrivateDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    // A second client connection, because X refuses a key grab with BadAccess when a different
    // client already holds the same combination.
    Display* other = XOpenDisplay(display.name().c_str());
    ASSERT_NE(other, nullptr);
    // Grabs take keycodes, which depend on the server's keyboard mapping, so the code is looked up
    // on this display.
    KeyCode s = XKeysymToKeycode(other, XK_s);
    // A grab matches the exact modifier state, so Caps Lock and Num Lock (Mod2 by convention) need
    // grabs of their own. Control and Shift are 5, which makes the four states 5, 7, 21 and 23.
    for (unsigned variant : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
        XGrabKey(other, s, ControlMask | ShiftMask | variant, DefaultRootWindow(other), False, GrabModeAsync,
                 GrabModeAsync);
    }
    // Xlib buffers requests. The sync waits until the server has handled the grabs, so that they
    // are in place before the facility asks for the same chord.
    XSync(other, False);

    auto facility = must(platform::X11GlobalShortcuts::open(display.name().c_str()));
    env_.facility = facility;
    auto checks = apply();
    ASSERT_EQ(checks.size(), 11u);
    int registered = 0;
    for (const auto& c : checks) registered += c.registered;
    EXPECT_EQ(registered, 10);
    // The real facility reports a held chord in the same words as the fake, so the text checked in
    // the fake tests holds here too.
    EXPECT_EQ(checks[3].error, std::string(platform::FakeGlobalShortcuts::kRefusedText));
    // A pass after the other program let go takes the chord.
    XUngrabKey(other, s, AnyModifier, DefaultRootWindow(other));
    // AnyModifier drops the four grabs in one request, and the sync makes sure the server has done
    // so before the next pass tries the chord.
    XSync(other, False);
    XCloseDisplay(other);
    checks = apply();
    EXPECT_TRUE(checks[3].registered);
    EXPECT_TRUE(facility->is_registered(must(platform::parse_accelerator("CmdOrCtrl+Shift+S"))));
}

}  // namespace
}  // namespace tolvarin::shortcuts
