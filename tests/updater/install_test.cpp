#include "tests/updater/fixture.hpp"
#include "updater/install.hpp"

#include <gmock/gmock.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::read_file;
using testing::sh;
using testing::write_file;
using testing::UpdaterFixture;
using test_support::must;
using testing::error_of;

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
    EXPECT_FALSE(is_package_managed(config()));
    EXPECT_FALSE(must(check_for_update(config(), "0.7.18"))->package_managed);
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
    // The download in progress is not a leftover.
    EXPECT_EQ(remove_update_leftovers(config()), 0u);
    ASSERT_EQ(leftovers().size(), 1u);
    EXPECT_TRUE(leftovers()[0].starts_with(".tolvarin-update-"));
    cancel.cancel();
    installing.join();
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->ok());
    EXPECT_TRUE(first->error().is_cancelled());
    EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.18");
    EXPECT_TRUE(leftovers().empty());
}

// An older signed release offered as a newer one, and every other way the signed version, the
// offered version, the archive's VERSION and the running version can disagree: refused before
// anything is unpacked, and when the signature gives it away, before the archive is fetched.
TEST_F(FeedTest, TheSignatureAndTheArchiveMustBeTheOfferedNewerRelease) {
    auto old_release = make_release("0.7.10");
    auto wrong_marker = make_release("0.7.10", 1);  // VERSION 0.7.10, signed as 0.7.99 by mistake
    struct Case {
        const char* label;
        fs::path archive;
        std::string comment;
        bool fetched;
        std::string error;
    };
    const Case cases[] = {
        {"a genuine 0.7.10 offered as 0.7.99", old_release, expected_trusted_comment("0.7.10"), false,
         "update: the signature is for another release (\"tolvarin 0.7.10 " + platform_key() + "\", expected \"" +
             expected_trusted_comment("0.7.99") + "\")"},
        {"a comment without the platform", old_release, "tolvarin 0.7.99", false, "update: the signature is for another release"},
        {"a comment for another platform", old_release, "tolvarin 0.7.99 linux-sparc64", false,
         "update: the signature is for another release"},
        {"minisign's own comment", old_release, "timestamp:1700000000\tfile:tolvarin.tar.gz", false,
         "update: the signature is for another release"},
        {"a VERSION that is not the offered one", wrong_marker, expected_trusted_comment("0.7.99"), true,
         "update: the archive holds version 0.7.10, not the offered 0.7.99"},
    };
    for (const auto& c : cases) {
        serve("0.7.99", c.archive, sign(c.archive, key_, false, c.comment));
        peer_.clear_log();
        EXPECT_THAT(error_of(install_update(config(), "0.7.18")), ::testing::StartsWith(c.error)) << c.label;
        EXPECT_EQ(peer_.requests_to("GET", "/tolvarin.tar.gz").size(), c.fetched ? 1u : 0u) << c.label;
        EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.18") << c.label;
        EXPECT_TRUE(leftovers().empty()) << c.label;
    }

    // An offer that is not newer than what runs is refused even when everything else agrees.
    auto same = make_release("0.7.18");
    serve("0.7.18", same, sign(same, key_, false, expected_trusted_comment("0.7.18")));
    peer_.clear_log();
    Offer stale;
    stale.info = UpdateInfo{"0.7.18", "0.7.18", std::nullopt};
    stale.entry = FeedEntry{"0.7.18", std::nullopt, peer_.url("/tolvarin.tar.gz"), sign(same, key_, false, expected_trusted_comment("0.7.18"))};
    EXPECT_EQ(error_of(download_and_install(config(), stale)), "update: 0.7.18 is not newer than the running 0.7.18");
    EXPECT_TRUE(peer_.requests_to("GET", "/tolvarin.tar.gz").empty());
}

