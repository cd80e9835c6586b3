/*
 * Runs the crash report commands through the command layer, with a loopback HTTP peer as the
 * server that receives reports. A pending report is a file in the crash directory: crash_pending
 * reads it, crash_send posts it, and crash_dismiss drops it. The tests write that file themselves
 * and then follow it until it is sent, kept or removed.
 */
#include "crash/reports.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/peers/http_peer.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tolvarin::crash {
namespace {

namespace fs = std::filesystem;

class CrashCommandsTest : public commands::testing::CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        context_ = std::make_shared<CrashContext>(commands::testing::must(CrashContext::for_data_dir(dir_, "0.7.18")));
        // The commands and the test share this context, so a file the test writes into crash_dir
        // is the one the commands find.
        app_->services().crash = context_;
        commands::testing::must(store_->patch({{"server", {{"url", server_.url("/")}}}}));
        std::ofstream(context_->crash_dir / kNativeSeenFile) << "0";
    }
    // Stands in for a real panic by writing the report's JSON where a pending one is looked for.
    void pending_panic(const std::string& message) {
        CrashReport report{"0.7.18", "Linux Test 1", "panic", message, std::nullopt, std::nullopt, 1'700'000'000};
        std::ofstream(context_->crash_dir / kPendingPanicFile) << report.to_json().dump();
    }

    std::shared_ptr<CrashContext> context_;
    peers::HttpPeer server_;
};

TEST_F(CrashCommandsTest, NothingPendingIsNullAndSendsNothing) {
    EXPECT_EQ(ok("crash_pending"), nullptr);
    // Sending with nothing pending succeeds with null, so a caller need not check first.
    EXPECT_EQ(ok("crash_send"), nullptr);
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(CrashCommandsTest, APendingReportIsOfferedSentOnceAndGone) {
    server_.on("POST", "/api/v1/crash", peers::Reply::empty(200));
    pending_panic("boom");
    auto offered = ok("crash_pending");
    EXPECT_EQ(offered["message"], "boom");
    EXPECT_EQ(offered["kind"], "panic");
    EXPECT_EQ(ok("crash_send"), nullptr);
    ASSERT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(server_.requests()[0].target, "/api/v1/crash");  // the trailing "/" of server.url trimmed
    // What is sent equals what was offered, so the user has seen the very content that leaves the
    // machine.
    EXPECT_EQ(server_.requests()[0].json_body(), offered);
    EXPECT_EQ(ok("crash_pending"), nullptr);
}

TEST_F(CrashCommandsTest, ARefusedSendKeepsItAndDismissClearsIt) {
    server_.on("POST", "/api/v1/crash", peers::Reply::text(500, "no"));
    pending_panic("boom");
    auto refused = error("crash_send");
    EXPECT_EQ(refused["code"], "message");
    EXPECT_EQ(refused["message"], "crash report rejected: 500 Internal Server Error");
    // The 500 leaves the report in place, so it can be sent again until it is accepted or
    // dismissed.
    EXPECT_EQ(ok("crash_pending")["message"], "boom");
    EXPECT_EQ(ok("crash_dismiss"), nullptr);
    EXPECT_EQ(ok("crash_pending"), nullptr);
    // Dismissing deletes the file itself, so the report cannot come back on a later start.
    EXPECT_FALSE(fs::exists(context_->crash_dir / kPendingPanicFile));
}

}  // namespace
}  // namespace tolvarin::crash
