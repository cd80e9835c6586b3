#pragma once
// Where the application keeps its data on Linux.

#include "core/error.hpp"

#include <filesystem>

namespace tolvarin::paths {

inline constexpr const char* kAppIdentifier = "com.wendrak.tolvarin";

// HOME when set and not empty, else the account's home directory; none when neither exists.
std::optional<std::filesystem::path> home_dir();
// $XDG_DATA_HOME/com.wendrak.tolvarin, or HOME/.local/share/com.wendrak.tolvarin.
// Fails with Shell "unknown path" when no home directory can be found. Creates nothing.
Result<std::filesystem::path> app_data_dir();
// $XDG_CACHE_HOME/com.wendrak.tolvarin, or HOME/.cache/com.wendrak.tolvarin: what can be made
// again (the web engine's caches). Fails like app_data_dir. Creates nothing.
Result<std::filesystem::path> app_cache_dir();
// The desktop's download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs (in $XDG_CONFIG_HOME, else
// HOME/.config) when it names one, else the home folder's "Downloads". Fails with Shell
// "unknown path" without a home folder. Creates and checks nothing.
Result<std::filesystem::path> download_dir();
// Creates a directory (and its parents) and makes it private (0700).
Status ensure_private_dir(const std::filesystem::path& dir);
// The per-user runtime folder: $XDG_RUNTIME_DIR, else a private folder under /tmp.
Result<std::filesystem::path> runtime_dir();

}  // namespace tolvarin::paths
