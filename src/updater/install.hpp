#pragma once
// Installing a release archive over the installed tree.
//
// A release archive lays the tree out at its root: "bin/tolvarin", the version marker "VERSION"
// and whatever else the release carries. The installed tree is the folder that holds
// bin/tolvarin and VERSION; a program run from elsewhere (a build folder) cannot be updated, and
// a tree the user cannot write (a package-managed copy) is updated by its package manager.

#include "core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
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
// A release tree (the marker is there) that this user cannot replace.
bool is_read_only_release(const std::filesystem::path& tree);

// Bytes the user may still write on the file system holding `dir`.
using FreeSpace = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;
Result<std::uint64_t> free_space_of(const std::filesystem::path& dir);
// Refuses when writing `bytes` into `dir` would leave less than the reserve free.
Status check_free_space(const FreeSpace& free_space, const std::filesystem::path& dir, std::uint64_t bytes,
                        const char* what);

// What one reading pass over an archive learns without writing anything: every entry is checked
// as the unpack checks it, the sizes the entries declare are summed against `max_bytes`, and the
// version marker's text is read (trimmed).
struct ArchiveSurvey {
    std::string version;
    std::uint64_t declared_bytes = 0;
};
Result<ArchiveSurvey> survey_archive(const std::filesystem::path& archive, std::uint64_t max_bytes = kMaxUnpackBytes);

// Unpacks a .tar.gz into `staging` (which must exist and be empty): regular files and folders
// only, no absolute or ".." paths, no sparse entries, executable bits kept. Each entry's declared
// size is counted against `max_bytes` before it is written. Any other entry refuses the archive.
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& staging,
                      std::uint64_t max_bytes = kMaxUnpackBytes);

// Puts `staging` in the place of `tree` by two renames; when the second fails the old tree is put
// back. The old tree is removed afterwards.
Status swap_tree(const std::filesystem::path& staging, const std::filesystem::path& tree);

// Removes what an interrupted update left beside `tree`: downloads, staging folders and the
// old tree of a swap, recognised by our own name patterns only. Answers how many were removed.
std::size_t remove_leftovers(const std::filesystem::path& tree);

}  // namespace tolvarin::updater
