// Settings, secret and application commands against real settings files, an in-memory keyring
// and a fake desktop.

#include "platform/autostart.hpp"
#include "tests/commands/fixture.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <future>
#include <sstream>

namespace tolvarin::commands::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test sends commands by name through the fixture and then checks up to three places: the
// answer, the settings store in memory, and what reached the settings file or a fake. The fakes
// list their calls in order, so comparing a whole list also proves that nothing extra happened. A
// test that needs another service puts it into `app_->services()` before sending the command that
// uses it. Commands sent with `send` are answered later, which is how the ordering tests queue
// many at once. `file_text` reads a whole file for comparison with memory and gives an empty
// string when the file cannot be opened.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- settings ----

TEST_F(CommandsTest, SettingsGetAndDefaultsAnswerTheWholeDocument) {
    auto current = ok("settings_get");
    EXPECT_EQ(current, store_->get().to_value());
    EXPECT_EQ(ok("settings_defaults"), settings::Settings::defaults().to_value());
    std::vector<std::string> keys;
    for (auto it = current.begin(); it != current.end(); ++it) keys.push_back(it.key());
    // `ElementsAre` checks order as well as content, so adding, removing or moving a top-level
    // settings section means changing this list too.
    EXPECT_THAT(keys, ElementsAre("appearance", "behavior", "ai", "stt", "listen", "dictation", "costs", "server",
                                  "shortcuts", "overlayPosition", "onboardingDone", "integrations"));
}

TEST_F(CommandsTest, SettingsPatchSavesAndAnswersTheNewSettings) {
    auto answer = ok("settings_patch", {{"patch", {{"appearance", {{"theme", "dark"}}}}}});
    EXPECT_EQ(answer["appearance"]["theme"], "dark");
    EXPECT_EQ(store_->get().appearance.theme, settings::Theme::Dark);
    // The space after the colon belongs to the indented form in which the file is written; a
    // compact dump would not match.
    EXPECT_THAT(file_text(store_->path()), HasSubstr("\"theme\": \"dark\""));
    // Settings defaults are not touched by a patch.
    EXPECT_EQ(ok("settings_defaults")["appearance"]["theme"], "system");
}

TEST_F(CommandsTest, APatchOfAnUnrelatedKeyPerformsNoEffect) {
    auto overlay = make_overlay();
    auto autostart = std::make_shared<platform::FakeAutostart>();
    // Installed before the patch, so that an unwanted change to launch at login would show up in
    // this fake.
    app_->services().autostart = autostart;
    ok("settings_patch", {{"patch", {{"appearance", {{"theme", "light"}}}}}});
    EXPECT_THAT(overlay->calls(), IsEmpty());
    EXPECT_FALSE(must(autostart->is_enabled()));
}

TEST_F(CommandsTest, AlwaysOnTopIsAppliedOnlyWhenItChanges) {
    auto overlay = make_overlay();
    ok("settings_patch", {{"patch", {{"behavior", {{"alwaysOnTop", true}}}}}});  // already on
    // The setting is on by default, so this patch leaves it equal and no window call may follow:
    // the effect depends on a changed value, not on the key being in the patch.
    EXPECT_THAT(overlay->calls(), IsEmpty());
    ok("settings_patch", {{"patch", {{"behavior", {{"alwaysOnTop", false}}}}}});
    ok("settings_patch", {{"patch", {{"behavior", {{"alwaysOnTop", true}}}}}});
    EXPECT_THAT(overlay->calls(), ElementsAre("set_always_on_top false", "set_always_on_top true"));
}

TEST_F(CommandsTest, AlwaysOnTopSetsTheOverlayPanelLevel) {
    make_overlay();
    must(windows::make_overlay_panel(*app_));
    // Drops the entries made while the panel was set up, leaving just the two level changes below:
    // 0 for off, 4 for on.
    desktop_->clear_journal();
    ok("settings_patch", {{"patch", {{"behavior", {{"alwaysOnTop", false}}}}}});
    ok("settings_patch", {{"patch", {{"behavior", {{"alwaysOnTop", true}}}}}});
    EXPECT_THAT(desktop_->journal(), ElementsAre("panel overlay level 0", "panel overlay level 4"));
}

