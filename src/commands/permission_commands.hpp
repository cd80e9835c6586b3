#pragma once
// permissions_status, permission_request, permission_open_settings: the desktop permissions the
// assistant needs, asked of the application's permissions facility at each call (the Linux checks
// in the program, a fake in tests).

#include "commands/command.hpp"
#include "platform/permissions.hpp"

namespace tolvarin::commands {

template <>
struct ArgType<platform::Permission> {
    static std::optional<std::string> read(const json::Value& v, platform::Permission& out);
};

Reply permissions_status(Call& call);
Reply permission_request(Call& call);
Reply permission_open_settings(Call& call);

}  // namespace tolvarin::commands
