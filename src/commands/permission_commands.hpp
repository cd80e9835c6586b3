#pragma once
// permissions_status, permission_request, permission_open_settings: the desktop permissions the
// assistant needs, asked of the system at each call. The application may manage a
// platform::Permissions (tests manage a fake); otherwise the Linux checks are used.

#include "commands/command.hpp"
#include "platform/permissions.hpp"

namespace tolvarin::commands {

template <>
struct ArgType<platform::Permission> {
    static std::optional<std::string> read(const json::Value& v, platform::Permission& out);
};

// The managed permissions layer, else the Linux checks.
std::shared_ptr<platform::Permissions> permissions_of(Call& call);

Reply permissions_status(Call& call);
Reply permission_request(Call& call);
Reply permission_open_settings(Call& call);

}  // namespace tolvarin::commands