TEST_F(CommandsTest, AlwaysOnTopWithoutAnOverlayWindowStillSaves) {
    // No overlay is made here, so the effect has no window to act on; the command must still
    // succeed and keep the new value.
    ok("settings_patch", {{"patch", {{"behavior", {{"alwaysOnTop", false}}}}}});
    EXPECT_FALSE(store_->get().behavior.always_on_top);
}

TEST_F(CommandsTest, HideAppIconKeepsTheDashboardOutOfTheTaskbar) {
    // Off with no dashboard yet: nothing to change; the dashboard made later follows the setting.
    ok("settings_patch", {{"patch", {{"behavior", {{"hideAppIcon", true}}}}}});
    EXPECT_THAT(desktop_->journal(), IsEmpty());
    ok("dashboard_open");
    // The entry comes from opening the dashboard, not from the patch: the window takes up the
    // setting that was saved before it existed.
    EXPECT_THAT(desktop_->journal(), ElementsAre("skip_taskbar dashboard true"));
    desktop_->clear_journal();
    ok("settings_patch", {{"patch", {{"behavior", {{"hideAppIcon", false}}}}}});
    ok("settings_patch", {{"patch", {{"behavior", {{"hideAppIcon", false}}}}}});  // unchanged: nothing
    ok("settings_patch", {{"patch", {{"behavior", {{"hideAppIcon", true}}}}}});
    // Three patches give two entries, because the repeated `false` in the middle changes nothing.
    EXPECT_THAT(desktop_->journal(), ElementsAre("skip_taskbar dashboard false", "skip_taskbar dashboard true"));
}

TEST_F(CommandsTest, LaunchAtLoginFollowsTheSetting) {
    auto autostart = std::make_shared<platform::FakeAutostart>();
    app_->services().autostart = autostart;
    ok("settings_patch", {{"patch", {{"behavior", {{"launchAtLogin", true}}}}}});
    EXPECT_TRUE(must(autostart->is_enabled()));
    ok("settings_patch", {{"patch", {{"behavior", {{"launchAtLogin", false}}}}}});
    EXPECT_FALSE(must(autostart->is_enabled()));
}

TEST_F(CommandsTest, LaunchAtLoginUnavailableIsLoggedAndThePatchSucceeds) {
    // Unlike the test above, no autostart is installed here. The effect cannot be carried out, yet
    // the answer and the store both hold the new value.
    auto answer = ok("settings_patch", {{"patch", {{"behavior", {{"launchAtLogin", true}}}}}});
    EXPECT_EQ(answer["behavior"]["launchAtLogin"], true);
    EXPECT_TRUE(store_->get().behavior.launch_at_login);
}

TEST_F(CommandsTest, ARejectedPatchChangesNothingAndAppliesNothing) {
    auto overlay = make_overlay();
    // Taken before the refused patches and compared at the end, so even a rewrite of the file with
    // different content would be noticed.
    auto before = file_text(store_->path());
    // `behavior` is an object, so the number 5 has the wrong type and the patch is refused.
    auto e = error("settings_patch", {{"patch", {{"behavior", 5}}}});
    EXPECT_EQ(e["code"], "invalid");
    EXPECT_THAT(e["message"].get<std::string>(), HasSubstr("invalid input: settings patch rejected: "));
    // A rejected patch that also flips alwaysOnTop flips nothing.
    e = error("settings_patch", {{"patch", {{"behavior", {{"alwaysOnTop", false}}}, {"costs", 1}}}});
    // The `behavior` part is valid by itself, but `costs` is not an object. The patch stands or
    // falls as a whole, so the valid half must reach neither the store, the overlay nor the file.
    EXPECT_EQ(e["code"], "invalid");
    EXPECT_TRUE(store_->get().behavior.always_on_top);
    EXPECT_THAT(overlay->calls(), IsEmpty());
    EXPECT_EQ(file_text(store_->path()), before);
}