// Only our own names beside our own tree: downloads, staging folders and the swap's old tree
// (mkstemp's and mkdtemp's six-character suffix), never a look-alike, and a link of our name goes
// without what it points at.
TEST_F(FeedTest, LeftoversOfAnInterruptedUpdateAreRemovedAndNothingElse) {
    auto beside = tree_.parent_path();
    auto plant = [&] {
        write_file(beside / ".tolvarin-update-Ab3xYz", std::string(4096, 'x'));
        write_file(beside / ".tolvarin-staging-Q1w2E3" / "bin" / "tolvarin", "half", true);
        write_file(beside / ".tolvarin-old-zzZZ09" / "VERSION", "0.7.17");
        write_file(root_ / "elsewhere" / "precious.txt", "keep");
        fs::create_directory_symlink(root_ / "elsewhere", beside / ".tolvarin-staging-LnK123");
        write_file(beside / ".tolvarin-update-notes", "not ours");
        write_file(beside / ".tolvarin-update-Ab3xYz7", "not ours");
        write_file(beside / ".tolvarin-staging-Ab.3xY", "not ours");
        write_file(beside / "other-app" / "VERSION", "1.0");
        write_file(root_ / ".tolvarin-update-Ab3xYz", "outside");  // not beside the tree
    };
    const std::vector<std::string> kept = {".tolvarin-staging-Ab.3xY", ".tolvarin-update-Ab3xYz7", ".tolvarin-update-notes",
                                           "other-app"};
    auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };

    plant();
    EXPECT_EQ(remove_update_leftovers(config()), 4u);
    EXPECT_EQ(sorted(leftovers()), kept);
    EXPECT_EQ(read_file(root_ / "elsewhere" / "precious.txt"), "keep");
    EXPECT_TRUE(fs::exists(root_ / ".tolvarin-update-Ab3xYz"));
    EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.18");

    // Not an installed tree (a build folder): nothing beside it is touched.
    fs::remove_all(root_ / "elsewhere");
    plant();
    auto build = config();
    build.tree = root_ / "app" / "build";
    fs::create_directories(*build.tree);
    EXPECT_EQ(remove_update_leftovers(build), 0u);
    EXPECT_TRUE(fs::exists(beside / ".tolvarin-update-Ab3xYz"));

    // A new download clears them first.
    auto archive = make_release("0.7.19");
    serve("0.7.19", archive, sign(archive, key_));
    must(install_update(config(), "0.7.18"));
    EXPECT_EQ(sorted(leftovers()), sorted({".tolvarin-staging-Ab.3xY", ".tolvarin-update-Ab3xYz7", ".tolvarin-update-notes",
                                           "build", "other-app"}));
    EXPECT_EQ(read_file(root_ / "elsewhere" / "precious.txt"), "keep");
    EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.19");
}

// A feed is a few hundred bytes: one above the cap is refused whether it says its length or not,
// and the chunked one is not read to its end.
TEST_F(FeedTest, AnOversizedFeedIsRefused) {
    const std::string padding(700 * 1024, ' ');
    std::string feed = R"({"version": "0.7.19", "platforms": {}, "pad": ")" + padding + padding + "\"}";
    peer_.on("GET", "/latest.json", peers::Reply::text(200, feed, "application/json"));
    EXPECT_EQ(error_of(check_for_update(config(), "0.7.18")), "update: the update feed is larger than 1024 KiB");

    auto gate = std::make_shared<peers::Gate>();  // never opened: the rest is never sent
    peer_.on("GET", "/latest.json",
             peers::Reply::chunked_body(200, {peers::Chunk{"{\"pad\": \"" + padding}, peers::Chunk{padding},
                                              peers::Chunk{"\"}", gate}},
                                        "application/json"));
    EXPECT_EQ(error_of(check_for_update(config(), "0.7.18")), "update: the update feed is larger than 1024 KiB");

    // Just under the cap is a feed like any other.
    peer_.on("GET", "/latest.json",
             peers::Reply::json(200, {{"version", "0.7.19"}, {"platforms", json::Value::object()}, {"pad", padding}}));
    EXPECT_FALSE(must(check_for_update(config(), "0.7.18")));
}

