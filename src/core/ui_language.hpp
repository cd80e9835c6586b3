#pragma once
// The language the core's own texts are shown in, as the web UI picks it: "en", "ru" or "es".

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

namespace tolvarin {

// For `appearance.language`: "system" reads the language gettext would use (first entry of
// LANGUAGE, else LC_ALL, LC_MESSAGES, LANG; C, POSIX or empty give "en") cut to two characters.
// Answers "ru", "es" or "en".
std::string ui_language(std::string_view setting, const std::function<const char*(const char*)>& getenv = ::getenv);

}  // namespace tolvarin