TEST_F(CommandsTest, TheMainThreadAnswersOtherCommandsWhileAPatchIsBeingSaved) {
    // Hold the store's saving thread inside an earlier patch's outcome.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // The callback blocks the saving thread until `release` is set. It holds the promise and the
    // future by reference, so the test must not return while the callback is still waiting.
    store_->patch_then({{"appearance", {{"opacity", 0.5}}}}, [&](settings::Settings, Result<settings::Settings>) {
        entered.set_value();
        released.wait();
    });
    // Waits until the callback is running. From here on the opacity of 0.5 is in the store, and
    // the next patch is certain to queue behind the blocked one.
    entered.get_future().wait();

    auto patched = send("settings_patch", {{"patch", {{"appearance", {{"opacity", 0.7}}}}}});
    EXPECT_FALSE(patched.sink->answered());
    // A sync command sent meanwhile is answered at once, from memory.
    EXPECT_EQ(ok("settings_get")["appearance"]["opacity"], 0.5);
    // Checked again after the sync command, to show that answering `settings_get` did not wait for
    // the queued patch or push it through.
    EXPECT_FALSE(patched.sink->answered());

    // Must come before `patched.wait()`: the second patch cannot be saved while the first one's
    // callback holds the thread. The checks above use `EXPECT`, so a failed one still lets the
    // test reach this line.
    release.set_value();
    auto answer = patched.wait();
    ASSERT_EQ(answer.kind, shell::Answer::Kind::Json) << answer.value.dump();
    EXPECT_EQ(answer.value["appearance"]["opacity"], 0.7);
    // Answered means saved.
    EXPECT_THAT(file_text(store_->path()), HasSubstr("\"opacity\": 0.7"));
    EXPECT_EQ(ok("settings_get")["appearance"]["opacity"], 0.7);
}

TEST_F(CommandsTest, PatchesSentTogetherAreAppliedAndTheirEffectsRunInTheOrderSent) {
    auto overlay = make_overlay();
    std::vector<Sent> sent;
    // No answer is awaited between the sends. The setting starts as true and patch 0 sets it to
    // false, so each of the twelve patches flips it and must cause exactly one overlay call.
    // Starting with true would make the first patch silent and shorten the expected list.
    for (int i = 0; i < 12; ++i) {
        sent.push_back(send("settings_patch", {{"patch",
                                                {{"behavior", {{"alwaysOnTop", i % 2 == 1}}},
                                                 {"appearance", {{"opacity", (60 + i) / 100.0}}}}}}));
    }
    sent.push_back(send("settings_patch", {{"patch", {{"behavior", 5}}}}));  // refused, changes nothing
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        auto answer = sent[i].wait();
        ASSERT_EQ(answer.kind, shell::Answer::Kind::Json) << answer.value.dump();
        // Each answer must show the settings as of its own patch, not the latest ones: the first
        // gives 0.6 even if later patches are already applied. The same expression is computed on
        // both sides, so the doubles can be compared exactly.
        EXPECT_EQ(answer.value["appearance"]["opacity"], (60 + i) / 100.0);
        EXPECT_EQ(answer.value["behavior"]["alwaysOnTop"], i % 2 == 1);
        expected.push_back(i % 2 == 1 ? "set_always_on_top true" : "set_always_on_top false");
    }
    EXPECT_EQ(sent.back().wait().value["code"], "invalid");
    EXPECT_EQ(overlay->calls(), expected);
    // The last accepted patch has i = 11, and (60 + 11) / 100 = 0.71; the refused patch after it
    // leaves that value in place.
    EXPECT_THAT(file_text(store_->path()), HasSubstr("\"opacity\": 0.71"));
    // The file must be exactly the text that the store would write for its current settings, so
    // memory and disk agree once the queue is empty.
    EXPECT_EQ(file_text(store_->path()), store_->get().to_pretty_text().value());
}

// ---- secrets ----

