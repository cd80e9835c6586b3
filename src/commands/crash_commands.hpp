#pragma once
// crash_pending, crash_send, crash_dismiss: the report left by the last crash, offered once.

#include "commands/command.hpp"

namespace tolvarin::commands {

Reply crash_pending(Call& call);
Reply crash_send(Call& call);
Reply crash_dismiss(Call& call);

}  // namespace tolvarin::commands
