// The permission table of plugin commands: which "plugin:NAME|COMMAND" a window may call, and the
// opener's scope.

#include "shell/permissions.hpp"

#include <algorithm>

namespace tolvarin::shell {
namespace {

// Decides which plugin commands a window may call and which URLs fit the opener's scope.
// PermissionTable::application expands the lists below into full command names and stores them
// through allow, which keeps the entries sorted. allows finds a name by binary search and then
// looks for a grant that fits both the window and the kind of page; check turns a refusal into an
// error. URLs take a separate path, through glob_match against the scope's patterns. Whatever is
// not listed is refused.
struct PluginGrant {
    const char* plugin;
    std::vector<const char*> commands;
};

// The plugin commands the application's pages may call.
const std::vector<PluginGrant>& granted_commands() {
    // Built once, on the first call. Names are compared exactly and have no wildcards, so a
    // command is reachable only if it stands here under its own plugin: {"log", {"log"}} becomes
    // "plugin:log|log".
    static const std::vector<PluginGrant> grants = {
        {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                 "supports_multiple_windows", "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                  "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                  "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                  "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"}},
        {"resources", {"close"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                  "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                  "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "set_webview_focus", "webview_position",
                     "webview_size"}},
        {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                    "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
                    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                    "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                    "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                    "primary_monitor", "scale_factor", "scene_identifier", "set_focus", "set_position",
                    "set_size", "show", "start_dragging", "theme", "title"}},
        {"autostart", {"disable", "enable", "is_enabled"}},
        {"global-shortcut", {"is_registered"}},
        {"log", {"log"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
        {"process", {"exit", "restart"}},
    };
    return grants;
}

}  // namespace

// Matches the whole text, case-sensitively, without recursion. Only the latest star is remembered,
// because giving an earlier one more characters could not open up a match that the latest cannot
// reach.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // Tested before the literal comparison, so a star in the pattern is a wildcard even where
        // the text has a star too. It first stands for nothing; mark is where its run would end.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the star takes one more character and matching resumes behind it. With
            // "*ab" and "aab", b fails against the second a, so the star takes the first a and
            // "ab" then fits.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so the pattern must be too, apart from trailing stars: "mailto:*"
    // accepts "mailto:", but "ab" does not accept "a".
    return p == pattern.size();
}

PermissionTable PermissionTable::application() {
    PermissionTable table;
    // Each command gets its own copy of this grant, which covers local pages only.
    PermissionGrant main{true, {"dashboard", "dictation", "overlay"}};
    for (const auto& plugin : granted_commands()) {
        for (const char* command : plugin.commands) {
            table.allow(std::string("plugin:") + plugin.plugin + "|" + command, main);
        }
    }
    table.url_scope_ = {"mailto:*", "tel:*", "http://*", "https://*"};
    return table;
}

void PermissionTable::allow(std::string command, PermissionGrant grant) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), command,
                               [](const Entry& e, const std::string& c) { return e.command < c; });
    // Inserting at the lower bound keeps the order that the binary searches rely on. A command
    // already present keeps its single entry and gains another grant. The iterator is taken anew
    // because insertion may move the entries.
    if (it == entries_.end() || it->command != command) it = entries_.insert(it, Entry{std::move(command), {}});
    it->grants.push_back(std::move(grant));
}

bool PermissionTable::allows(std::string_view command, std::string_view window, bool local_page) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), command,
                               [](const Entry& e, std::string_view c) { return e.command < c; });
    // For an absent name the search stops at the next greater one, "plugin:log|log" for
    // "plugin:log|lo", so equality must be checked as well.
    if (it == entries_.end() || it->command != command) return false;
    return std::any_of(it->grants.begin(), it->grants.end(), [&](const PermissionGrant& g) {
        // One grant must satisfy both conditions; two grants that each meet one do not add up.
        // With local false, a grant covers local and other pages alike, and an empty window list
        // matches no window.
        return (local_page || !g.local) &&
               std::find(g.windows.begin(), g.windows.end(), window) != g.windows.end();
    });
}

Status PermissionTable::check(std::string_view command, std::string_view window, bool local_page) const {
    if (allows(command, window, local_page)) return {};
    return AppError::shell("Command " + std::string(command) + " not allowed by ACL");
}

std::vector<std::string> PermissionTable::commands() const {
    std::vector<std::string> names;
    for (const auto& e : entries_) names.push_back(e.command);
    return names;
}

// One fitting pattern is enough. A table not made by application() has an empty scope and refuses
// every URL.
bool PermissionTable::url_allowed(std::string_view url) const {
    return std::any_of(url_scope_.begin(), url_scope_.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, url); });
}

}  // namespace tolvarin::shell