TEST_F(CommandsTest, SecretSetTrimsAndABlankValueDeletes) {
    EXPECT_TRUE(ok("secret_set", {{"key", "provider:p1"}, {"value", "  sk-abc\n"}}).is_null());
    // The two leading spaces and the final newline are gone, as pasted keys often carry such
    // whitespace.
    EXPECT_EQ(keyring_->secret_of("provider:p1"), "sk-abc");
    EXPECT_EQ(ok("secret_exists", {{"key", "provider:p1"}}), true);

    // The value also holds a no-break space and an ideographic space. Trimming has to treat these
    // as blank too; removing ASCII whitespace alone would leave a non-empty value and store it
    // instead of deleting the key.
    EXPECT_TRUE(ok("secret_set", {{"key", "provider:p1"}, {"value", " \t\u00a0\u3000"}}).is_null());
    EXPECT_EQ(keyring_->secret_of("provider:p1"), std::nullopt);
    EXPECT_EQ(ok("secret_exists", {{"key", "provider:p1"}}), false);
}

TEST_F(CommandsTest, SecretKeysAreUsedAsGiven) {
    ok("secret_set", {{"key", " any name "}, {"value", "v"}});
    EXPECT_EQ(keyring_->secret_of(" any name "), "v");
    // Only values are trimmed. The key keeps its outer spaces, so the name without them is a
    // different key and finds nothing.
    EXPECT_EQ(ok("secret_exists", {{"key", "any name"}}), false);
}

TEST_F(CommandsTest, SecretDeleteOfAMissingKeyAnswersNull) {
    EXPECT_TRUE(ok("secret_delete", {{"key", "never-stored"}}).is_null());
    ok("secret_set", {{"key", "stt:elevenlabs"}, {"value", "k"}});
    EXPECT_TRUE(ok("secret_delete", {{"key", "stt:elevenlabs"}}).is_null());
    // An empty keyring shows both that the stored item was removed and that deleting the unknown
    // key created none.
    EXPECT_EQ(keyring_->item_count(), 0u);
}

// The commands write the keyring the application was built with, not one of the process's.
TEST_F(CommandsTest, SecretCommandsUseTheApplicationsKeyring) {
    auto own = std::make_shared<keychain::MemoryStore>();
    // The keyring is replaced after the fixture has built the application, so the commands have to
    // look it up in the services when they run.
    app_->services().keyring = own;
    EXPECT_TRUE(ok("secret_set", {{"key", "provider:p1"}, {"value", "sk-own"}}).is_null());
    EXPECT_TRUE(ok("webhook_set_secret", {{"id", "w1"}, {"secret", "whsec"}}).is_null());
    EXPECT_EQ(own->secret_of("provider:p1"), "sk-own");
    // The webhook command stores under `webhook:` followed by the id, which keeps its secrets
    // apart from the `provider:` keys in the same keyring.
    EXPECT_EQ(own->secret_of("webhook:w1"), "whsec");
    EXPECT_EQ(ok("secret_exists", {{"key", "provider:p1"}}), true);
    EXPECT_TRUE(ok("secret_delete", {{"key", "provider:p1"}}).is_null());
    EXPECT_EQ(own->secret_of("provider:p1"), std::nullopt);
    EXPECT_EQ(keyring_->call_count(), 0u);

    app_->services().keyring = nullptr;
    // `call` gives the raw answer. A missing service is reported as plain text, not as an object
    // with `code` and `message`, so the `error` helper used elsewhere does not fit here.
    EXPECT_EQ(call("secret_exists", {{"key", "provider:p1"}}).value,
              "the application was built without its `keyring`, which command `secret_exists` needs");
}

TEST_F(CommandsTest, KeyringFailuresAreErrorObjectsWithoutTheSecret) {
    keyring_->fail_with(keychain::StoreError{keychain::StoreError::Kind::Failure, "daemon said no"});
    auto e = error("secret_set", {{"key", "provider:p1"}, {"value", "sk-secret-value"}});
    EXPECT_EQ(e["code"], "message");
    EXPECT_THAT(e["message"].get<std::string>(), HasSubstr("keychain write failed"));
    // Searches the whole serialized error, so the secret may not turn up in any field, not just in
    // `message`.
    EXPECT_THAT(e.dump(), ::testing::Not(HasSubstr("sk-secret-value")));
    EXPECT_EQ(error("secret_exists", {{"key", "provider:p1"}})["code"], "message");
    EXPECT_EQ(error("secret_delete", {{"key", "provider:p1"}})["code"], "message");
}

