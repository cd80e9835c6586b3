// What the program may tell about the system it runs on.

#include "platform/os_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvarin::platform {
namespace {

// A shell-style value as os-release allows: bare, or in single or double quotes with backslash escapes.
std::string unquote(std::string_view value) {
    // A lone quote character is both front and back; the size test keeps it from passing as a
    // pair, where size() - 2 would wrap around.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Steps over the backslash so the next character is taken literally: "a\"b" yields
            // a"b. A backslash in last place is kept, and single quotes leave backslashes alone.
            if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

}  // namespace

OsRelease parse_os_release(std::string_view text) {
    OsRelease release;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        // Splits at the first '=' only, so later ones stay in the value. If a key is repeated, the
        // last line wins.
        std::string value = unquote(std::string_view(line).substr(eq + 1));
        if (key == "NAME") release.name = value;
        else if (key == "VERSION_ID") release.version_id = value;
    }
    return release;
}

std::optional<std::string> locale_from_environment() {
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string locale = value;
        // Cuts at whichever mark comes first: sr_RS@latin becomes sr_RS, then sr-RS below. With
        // neither mark, npos keeps the whole text.
        locale = locale.substr(0, locale.find_first_of(".@"));
        // Ends the search instead of trying the next name: LC_ALL=C gives no locale even when
        // LANG=en_US.UTF-8, whereas an empty LC_ALL is passed over.
        if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
        for (char& c : locale) {
            if (c == '_') c = '-';
        }
        return locale;
    }
    return std::nullopt;
}

OsInfo os_info() {
    OsInfo info;
    utsname uts{};
    if (uname(&uts) == 0) {
        info.arch = uts.machine;
        info.kernel = uts.release;
    }
    // Zero-filled with the last byte held back, so the name is terminated even when it fills the
    // space offered.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) info.hostname = host;
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in) continue;
        std::stringstream text;
        text << in.rdbuf();
        auto release = parse_os_release(text.str());
        info.distribution = release.name;
        info.version = release.version_id;
        // The first file that opens settles it; fields it lacks stay empty and are not filled from
        // the second.
        break;
    }
    info.locale = locale_from_environment();
    return info;
}

}  // namespace tolvarin::platform
