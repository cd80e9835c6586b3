#pragma once
// Installing a release archive over the installed tree.
//
// A release archive lays the tree out at its root: "bin/tolvarin", the version marker "VERSION"
// and whatever else the release carries. The installed tree is the folder that holds
// bin/tolvarin and VERSION; a program run from elsewhere (a build folder) cannot be updated, and
// a tree the user cannot write (a package-managed copy) is updated by its package manager.

#include "core/error.hpp"
#include "runtime/cancel.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tolvarin::updater {

inline constexpr const char* kVersionMarker = "VERSION";
inline constexpr const char* kProgramPath = "bin/tolvarin";
inline constexpr std::uint64_t kMaxUnpackBytes = 2ull << 30;
// Left free on the disk after a download or an unpack, so an update never fills it.
inline constexpr std::uint64_t kFreeSpaceReserve = 64ull << 20;

// Names of our own temporary entries beside the tree (mkstemp / mkdtemp suffixes follow).
inline constexpr const char* kDownloadPrefix = ".tolvarin-update-";
inline constexpr const char* kStagingPrefix = ".tolvarin-staging-";

// The installed tree around `program` (normally /proc/self/exe): its folder must be "bin" inside a
// writable tree with the version marker.
Result<std::filesystem::path> installed_tree(const std::filesystem::path& program);
// A tree given outright (tests, the bridge): it must hold the marker and sit in a writable folder.
Status check_tree(const std::filesystem::path& tree);
// Whether dpkg's database lists the tree's program as a package's file (dpkg-query -S, with
// `admin_dir` as its database when given). No dpkg, or no answer within a few seconds: not owned.
// The time-out runs on `timers`.
bool owned_by_package_manager(const std::filesystem::path& tree, runtime::TimerService& timers,
                              const std::optional<std::filesystem::path>& admin_dir = std::nullopt);

// What the file system holding a folder still takes from this user.
struct DiskRoom {
    std::uint64_t free_bytes = 0;
    std::uint64_t block_size = 4096;
    std::optional<std::uint64_t> free_inodes;  // none: the file system does not count them

    DiskRoom() = default;
    DiskRoom(std::uint64_t bytes) : free_bytes(bytes) {}  // NOLINT: a plain byte figure reads as one
};
using FreeSpace = std::function<Result<DiskRoom>(const std::filesystem::path&)>;
Result<DiskRoom> free_space_of(const std::filesystem::path& dir);
// What `free_space` says of `dir` when given, else the file system's own figure.
Result<DiskRoom> room_in(const FreeSpace& free_space, const std::filesystem::path& dir);
// Refuses when writing `bytes` in `entries` new files and folders into `dir` (which has `room`)
// would leave less than the reserve free, or use more inodes than are left.
Status check_room(const DiskRoom& room, const std::filesystem::path& dir, std::uint64_t bytes, const char* what,
                  std::uint64_t entries = 0);
// The same, with the room asked for now.
Status check_free_space(const FreeSpace& free_space, const std::filesystem::path& dir, std::uint64_t bytes,
                        const char* what, std::uint64_t entries = 0);

// What one reading pass over an archive learns without writing anything: every entry is checked
// as the unpack checks it, the sizes the entries declare are summed against `max_bytes`, and the
// version marker's text is read (trimmed). On disk every entry takes whole blocks of `block_size`,
// at least one, however few bytes it declares.
struct ArchiveSurvey {
    std::string version;
    std::uint64_t declared_bytes = 0;
    std::uint64_t disk_bytes = 0;
    std::uint64_t entries = 0;
};
Result<ArchiveSurvey> survey_archive(const std::filesystem::path& archive, std::uint64_t max_bytes = kMaxUnpackBytes,
                                     std::uint64_t block_size = 4096);

// Unpacks a .tar.gz into `staging` (which must exist and be empty): regular files and folders
// only, no absolute or ".." paths, no sparse entries, executable bits kept. Each entry's declared
// size is counted against `max_bytes` before it is written. Any other entry refuses the archive.
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& staging,
                      std::uint64_t max_bytes = kMaxUnpackBytes);

// The steps of a swap, in order; a kill between any two leaves either tree complete at `tree`, or
// (the two-rename way only) no tree there and the complete old one beside it under the "-old-" name.
enum class SwapStep {
    Exchanged,      // one step: the new tree is in place, the old one under the staging name
    OldMovedAside,  // two renames: the old tree under the "-old-" name, nothing in place
    NewInPlace,     // two renames: the new tree in place
    OldRemoved,
};
using SwapStepHook = std::function<void(SwapStep)>;
// TwoRenames is what file systems without an exchange get; tests ask for it outright.
enum class SwapWay { Exchange, TwoRenames };

// Puts `staging` in the place of `tree`: in one step (renameat2 with RENAME_EXCHANGE) where the
// file system allows it, else by two renames, putting the old tree back when the second fails.
// The old tree is removed afterwards. `after_step` runs after each step (tests stop there).
Status swap_tree(const std::filesystem::path& staging, const std::filesystem::path& tree,
                 const SwapStepHook& after_step = {}, SwapWay way = SwapWay::Exchange);

// A swap stopped between its two renames left no tree at `tree` and the complete old one beside
// it: puts that one back. Does nothing when `tree` exists, or unless exactly one complete old
// tree lies beside it. Answers whether it restored one.
Result<bool> restore_interrupted_swap(const std::filesystem::path& tree);

// Removes what an interrupted update left beside `tree`: downloads, staging folders and the
// old tree of a swap, recognised by our own name patterns only. Answers how many were removed.
// Nothing is removed while `tree` is missing (the old tree beside it may be the only copy).
std::size_t remove_leftovers(const std::filesystem::path& tree);

}  // namespace tolvarin::updater
