// Free space as a real small file system counts it: a tmpfs of a given size and inode count holds
// the installed tree, and updates are refused before they can fill it. Needs the right to mount
// (the test suites run as root); skipped otherwise.

#include "tests/updater/fixture.hpp"
#include "updater/install.hpp"

#include <gmock/gmock.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using test_support::must;
using testing::error_of;
using testing::read_file;
using testing::UpdaterFixture;
using testing::write_file;

class SmallDiskTest : public UpdaterFixture {
protected:
    void TearDown() override {
        unmount();
        UpdaterFixture::TearDown();
    }

    // The tree's folder becomes a fresh tmpfs with the tree in it; false when mounting is refused.
    bool mount_small(const std::string& options) {
        unmount();
        auto dir = tree_.parent_path();
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            refusal_ = std::strerror(errno);
            return false;
        }
        mounted_ = true;
        write_file(tree_ / "bin" / "tolvarin", "#!/bin/sh\necho old\n", true);
        write_file(tree_ / "VERSION", "0.7.18");
        return true;
    }
    void unmount() {
        if (mounted_) ::umount2(tree_.parent_path().c_str(), MNT_DETACH);
        mounted_ = false;
    }
    std::uint64_t free_bytes() {
        struct statvfs info {};
        ::statvfs(tree_.parent_path().c_str(), &info);
        return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    }

    // A signed release of 0.7.19 with `files` one-byte files.
    fs::path many_files(int files) {
        auto archive = make_python_archive("many-" + std::to_string(files) + ".tar.gz",
                                           "for i in range(" + std::to_string(files) +
                                               "):\n    add('share/f%06d' % i, data=b'x', mode=0o644)\n");
        serve("0.7.19", archive, sign(archive, key_));
        return archive;
    }

    bool mounted_ = false;
    std::string refusal_;
};

// Each small file takes a whole block and an inode, whatever the few bytes it declares.
TEST_F(SmallDiskTest, ArchivesAreCountedInBlocksAndInodes) {
    struct Case {
        const char* label;
        const char* mount;
        int files;
        const char* error;  // null: installs
    };
    const Case cases[] = {
        // 40,000 blocks of 4 KiB are 156 MiB: far past what 160 MiB less the reserve leaves.
        {"40,000 one-byte files on 160 MiB", "size=160m", 40000, "update: not enough free space for unpacking the update"},
        {"2,000 files, 1,500 inodes", "size=160m,nr_inodes=1500", 2000, "update: not enough free inodes for unpacking the update"},
        {"1,000 files, 1,500 inodes", "size=160m,nr_inodes=1500", 1000, nullptr},
    };
    for (const auto& c : cases) {
        if (!mount_small(c.mount)) GTEST_SKIP() << "cannot mount a tmpfs: " << refusal_;
        many_files(c.files);
        auto installed = install_update(config(), "0.7.18");
        if (c.error) {
            EXPECT_THAT(error_of(installed), StartsWith(c.error)) << c.label;
            EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.18") << c.label;
        } else {
            EXPECT_TRUE(installed.ok()) << c.label << ": " << error_of(installed);
            EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.19") << c.label;
            EXPECT_TRUE(fs::exists(tree_ / "share" / "f000999")) << c.label;
        }
        EXPECT_TRUE(leftovers().empty()) << c.label << ": " << ::testing::PrintToString(leftovers());
    }
}

// A download that states no length stops when the disk is down to the reserve, never at a full disk.
TEST_F(SmallDiskTest, ADownloadOfNoStatedLengthStopsAtTheReserve) {
    if (!mount_small("size=100m")) GTEST_SKIP() << "cannot mount a tmpfs: " << refusal_;
    auto archive = make_release("0.7.19");
    serve("0.7.19", archive, sign(archive, key_));
    auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
    peer_.on("GET", "/tolvarin.tar.gz",
             peers::Reply::generated(200, "application/gzip", std::string(4096, 'z'), 80ull << 20, true, 64 * 1024, written));
    const auto before = free_bytes();

    auto installed = install_update(config(), "0.7.18");
    EXPECT_THAT(error_of(installed), StartsWith("update: not enough free space for the download"));
    EXPECT_LT(written->load(), 80ull << 20) << "the whole body was taken";
    EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.18");
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    EXPECT_EQ(free_bytes(), before);
}

}  // namespace
}  // namespace tolvarin::updater