TEST_F(CommandsTest, SecretCommandsAreAnsweredInTheOrderSent) {
    std::vector<Sent> sent;
    for (int i = 0; i < 20; ++i) {
        sent.push_back(send("secret_set", {{"key", "k"}, {"value", "v" + std::to_string(i)}}));
        sent.push_back(send("secret_exists", {{"key", "k"}}));
    }
    sent.push_back(send("secret_delete", {{"key", "k"}}));
    // Kept out of `sent` because it is the one lookup that must answer false: it comes after the
    // delete.
    auto exists_after = send("secret_exists", {{"key", "k"}});
    for (auto& s : sent) s.wait();
    EXPECT_EQ(exists_after.wait().value, false);
    // `sent` holds 41 entries: sets at even indexes, lookups at odd ones and the delete at index
    // 40. The loop visits 1, 3, up to 39, and each of those lookups must have found the key
    // because a set was sent before it.
    for (std::size_t i = 1; i < sent.size() - 1; i += 2) EXPECT_EQ(sent[i].wait().value, true);
}

// ---- application and windows ----

TEST_F(CommandsTest, WindowStateBeforeAnythingIsShown) {
    auto overlay = make_overlay();
    // Hidden explicitly so that the test does not depend on how `make_overlay` leaves the window.
    // No dashboard exists at all, which must read as not visible, not as an error.
    overlay->hide();
    EXPECT_EQ(ok("window_state"), (json::Value{{"overlayVisible", false}, {"dashboardVisible", false}}));
}

TEST_F(CommandsTest, DashboardToggleTwiceFromHidden) {
    EXPECT_EQ(ok("dashboard_toggle")["dashboardVisible"], true);
    // The first toggle creates the window, so it can be looked up only now. The pointer is kept to
    // show that the later commands act on this same window.
    auto dashboard = std::dynamic_pointer_cast<shell::FakeWindow>(app_->window("dashboard"));
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(dashboard->decl().width, 1100);
    EXPECT_TRUE(dashboard->decl().content_protected);
    EXPECT_EQ(ok("dashboard_toggle")["dashboardVisible"], false);
    EXPECT_TRUE(ok("dashboard_open").is_null());
    EXPECT_TRUE(dashboard->is_visible());
    EXPECT_EQ(app_->windows().size(), 1u);  // the same window again
    EXPECT_TRUE(ok("dashboard_close").is_null());
    EXPECT_FALSE(dashboard->is_visible());
    EXPECT_TRUE(ok("dashboard_close").is_null());  // closing a hidden dashboard is no error
    EXPECT_EQ(ok("window_state")["dashboardVisible"], false);
}

TEST_F(CommandsTest, OverlayShowAndHide) {
    auto overlay = make_overlay();
    ok("overlay_hide");
    EXPECT_FALSE(overlay->is_visible());
    EXPECT_EQ(ok("window_state")["overlayVisible"], false);
    ok("overlay_show");
    EXPECT_TRUE(overlay->is_visible());
}

// A requested size and the exact window calls it must cause, in order; an empty list means the
// window is left alone.
struct ResizeCase {
    double width, height;
    std::vector<std::string> calls;
};

