#pragma once
// The global shortcuts from the dashboard: register them all again, and check one binding.

#include "commands/command.hpp"
#include "shortcuts/shortcuts.hpp"

namespace tolvarin::commands {

// What the shortcuts use, from the application's parts (null where one is missing).
shortcuts::ShortcutEnv shortcut_env(shell::App& app);

Reply shortcuts_apply(Call& call);
Reply shortcut_validate(Call& call);

}  // namespace tolvarin::commands
