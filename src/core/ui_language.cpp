// The language the core's own texts are shown in.

#include "core/ui_language.hpp"

namespace tolvarin {
namespace {

// Narrows a language setting to one of three codes. ui_language takes a setting other than
// "system" as it stands, system_language works one out from the environment, and whatever is
// neither "ru" nor "es" ends as "en".
std::string system_language(const std::function<const char*(const char*)>& getenv) {
    std::string value;
    if (const char* language = getenv("LANGUAGE"); language && *language) {
        std::string_view list(language);
        value = std::string(list.substr(0, list.find(':')));
    }
    // Also reached when LANGUAGE starts with ':', since its first entry is then empty.
    if (value.empty()) {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            if (const char* v = getenv(name); v && *v) {
                value = v;
                break;
            }
        }
    }
    if (value.empty() || value == "C" || value == "POSIX" || value.starts_with("C.")) return "en";
    // "ru_RU.UTF-8" becomes "ru"; "de_DE" becomes "de", which ui_language turns into "en".
    return value.substr(0, 2);
}

}  // namespace

std::string ui_language(std::string_view setting, const std::function<const char*(const char*)>& getenv) {
    std::string language = setting == "system" ? system_language(getenv) : std::string(setting);
    if (language == "ru" || language == "es") return language;
    return "en";
}

}  // namespace tolvarin
