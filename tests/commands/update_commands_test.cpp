/*
 * Drives the update_check and update_install commands as a page would send them, against an HTTP
 * peer that serves the release feed and a temporary directory that stands for the installed tree.
 * A test builds a release, serves it with a signature, sends a command, then looks at the answer,
 * the tree's VERSION file, the requested exit codes or the requests the peer received. The fixture
 * puts the feed's configuration and a recording process control into the app's services, so a
 * restart leaves a stored code and the test run goes on.
 */
#include "platform/process_control.hpp"
#include "updater/update_task.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/updater/fixture.hpp"

#include <gmock/gmock.h>

#include <thread>

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Remembers exit requests and wakes a test waiting for one.
class WaitingProcessControl final : public platform::ProcessControl {
public:
    // Returns to its caller, unlike a real exit. The lock is needed because a command may ask for
    // the exit on another thread while the test waits.
    void exit(int code) override {
        std::lock_guard lock(mutex_);
        codes_.push_back(code);
        cv_.notify_all();
    }
    // The predicate is tested before sleeping, so an exit requested before this call is not
    // missed. After 30 seconds without one the list comes back empty, and the caller's comparison
    // fails instead of hanging.
    std::vector<int> wait_for_exit() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !codes_.empty(); });
        return codes_;
    }
    std::vector<int> codes() {
        std::lock_guard lock(mutex_);
        return codes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> codes_;
};

// The commands as the pages call them, against the feed peer and a temporary installed tree.
class UpdateCommandsTest : public commands::testing::CommandsTest {
protected:
    // Lets the outer fixture hold the updater fixture as a member. gtest leaves TestBody pure
    // virtual, so an empty one is needed to create the object. gtest does not run SetUp and
    // TearDown for a member, so the outer fixture must call them.
    class Feed : public testing::UpdaterFixture {
    public:
        void TestBody() override {}
        using UpdaterFixture::config;
        using UpdaterFixture::make_release;
        using UpdaterFixture::serve;
        using UpdaterFixture::sign;
        using UpdaterFixture::SetUp;
        using UpdaterFixture::TearDown;
        fs::path key() const { return key_; }
        fs::path tree() const { return tree_; }
        peers::HttpPeer& peer() { return peer_; }
    };

    void SetUp() override {
        CommandsTest::SetUp();
        feed_.SetUp();
        app_->services().updater = std::make_shared<UpdaterConfig>(feed_.config());
        app_->services().process = process_;
    }
    void TearDown() override {
        feed_.TearDown();
        CommandsTest::TearDown();
    }

    Feed feed_;
    // Shared with the app's services, so the test reads the codes from the object the command
    // writes to.
    std::shared_ptr<WaitingProcessControl> process_ = std::make_shared<WaitingProcessControl>();
};

// The feed offers 0.7.18, the version already running. Equal does not count as newer.
TEST_F(UpdateCommandsTest, NothingNewerAnswersNullAndInstallRefuses) {
    auto archive = feed_.make_release("0.7.18");
    feed_.serve("0.7.18", archive, feed_.sign(archive, feed_.key()));
    EXPECT_EQ(ok("update_check"), nullptr);
    auto refused = error("update_install");
    EXPECT_EQ(refused["message"], "no update available");
    EXPECT_EQ(refused["code"], "message");
    EXPECT_TRUE(process_->codes().empty());
}

TEST_F(UpdateCommandsTest, InstallRestartsIntoTheNewTreesProgram) {
    auto archive = feed_.make_release("0.7.19");
    feed_.serve("0.7.19", archive, feed_.sign(archive, feed_.key()), "Notes");
    EXPECT_EQ(ok("update_check").dump(), R"({"version":"0.7.19","current":"0.7.18","notes":"Notes"})");

    // The call is not answered with a result: the process restarts.
    auto sent = send("update_install");
    // The exit request also marks the point from which the new tree may be read.
    ASSERT_EQ(process_->wait_for_exit(), std::vector<int>{platform::kRestartCode});
    EXPECT_EQ(process_->restart_program(), feed_.tree() / "bin" / "tolvarin");
    EXPECT_EQ(read_file(feed_.tree() / "VERSION"), "0.7.19");
}

// A fresh start: each window checks at mount, before the background task's first check is due.
// Those checks wait for it and share its answer, so the start asks the feed once, when it is due.
TEST_F(UpdateCommandsTest, ChecksBeforeTheFirstScheduledOneWaitForIt) {
    auto archive = feed_.make_release("0.7.19");
    feed_.serve("0.7.19", archive, feed_.sign(archive, feed_.key()));
    auto board = std::make_shared<UpdateBoard>();
    // Comes before the windows ask, so their checks find a first check pending.
    board->expect_first_check();
    app_->services().update_board = board;

    std::vector<commands::testing::Sent> windows;
    for (int i = 0; i < 3; ++i) windows.push_back(send("update_check"));
    // Without this wait, the empty request list below could merely mean that the calls had not
    // started yet.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (board->waiting() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(board->waiting(), 3u);
    EXPECT_TRUE(feed_.peer().requests_to("GET", "/latest.json").empty());
    for (auto& window : windows) EXPECT_FALSE(window.sink->answered());

    // The task's first check.
    auto config = feed_.config();
    test_support::must(board->run_check([&] { return check_for_update(config, "0.7.18"); }));
    for (auto& window : windows) {
        auto answer = window.wait();
        EXPECT_EQ(answer.value.dump(), R"({"version":"0.7.19","current":"0.7.18","notes":null})");
    }
    EXPECT_EQ(feed_.peer().requests_to("GET", "/latest.json").size(), 1u);

    // Later checks (Settings' button) ask the feed themselves.
    EXPECT_EQ(ok("update_check")["version"], "0.7.19");
    EXPECT_EQ(feed_.peer().requests_to("GET", "/latest.json").size(), 2u);
}

TEST_F(UpdateCommandsTest, FailuresAreUpdateMessages) {
    feed_.serve("0.7.19", feed_.make_release("0.7.19"), "not a signature");
    auto failed = error("update_install");
    EXPECT_THAT(failed["message"].get<std::string>(), ::testing::StartsWith("update: "));
    EXPECT_EQ(read_file(feed_.tree() / "VERSION"), "0.7.18");
}

}  // namespace
}  // namespace tolvarin::updater
