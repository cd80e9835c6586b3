#pragma once
// A real small file system for the failures only a disk makes: a tmpfs mounted over a fresh folder,
// filled to the last byte, or made read-only and writable again. Needs the right to mount (the
// suites run as root); `mounted()` is false otherwise and the caller skips.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tolvarin::test_support {

class SmallDisk {
public:
    // `options` as mount(8) takes them for tmpfs, e.g. "size=1m".
    SmallDisk(std::filesystem::path dir, const std::string& options = "size=1m") : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) refusal_ = std::strerror(errno);
        else mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& refusal() const { return refusal_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Takes every free byte with one file; the next write anywhere on the disk gets ENOSPC.
    void fill() {
        std::ofstream out(dir_ / "filler", std::ios::binary | std::ios::app);
        const std::vector<char> block(4096, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
        // The last partial block: byte by byte.
        out.clear();
        while (out.put('f') && out.flush()) {
        }
    }
    // Gives the filled bytes back.
    void free() {
        std::error_code ec;
        std::filesystem::remove(dir_ / "filler", ec);
    }
    // Read-only as a whole file system (root writes through permissions, not through this).
    bool read_only(bool on) {
        const unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
        return ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, nullptr) == 0;
    }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string refusal_;
};

}  // namespace tolvarin::test_support
