// The dictation page's commands and dashboard printing through the dispatcher.
#include "dictation/mouse_hook.hpp"
#include "platform/permissions.hpp"
#include "tests/commands/fixture.hpp"

#include <gtest/gtest.h>

namespace tolvarin::commands {
namespace {

using testing::CommandsTest;
using test_support::must;

// Runs commands by name through the fixture's ok, refusal and error helpers and compares the JSON
// they answer. History rows are written straight into the database, while permissions and the
// mouse hook are fakes that the tests keep hold of, so a test can change what the platform answers
// between two commands and then count the calls that reached it.
class DictationCommandsTest : public CommandsTest {
protected:
    void SetUp() override {
        // The base set-up comes first because the lines below already use app_, store_ and
        // runtime_.
        CommandsTest::SetUp();
        app_->services().permissions = permissions_;
        // The trigger gets the same hook_ object the test holds, so setting its refusal later
        // affects the commands.
        trigger_ = std::make_shared<dictation::MouseTrigger>(hook_, store_, *runtime_, nullptr);
        app_->services().mouse_trigger = trigger_;
    }
    // The id is pasted into the SQL text, so it must not contain a single quote. It also shapes
    // the texts: "a" gives "raw a" and "text a".
    void add(const std::string& id, std::int64_t created_at) {
        exec("INSERT INTO dictations (id, raw, formatted, style, duration_ms, created_at) VALUES ('" + id +
             "', 'raw " + id + "', 'text " + id + "', 'clean', 1500, " + std::to_string(created_at) + ")");
    }
    // Keeps the order of the list, which is what the history checks compare.
    std::vector<std::string> ids(const json::Value& list) {
        std::vector<std::string> out;
        for (const auto& entry : list) out.push_back(entry["id"].get<std::string>());
        return out;
    }

