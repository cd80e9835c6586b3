#include "tests/updater/fixture.hpp"
#include "updater/install.hpp"

#include <gmock/gmock.h>

#include <thread>

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::read_file;
using testing::sh;
using testing::UpdaterFixture;
using test_support::must;

std::string error_of(const auto& result) { return result.ok() ? "(ok)" : result.error().display(); }

class FeedTest : public UpdaterFixture {};

TEST_F(FeedTest, ANewerReleaseIsOfferedWithItsNotes) {
    auto archive = make_release("0.7.19");
    serve("0.7.19", archive, sign(archive, key_), "Faster answers.");
    auto info = must(check_for_update(config(), "0.7.18"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->to_json().dump(), R"({"version":"0.7.19","current":"0.7.18","notes":"Faster answers."})");
    ASSERT_EQ(peer_.request_count(), 1u);
    EXPECT_FALSE(peer_.requests()[0].header("User-Agent"));
}

TEST_F(FeedTest, TheSameOrAnOlderVersionOrAnotherPlatformIsNothing) {
    auto archive = make_release("0.7.18");
    serve("0.7.18", archive, sign(archive, key_));
    EXPECT_FALSE(must(check_for_update(config(), "0.7.18")));
    EXPECT_FALSE(must(check_for_update(config(), "0.7.19")));
    peer_.on("GET", "/latest.json",
             peers::Reply::json(200, {{"version", "9.0.0"}, {"platforms", {{"windows-x86_64", {{"url", "https://x"}, {"signature", "s"}}}}}}));
    EXPECT_FALSE(must(check_for_update(config(), "0.7.18")));
}

TEST_F(FeedTest, BrokenFeedsAreUpdateErrors) {
    struct Case {
        const char* label;
        peers::Reply reply;
        const char* error;
    };
    const Case cases[] = {
        {"not json", peers::Reply::text(200, "<html>"), "update: the update feed is not JSON"},
        {"no version", peers::Reply::json(200, {{"platforms", json::Value::object()}}), "update: the update feed has no valid version"},
        {"bad version", peers::Reply::json(200, {{"version", "latest"}, {"platforms", json::Value::object()}}),
         "update: the update feed has no valid version"},
        {"no platforms", peers::Reply::json(200, {{"version", "1.0.0"}}), "update: the update feed lists no platforms"},
        {"entry without signature",
         peers::Reply::json(200, {{"version", "1.0.0"}, {"platforms", {{platform_key(), {{"url", "https://x"}}}}}}),
         "lacks its url or signature"},
        {"not found", peers::Reply::text(404, "no"), "update: the update feed answered 404 Not Found"},
    };
    for (const auto& c : cases) {
        peer_.on("GET", "/latest.json", c.reply);
        EXPECT_THAT(error_of(check_for_update(config(), "0.7.18")), HasSubstr(c.error)) << c.label;
    }
    UpdaterConfig none;
    EXPECT_EQ(error_of(check_for_update(none, "0.7.18")), "update: no update feed is configured");
    // A feed whose certificate is not the trusted one is refused.
    auto untrusted = config();
    untrusted.ca_file.reset();
    EXPECT_THAT(error_of(check_for_update(untrusted, "0.7.18")), HasSubstr("update: "));
}

TEST_F(FeedTest, InstallingReplacesTheTree) {
    auto archive = make_release("0.7.19");
    serve("0.7.19", archive, sign(archive, key_));
    auto program = must(install_update(config(), "0.7.18"));
    EXPECT_EQ(program, tree_ / "bin" / "tolvarin");
    EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.19");
    EXPECT_EQ(read_file(tree_ / "bin" / "tolvarin"), "#!/bin/sh\necho 0.7.19\n");
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
    EXPECT_FALSE(fs::exists(tree_ / "share" / "old.txt"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(peer_.requests_to("GET", "/tolvarin.tar.gz").at(0).header("User-Agent"));
    // Now nothing newer is offered.
    EXPECT_EQ(error_of(install_update(config(), "0.7.19")), "no update available");
}

TEST_F(FeedTest, FailedInstallationsLeaveTheTreeUntouched) {
    auto release = make_release("0.7.19");
    auto other_key = make_key("other");
    auto unsafe = make_python_archive("unsafe.tar.gz", "add('../evil')\n");
    struct Case {
        const char* label;
        fs::path archive;
        std::string signature;
        std::optional<int> status;
        const char* error;
    };
    const Case cases[] = {
        {"archive 404", release, sign(release, key_), 404, "update: Download request failed with status: 404 Not Found"},
        {"another key", release, sign(release, other_key), std::nullopt, "update: the archive was signed with another key"},
        {"signature of another file", release, sign(unsafe, key_), std::nullopt, "update: the archive's signature does not match"},
        {"unsafe entry", unsafe, sign(unsafe, key_), std::nullopt, "update: the archive holds an unsafe path: ../evil"},
    };
    for (const auto& c : cases) {
        serve("0.7.19", c.archive, c.signature);
        if (c.status) peer_.on("GET", "/tolvarin.tar.gz", peers::Reply::text(*c.status, "gone"));
        EXPECT_THAT(error_of(install_update(config(), "0.7.18")), ::testing::StartsWith(c.error)) << c.label;
        EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.18") << c.label;
        EXPECT_EQ(read_file(tree_ / "share" / "old.txt"), "old") << c.label;
        EXPECT_TRUE(leftovers().empty()) << c.label;
    }
    EXPECT_FALSE(fs::exists(tree_.parent_path().parent_path() / "evil"));

    // Not an installed release: refused before anything is fetched.
    auto build = config();
    build.tree = root_ / "build";
    fs::create_directories(*build.tree);
    serve("0.7.19", release, sign(release, key_));
    peer_.clear_log();
    EXPECT_THAT(error_of(install_update(build, "0.7.18")), HasSubstr("update: Tolvarin is not running from an installed release"));
    EXPECT_TRUE(peer_.requests_to("GET", "/tolvarin.tar.gz").empty());
}

TEST_F(FeedTest, AStalledDownloadIsCancelledAndOneInstallationRunsAtATime) {
    auto archive = make_release("0.7.19");
    serve("0.7.19", archive, sign(archive, key_));
    auto bytes = read_file(archive);
    // A few bytes, then nothing: the client waits for the rest.
    auto stalled = peers::Reply::chunked_body(200, {peers::Chunk{bytes.substr(0, 10)}}, "application/gzip");
    stalled.stall = true;
    peer_.on("GET", "/tolvarin.tar.gz", stalled);

    runtime::CancelToken cancel;
    std::optional<Result<fs::path>> first;
    std::thread installing([&] { first = install_update(config(), "0.7.18", &cancel); });
    ASSERT_TRUE(peer_.wait_for_requests(2));  // the feed, then the archive
    EXPECT_EQ(error_of(install_update(config(), "0.7.18")), "update: an update is already being installed");
    cancel.cancel();
    installing.join();
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->ok());
    EXPECT_TRUE(first->error().is_cancelled());
    EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.18");
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace tolvarin::updater
