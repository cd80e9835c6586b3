#include "platform/process_control.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/updater/fixture.hpp"

#include <gmock/gmock.h>

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Remembers exit requests and wakes a test waiting for one.
class WaitingProcessControl final : public platform::ProcessControl {
public:
    void exit(int code) override {
        std::lock_guard lock(mutex_);
        codes_.push_back(code);
        cv_.notify_all();
    }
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
    std::shared_ptr<WaitingProcessControl> process_ = std::make_shared<WaitingProcessControl>();
};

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
    ASSERT_EQ(process_->wait_for_exit(), std::vector<int>{platform::kRestartCode});
    EXPECT_EQ(process_->restart_program(), feed_.tree() / "bin" / "tolvarin");
    EXPECT_EQ(read_file(feed_.tree() / "VERSION"), "0.7.19");
}

TEST_F(UpdateCommandsTest, FailuresAreUpdateMessages) {
    feed_.serve("0.7.19", feed_.make_release("0.7.19"), "not a signature");
    auto failed = error("update_install");
    EXPECT_THAT(failed["message"].get<std::string>(), ::testing::StartsWith("update: "));
    EXPECT_EQ(read_file(feed_.tree() / "VERSION"), "0.7.18");
}

}  // namespace
}  // namespace tolvarin::updater
