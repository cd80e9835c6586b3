#pragma once
// The global shortcuts from the dashboard: register them all again, and check one binding.

#include "commands/command.hpp"

namespace tolvarin::commands {

Reply shortcuts_apply(Call& call);
Reply shortcut_validate(Call& call);

}  // namespace tolvarin::commands
