#pragma once
// What the program may tell about the system it runs on.

#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::platform {

struct OsInfo {
    std::string platform = "linux";
    std::string family = "unix";
    std::string arch;          // machine name, e.g. "x86_64"
    std::string kernel;        // kernel release
    std::string distribution;  // os-release NAME ("Debian GNU/Linux"), empty when unknown
    std::string version;       // os-release VERSION_ID ("12"), empty when unknown
    std::string hostname;
    std::optional<std::string> locale;  // BCP 47 ("en-US") from the environment, none for C/POSIX
};

// os-release fields NAME and VERSION_ID (quotes and escapes removed).
struct OsRelease {
    std::string name;
    std::string version_id;
};
OsRelease parse_os_release(std::string_view text);

// LC_ALL, LC_MESSAGES or LANG as a language tag: "de_DE.UTF-8@euro" -> "de-DE".
std::optional<std::string> locale_from_environment();

OsInfo os_info();

}  // namespace tolvarin::platform