    std::shared_ptr<platform::FakePermissions> permissions_ = std::make_shared<platform::FakePermissions>();
    std::shared_ptr<platform::FakeMiddleButtonHook> hook_ = std::make_shared<platform::FakeMiddleButtonHook>();
    std::shared_ptr<dictation::MouseTrigger> trigger_;
};

TEST_F(DictationCommandsTest, HistoryIsNewestFirstWithItsLimits) {
    add("a", 1000);
    add("b", 3000);
    add("c", 2000);
    add("d", 3000);  // same time as b, inserted later: listed first
    const std::vector<std::string> all{"d", "b", "c", "a"};
    EXPECT_EQ(ids(ok("dictation_history")), all);
    // A null limit means the same as none, and so does -1 below, while 0 gives an empty list, not
    // the full one.
    EXPECT_EQ(ids(ok("dictation_history", {{"limit", nullptr}})), all);
    EXPECT_EQ(ids(ok("dictation_history", {{"limit", 100}})), all);
    // The limit cuts after sorting: the two rows at 3000 remain, d before b, and c at 2000 drops
    // out.
    EXPECT_EQ(ids(ok("dictation_history", {{"limit", 2}})), (std::vector<std::string>{"d", "b"}));
    EXPECT_EQ(ok("dictation_history", {{"limit", 0}}), json::Value::array());
    EXPECT_EQ(ids(ok("dictation_history", {{"limit", -1}})), all);
    // Comparing compact text fixes the key names and their order as well as the values.
    EXPECT_EQ(json::compact(ok("dictation_history", {{"limit", 1}})[0]),
              R"({"id":"d","raw":"raw d","formatted":"text d","style":"clean","durationMs":1500,"createdAt":3000})");
    // A limit of the wrong type is refused; 1.5 is not rounded to a whole number.
    EXPECT_FALSE(refusal("dictation_history", {{"limit", "ten"}}).empty());
    EXPECT_FALSE(refusal("dictation_history", {{"limit", 1.5}}).empty());
}

TEST_F(DictationCommandsTest, DeleteAndClear) {
    add("a", 1);
    add("b", 2);
    // Deleting an unknown id succeeds with null, just like a real delete, so a repeated delete
    // does no harm. A missing or non-text id is refused below.
    EXPECT_EQ(ok("dictation_delete", {{"id", "nope"}}), nullptr);
    EXPECT_EQ(ok("dictation_delete", {{"id", "a"}}), nullptr);
    EXPECT_EQ(ids(ok("dictation_history")), std::vector<std::string>{"b"});
    EXPECT_FALSE(refusal("dictation_delete").empty());
    EXPECT_FALSE(refusal("dictation_delete", {{"id", 7}}).empty());
    // Row b is still there, so clear has something to remove.
    EXPECT_EQ(ok("dictation_clear"), nullptr);
    EXPECT_EQ(scalar("SELECT count(*) FROM dictations"), 0);
}

TEST_F(DictationCommandsTest, StatusAndSetupReportReadinessWithoutFailing) {
    EXPECT_EQ(json::compact(ok("dictation_status")), R"({"accessibility":false,"mouseHook":false,"enabled":false})");
    // Setup while dictation is off does not make the pill's window; switched on, it does.
    EXPECT_EQ(json::compact(ok("dictation_setup")), R"({"accessibility":false,"mouseHook":false,"enabled":false})");
    EXPECT_EQ(app_->window(windows::kDictationLabel), nullptr);
    must(store_->patch({{"dictation", {{"enabled", true}, {"trigger", "middleMouse"}}}}));

    // A refused hook is only logged; the readiness still comes back.
    hook_->refusal = "The X server refused the mouse hook: another program holds the middle button.";
    EXPECT_EQ(json::compact(ok("dictation_setup")), R"({"accessibility":false,"mouseHook":false,"enabled":true})");
    // Round brackets build two equal elements. Each of the two setups so far asked once, and the
    // status call before them asked for nothing.
    EXPECT_EQ(permissions_->requests(), std::vector<platform::Permission>(2, platform::Permission::Accessibility));
    auto pill = app_->window(windows::kDictationLabel);
    ASSERT_NE(pill, nullptr);
    // The cast to the fake window gives access to the declaration it was created from.
    EXPECT_EQ(std::dynamic_pointer_cast<shell::FakeWindow>(pill)->decl().url, "pill.html");

    // Both obstacles go away together, the hook's refusal and the missing permission, so the next
    // setup can report true for each.
    hook_->refusal.clear();
    permissions_->set(platform::Permission::Accessibility, platform::PermissionState::Granted);
    EXPECT_EQ(json::compact(ok("dictation_setup")), R"({"accessibility":true,"mouseHook":true,"enabled":true})");
    EXPECT_EQ(permissions_->requests().size(), 2u);  // trusted: no further prompt

    // Once installed it stays reported, whatever the settings say; status changes nothing.
    must(store_->patch({{"dictation", {{"enabled", false}}}}));
    EXPECT_EQ(json::compact(ok("dictation_status")), R"({"accessibility":true,"mouseHook":true,"enabled":false})");
    EXPECT_EQ(json::compact(ok("dictation_status")), R"({"accessibility":true,"mouseHook":true,"enabled":false})");
    // Three setups and three status calls add up to one install: the setup while disabled and the
    // refused one do not count, and status never installs.
    EXPECT_EQ(hook_->installs(), 1);
    EXPECT_EQ(ok("dictation_open_privacy"), nullptr);
}

TEST_F(DictationCommandsTest, DashboardPrint) {
    // Without a dashboard window the command fails with a structured error. Once the window
    // exists, the same call answers null.
    auto missing = error("dashboard_print");
    EXPECT_EQ(missing["code"], "message");
    EXPECT_EQ(missing["message"], "dashboard is not open");
    must(app_->create_window(windows::dashboard_window()));
    EXPECT_EQ(ok("dashboard_print"), nullptr);
}

}  // namespace
}  // namespace tolvarin::commands
