// The shortcut commands and the settings patch's shortcut and dictation effects, over the
// recording shortcut facility and a recording dictation.

#include "platform/global_shortcuts.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/support/recording_dictation.hpp"

#include <gmock/gmock.h>

namespace tolvarin::commands::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the shortcut commands and settings patches against a facility that records its calls, to
// check when shortcuts are registered and how failures are reported. `SetUp` installs the facility
// in each test's application, and `registration_passes` counts how often the whole set was
// registered anew. Dictation hooks are installed only by a test that calls `use_dictation`. Tests
// of a desktop without shortcuts replace `app_` with a new application and give it the same store
// and runtime.
class ShortcutCommandsTest : public CommandsTest {
protected:
    void SetUp() override {
        // Has to run first: the next line uses `app_`, which the base fixture sets up.
        CommandsTest::SetUp();
        app_->services().global_shortcuts = facility_;
    }
    std::size_t registration_passes() {
        std::size_t passes = 0;
        // Each pass clears the old bindings with one `unregister all`, so counting that entry
        // counts passes however many shortcuts are registered. The comparison adds 0 or 1.
        for (const auto& call : facility_->calls()) passes += call == "unregister all";
        return passes;
    }
    void use_dictation() { app_->services().dictation_hooks = dictation_; }

    std::shared_ptr<platform::FakeGlobalShortcuts> facility_ = std::make_shared<platform::FakeGlobalShortcuts>();
    std::shared_ptr<test_support::RecordingDictation> dictation_ = std::make_shared<test_support::RecordingDictation>();
};

TEST_F(ShortcutCommandsTest, ApplyAnswersElevenRowsWithTheErrorKeyAlwaysPresent) {
    // An empty modifier leaves bindings such as `+Up`, which cannot be parsed. This gives the test
    // failed rows next to successful ones.
    ok("settings_patch", {{"patch", {{"shortcuts", {{"moveOverlayModifier", ""}}}}}});
    auto rows = ok("shortcuts_apply");
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 11u);
    int registered = 0;
    for (const auto& row : rows) {
        std::vector<std::string> keys;
        for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
        EXPECT_THAT(keys, ElementsAre("action", "binding", "registered", "error"));
        registered += row["registered"].get<bool>();
    }
    // Four of the eleven rows fail, and 11 - 4 = 7. A bad binding is reported in its own row and
    // does not stop the others from being registered.
    EXPECT_EQ(registered, 7);
    EXPECT_EQ(rows[7]["error"], "invalid: Found empty token while parsing hotkey: +Up");
    EXPECT_EQ(rows[0]["error"], nullptr);
}

TEST_F(ShortcutCommandsTest, ApplyWithoutAFacilityIsAnErrorObject) {
    // A fresh application without the facility.
    app_ = std::make_unique<shell::App>(shell::AppContext{}, platform_);
    // The new application starts without the fixture's setup, so the handler, settings and runtime
    // must be supplied again; leaving out the facility is the point of the test.
    app_->set_invoke_handler(invoke_handler);
    app_->services().settings = store_;
    app_->services().runtime = runtime_;
    auto e = error("shortcuts_apply");
    EXPECT_EQ(e["code"], "message");
    EXPECT_EQ(e["message"], "global shortcuts are not available on this desktop");
}

TEST_F(ShortcutCommandsTest, ValidateAnswersNullOrThePlainParserMessageAndRegistersNothing) {
    EXPECT_EQ(ok("shortcut_validate", {{"binding", "CmdOrCtrl+Shift+D"}}), nullptr);
    EXPECT_EQ(refusal("shortcut_validate", {{"binding", "K+Shift"}}),
              "Invalid hotkey format: \"K+Shift\", an hotkey should have the modifiers first and only one main key, "
              "for example: \"Shift + Alt + K\"");
    // The same parser text appears in the rows of `shortcuts_apply` with `invalid: ` in front;
    // here it comes without that prefix and as plain text.
    EXPECT_EQ(refusal("shortcut_validate", {{"binding", "+Up"}}), "Found empty token while parsing hotkey: +Up");
    EXPECT_THAT(facility_->calls(), IsEmpty());
}

TEST_F(ShortcutCommandsTest, APatchRegistersAgainOnlyWhenTheShortcutsChanged) {
    const auto current = store_->get().shortcuts.toggle_dashboard;
    ok("settings_patch", {{"patch", {{"appearance", {{"theme", "dark"}}}}}});
    // Sends the value that is already stored. Naming the `shortcuts` section is not enough to
    // cause a pass; its content has to differ.
    ok("settings_patch", {{"patch", {{"shortcuts", {{"toggleDashboard", current}}}}}});
    EXPECT_EQ(registration_passes(), 0u);
    ok("settings_patch", {{"patch", {{"shortcuts", {{"toggleDashboard", "Alt+Shift+1"}}}}}});
    EXPECT_EQ(registration_passes(), 1u);
    EXPECT_TRUE(facility_->is_registered(must(platform::parse_accelerator("Alt+Shift+1"))));
    // The replaced binding must be gone, or the old keys would go on triggering the action beside
    // the new ones.
    EXPECT_FALSE(facility_->is_registered(must(platform::parse_accelerator(current))));
    // A rejected patch touches nothing.
    error("settings_patch", {{"patch", {{"shortcuts", {{"toggleDashboard", "Alt+Shift+2"}}}, {"behavior", 5}}}});
    EXPECT_EQ(registration_passes(), 1u);
}

TEST_F(ShortcutCommandsTest, ARegistrationErrorIsTheAnswerAfterTheSave) {
    app_ = std::make_unique<shell::App>(shell::AppContext{}, platform_);  // no facility
    app_->set_invoke_handler(invoke_handler);
    app_->services().settings = store_;
    app_->services().runtime = runtime_;
    auto e = error("settings_patch", {{"patch", {{"shortcuts", {{"screenshot", "Alt+S"}}}}}});
    EXPECT_EQ(e["message"], "global shortcuts are not available on this desktop");
    // The save comes before the registration and is not undone when that fails, so an error answer
    // here does not mean that the setting was refused.
    EXPECT_EQ(store_->get().shortcuts.screenshot, "Alt+S");
}

TEST_F(ShortcutCommandsTest, ADictationChangeReArmsTheTriggerAndAFailureIsOnlyLogged) {
    use_dictation();
    ok("settings_patch", {{"patch", {{"dictation", {{"enabled", false}}}}}});  // as it is
    ok("settings_patch", {{"patch", {{"appearance", {{"theme", "dark"}}}}}});
    EXPECT_THAT(dictation_->calls(), IsEmpty());
    ok("settings_patch", {{"patch", {{"dictation", {{"enabled", true}}}}}});
    // Set after the first re-arm, so only the next one fails. That patch must still answer with
    // the new settings.
    dictation_->mouse_hook_error = "cannot attach the mouse hook";
    auto answer = ok("settings_patch", {{"patch", {{"dictation", {{"trigger", "shortcut"}}}}}});
    EXPECT_EQ(answer["dictation"]["trigger"], "shortcut");
    error("settings_patch", {{"patch", {{"dictation", {{"enabled", false}}}, {"behavior", 5}}}});
    // One entry for `enabled` and one for `trigger`, the failed attempt included; the rejected
    // patch adds no third.
    EXPECT_THAT(dictation_->calls(), ElementsAre("set_mouse_hook", "set_mouse_hook"));
    // Changing the dictation trigger to `shortcut` does not register the shortcuts again; only a
    // change in the `shortcuts` section does that.
    EXPECT_EQ(registration_passes(), 0u);
}

}  // namespace
}  // namespace tolvarin::commands::testing