TEST_F(CommandsTest, OverlayResize) {
    // An overlay of 480 x 200 at (100, 50).
    const std::vector<ResizeCase> cases = {
        {480.4, 200.4, {}},                                            // within the tolerance
        {480, 20, {"set_size 480x56"}},                                // raised to the minimum height
        {480, 300, {"set_size 480x300"}},                              // height only: top edge stays
        {400, 200, {"set_position 140,50", "set_size 400x200"}},       // keeps the horizontal centre
        {580, 200, {"set_position 50,50", "set_size 580x200"}},
    };
    // In the width cases the centre is 100 + 480 / 2 = 340. A width of 400 therefore puts the left
    // edge at 340 - 200 = 140, and 580 puts it at 340 - 290 = 50, while the top stays at 50. The
    // move is expected before the resize.
    for (const auto& c : cases) {
        // Each case gets a fresh overlay at the starting size and place; otherwise the calls and
        // geometry of one case would carry over into the next.
        app_->forget_window("overlay");
        auto decl = shell::overlay_window();
        decl.width = 480;
        decl.height = 200;
        decl.x = 100;
        decl.y = 50;
        auto overlay = std::dynamic_pointer_cast<shell::FakeWindow>(must(app_->create_window(decl)));
        EXPECT_TRUE(ok("overlay_resize", {{"width", c.width}, {"height", c.height}}).is_null());
        EXPECT_EQ(overlay->calls(), c.calls) << c.width << "x" << c.height;
    }
}

// The desktop applies a resize later: a shrink still in flight, then the old height again, is a
// change to make, not a size the window already has.
TEST_F(CommandsTest, OverlayResizeBackToTheOldHeightWhileAShrinkIsInFlight) {
    auto decl = shell::overlay_window();
    decl.width = 480;
    decl.height = 297;
    auto overlay = std::dynamic_pointer_cast<shell::FakeWindow>(must(app_->create_window(decl)));
    // The window still reports a height of 297 when the second command arrives. Comparing the
    // request with that size would drop it, and the overlay would end up at 56 once the shrink
    // took effect. The comparison has to use the size last asked for.
    overlay->set_resizes_later(true);
    EXPECT_TRUE(ok("overlay_resize", {{"width", 480}, {"height", 56}}).is_null());
    EXPECT_TRUE(ok("overlay_resize", {{"width", 480}, {"height", 297}}).is_null());
    // The same height again once asked is no change.
    EXPECT_TRUE(ok("overlay_resize", {{"width", 480}, {"height", 297}}).is_null());
    overlay->apply_resize();
    // Three commands, two calls: the last one repeats a size that has already been requested.
    EXPECT_EQ(overlay->calls(), (std::vector<std::string>{"set_size 480x56", "set_size 480x297"}));
    EXPECT_EQ(overlay->size(), (std::pair<double, double>{480, 297}));
}

TEST_F(CommandsTest, OverlayResizeWithoutAnOverlayAnswersNull) {
    EXPECT_TRUE(ok("overlay_resize", {{"width", 300}, {"height", 100}}).is_null());
}

TEST_F(CommandsTest, OverlayPositionSavedWritesTheSetting) {
    EXPECT_TRUE(ok("overlay_position_saved").is_null());
    // Without an overlay there is no position to read, so the optional setting stays empty instead
    // of being filled with zeros.
    EXPECT_FALSE(store_->get().overlay_position);
    auto overlay = make_overlay();
    // The command takes no arguments and reads the position from the window. The half pixel shows
    // that the value is not rounded on its way to the settings.
    overlay->set_position(321.5, 40);
    ok("overlay_position_saved");
    ASSERT_TRUE(store_->get().overlay_position);
    EXPECT_EQ(store_->get().overlay_position->x, 321.5);
    EXPECT_EQ(store_->get().overlay_position->y, 40);
}

TEST_F(CommandsTest, AppQuitAnswersBeforeTheApplicationEnds) {
    std::shared_ptr<AnswerSink> sink;
    bool answered_at_exit = false;
    int code = -1;
    // Runs inside `dispatch`, which is why `code` can be checked straight after it. The initial -1
    // would remain if the exit never happened.
    platform_->on_exit = [&](int c) {
        code = c;
        answered_at_exit = sink && sink->answered();
    };
    shell::Request request;
    request.command = "app_quit";
    // The request is built by hand because the exit callback needs this sink while `dispatch` is
    // still running; it has to be assigned before the call.
    sink = std::make_shared<AnswerSink>();
    app_->dispatch(shell::make_invoke(std::move(request), sink), true);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(answered_at_exit);
    EXPECT_TRUE(sink->wait()->value.is_null());
}

}  // namespace
}  // namespace tolvarin::commands::testing
