#pragma once
// The permission table of plugin commands: which "plugin:NAME|COMMAND" a page may call, from which
// window labels, and the opener's URL scope. Application commands are not in it.

#include "core/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::shell {

struct PermissionGrant {
    bool local = true;                 // only the application's own pages
    std::vector<std::string> windows;  // exact window labels
};

class PermissionTable {
public:
    // The application's table: every allowed command for "dashboard", "dictation" and "overlay".
    static PermissionTable application();

    void allow(std::string command, PermissionGrant grant);
    // Ok, or Shell "Command {name} not allowed by ACL".
    Status check(std::string_view command, std::string_view window, bool local_page) const;
    bool allows(std::string_view command, std::string_view window, bool local_page) const;
    std::size_t size() const { return entries_.size(); }
    std::vector<std::string> commands() const;

    // The opener's scope: "mailto:*", "tel:*", "http://*", "https://*".
    bool url_allowed(std::string_view url) const;

private:
    struct Entry {
        std::string command;
        std::vector<PermissionGrant> grants;
    };
    std::vector<Entry> entries_;  // sorted by command
    std::vector<std::string> url_scope_;
};

// Glob match where '*' stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tolvarin::shell
