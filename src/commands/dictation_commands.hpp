#pragma once
// The dashboard's dictation page (history, readiness, setting the trigger up) and its print action.

#include "commands/command.hpp"

namespace tolvarin::commands {

Reply dashboard_print(Call& call);
Reply dictation_history(Call& call);
Reply dictation_delete(Call& call);
Reply dictation_clear(Call& call);
Reply dictation_status(Call& call);
Reply dictation_setup(Call& call);
Reply dictation_open_privacy(Call& call);

}  // namespace tolvarin::commands
