#pragma once
// settings_get, settings_patch, settings_defaults.

#include "commands/command.hpp"

namespace tolvarin::commands {

Reply settings_get(Call& call);
// Merges and saves the patch, then applies what changed to the running program.
Reply settings_patch(Call& call);
Reply settings_defaults(Call& call);

}  // namespace tolvarin::commands
