#pragma once
// Installing a release archive over the installed tree.
//
// A release archive lays the tree out at its root: "bin/tolvarin", the version marker "VERSION"
// and whatever else the release carries. The installed tree is the folder that holds
// bin/tolvarin and VERSION; a program run from elsewhere (a build folder) cannot be updated.

#include "core/error.hpp"

#include <cstdint>
#include <filesystem>

namespace tolvarin::updater {

inline constexpr const char* kVersionMarker = "VERSION";
inline constexpr const char* kProgramPath = "bin/tolvarin";

// The installed tree around `program` (normally /proc/self/exe): its folder must be "bin" inside a
// writable tree with the version marker.
Result<std::filesystem::path> installed_tree(const std::filesystem::path& program);
// A tree given outright (tests, the bridge): it must hold the marker and sit in a writable folder.
Status check_tree(const std::filesystem::path& tree);

// Unpacks a .tar.gz into `staging` (which must exist and be empty): regular files and folders
// only, no absolute or ".." paths, executable bits kept. Any other entry refuses the archive.
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& staging,
                      std::uint64_t max_bytes = 2ull << 30);

// Puts `staging` in the place of `tree` by two renames; when the second fails the old tree is put
// back. The old tree is removed afterwards.
Status swap_tree(const std::filesystem::path& staging, const std::filesystem::path& tree);

}  // namespace tolvarin::updater