// The disk must hold the archive (its announced length) and then what it unpacks to, with room to spare.
TEST_F(FeedTest, NotEnoughFreeSpaceRefusesBeforeWriting) {
    auto archive = make_release("0.7.19", 8 << 20);  // packs to a few KiB, unpacks to 8 MiB
    serve("0.7.19", archive, sign(archive, key_));
    const auto archive_size = fs::file_size(archive);
    struct Case {
        const char* label;
        std::uint64_t free;
        const char* error;
    };
    const Case cases[] = {
        {"no room for the download", kFreeSpaceReserve + archive_size - 1, "update: not enough free space for the download"},
        {"no room to unpack", kFreeSpaceReserve + (4 << 20), "update: not enough free space for unpacking the update"},
    };
    for (const auto& c : cases) {
        auto limited = config();
        std::vector<fs::path> asked;
        limited.free_space = [&](const fs::path& dir) -> Result<DiskRoom> {
            asked.push_back(dir);
            return DiskRoom(c.free);
        };
        EXPECT_THAT(error_of(install_update(limited, "0.7.18")), ::testing::StartsWith(c.error)) << c.label;
        EXPECT_EQ(asked.at(0), tree_.parent_path()) << c.label;
        EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.18") << c.label;
        EXPECT_TRUE(leftovers().empty()) << c.label;
    }
    auto roomy = config();
    roomy.free_space = [](const fs::path&) -> Result<DiskRoom> { return DiskRoom(kFreeSpaceReserve + (9 << 20)); };
    must(install_update(roomy, "0.7.18"));
    EXPECT_EQ(fs::file_size(tree_ / "share" / "data.bin"), 8u << 20);
}

// A tree dpkg's database lists, as the .deb installs one: the check still tells of the newer
// version, flagged so the windows say where it comes from; installing fetches nothing, whoever
// runs it and whether or not the tree is writable (root can write /opt). The database is a real
// one dpkg-query reads: the status file and the package's file list.
class PackageManagedTest : public UpdaterFixture {
protected:
    void SetUp() override {
        UpdaterFixture::SetUp();
        admin_ = root_ / "dpkg";
        write_file(admin_ / "status",
                   "Package: tolvarin\nStatus: install ok installed\nPriority: optional\nSection: misc\n"
                   "Maintainer: Test <test@example.invalid>\nArchitecture: all\nVersion: 0.7.18\n"
                   "Description: the test's package\n\n");
        fs::create_directories(admin_ / "updates");
        std::string list = "/.\n";
        for (fs::path part = fs::weakly_canonical(tree_ / "bin" / "tolvarin"); part != part.root_path(); part = part.parent_path()) {
            list.insert(3, part.string() + "\n");
        }
        write_file(admin_ / "info" / "tolvarin.list", list);
    }
    UpdaterConfig managed() {
        auto c = config();
        c.dpkg_admin_dir = admin_;
        return c;
    }
    fs::path admin_;
};

TEST_F(PackageManagedTest, TellsOfTheUpdateButLeavesItToThePackageManager) {
    auto archive = make_release("0.7.19");
    serve("0.7.19", archive, sign(archive, key_));
    ASSERT_EQ(::access(tree_.c_str(), W_OK), 0) << "the tree is writable, as /opt is for root";
    EXPECT_TRUE(is_package_managed(managed()));
    auto info = must(check_for_update(managed(), "0.7.18"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->to_json().dump(), R"({"version":"0.7.19","current":"0.7.18","notes":null,"packageManaged":true})");

    EXPECT_EQ(error_of(install_update(managed(), "0.7.18")), "Updates for this copy come from your package manager.");
    // Even handed the offer outright, nothing is fetched or replaced.
    auto offer = must(find_update(config(), "0.7.18"));
    ASSERT_TRUE(offer);
    EXPECT_EQ(error_of(download_and_install(managed(), *offer)), "update: Updates for this copy come from your package manager.");
    EXPECT_TRUE(peer_.requests_to("GET", "/tolvarin.tar.gz").empty());
    EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.18");
    write_file(tree_.parent_path() / (std::string(kStagingPrefix) + "abc123") / "x", "dpkg's neighbour");
    EXPECT_EQ(remove_update_leftovers(managed()), 0u);

    // Nothing newer: still nothing to install.
    EXPECT_EQ(error_of(install_update(managed(), "0.7.19")), "no update available");
    // The same tree unknown to dpkg is this user's to update; a build folder is no package's.
    EXPECT_FALSE(is_package_managed(config()));
    auto build = managed();
    build.tree = root_ / "build";
    fs::create_directories(*build.tree);
    EXPECT_FALSE(is_package_managed(build));
}

}  // namespace
}  // namespace tolvarin::updater
