// Where the application keeps its data on Linux.

#include "core/paths.hpp"

#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvarin::paths {

std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home);
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buffer[4096];
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
    // Strings that do not fit the 4096 bytes make it fail, and then no home is reported.
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result && result->pw_dir &&
        *result->pw_dir) {
        // pw_dir points into the local buffer, so it has to be copied into a path before the
        // return.
        return std::filesystem::path(result->pw_dir);
    }
    return std::nullopt;
}

Result<std::filesystem::path> app_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // The XDG rules ignore a relative XDG_DATA_HOME.
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / kAppIdentifier;
    auto home = home_dir();
    if (!home) return AppError::shell("unknown path");
    return *home / ".local" / "share" / kAppIdentifier;
}

Result<std::filesystem::path> app_cache_dir() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / kAppIdentifier;
    auto home = home_dir();
    if (!home) return AppError::shell("unknown path");
    return *home / ".cache" / kAppIdentifier;
}

namespace {

// The value of `key` in a user-dirs.dirs file: KEY="$HOME/sub" or KEY="/abs", later lines
// winning; anything else is ignored.
std::optional<std::filesystem::path> user_dir_entry(const std::filesystem::path& file, std::string_view key,
                                                    const std::filesystem::path& home) {
    std::ifstream in(file);
    std::optional<std::filesystem::path> found;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view rest(line);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        // The first test guarantees that substr starts within the line, so it cannot throw.
        // Comment lines, a longer key and spaces around the equals sign fail here.
        if (!rest.starts_with(key) || rest.substr(key.size(), 2) != "=\"") continue;
        rest.remove_prefix(key.size() + 2);
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '"') {
                closed = true;
                break;
            }
            // A backslash gives the next character literally, so an escaped quote joins the value
            // instead of closing it.
            if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
            value += rest[i];
        }
        if (!closed) continue;
        std::string_view v(value);
        if (v == "$HOME" || v.starts_with("$HOME/")) {
            // Drops the five characters of $HOME and then the slashes: "$HOME//Data" becomes
            // "Data". A leading slash left in place would make home / v discard home, since
            // joining an absolute path replaces the left side.
            v.remove_prefix(5);
            while (v.starts_with('/')) v.remove_prefix(1);
            found = v.empty() ? home : home / v;
        } else if (v.starts_with('/')) {
            found = std::filesystem::path(v);
        }
    }
    return found;
}

}  // namespace

// Home is required even with an absolute XDG_CONFIG_HOME, because $HOME entries and the fallback
// both build on it.
Result<std::filesystem::path> download_dir() {
    auto home = home_dir();
    if (!home) return AppError::shell("unknown path");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path config = (xdg && *xdg == '/') ? std::filesystem::path(xdg) : *home / ".config";
    if (auto named = user_dir_entry(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", *home)) return *named;
    return *home / "Downloads";
}

Status ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return AppError::io(ec);
    // create_directories accepts a folder that already exists, so the mode is set separately;
    // parents made on the way keep their default mode.
    if (::chmod(dir.c_str(), 0700) != 0) return AppError::io_errno(errno);
    return {};
}

Result<std::filesystem::path> runtime_dir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg);
    std::filesystem::path dir = std::filesystem::path("/tmp") / ("tolvarin-" + std::to_string(getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return AppError::io_errno(errno);
    struct stat st {};
    // An existing folder passes the mkdir test, so it is examined here. lstat describes a link
    // itself, which then fails S_ISDIR, and any group or other bit refuses too: 0750 & 077 is 050.
    if (::lstat(dir.c_str(), &st) != 0) return AppError::io_errno(errno);
    // Refuse a folder someone else made for us, or a link to one.
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        return AppError::io_message("runtime folder " + dir.string() + " is not private");
    }
    return dir;
}

}  // namespace tolvarin::paths
