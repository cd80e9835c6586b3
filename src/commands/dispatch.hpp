#pragma once
// The application's one IPC command handler and its table.
//
// invoke_handler matches the call's name byte for byte against the table; a match is run in its
// mode and answered exactly once (the body's value, its error object, or a plain-text refusal);
// any other name is left to the shell ("Command {name} not found").

#include "commands/command.hpp"
#include "runtime/runtime.hpp"
#include "shell/ipc.hpp"

#include <span>
#include <string_view>

namespace tolvarin::commands {

// Every command, in one table (commands/table.cpp).
std::span<const Command> command_table();
// The command of that exact name, or null.
const Command* find_command(std::string_view name);

// Registered as the application's shell::InvokeHandler. Task commands run on the runtime the
// application manages (runtime::Runtime in its state), else on the process's runtime.
bool invoke_handler(shell::Invoke& invoke);

// Runs one command as its mode says and answers the call (invoke_handler after the lookup).
void run_command(const Command& command, shell::Invoke& invoke, runtime::Runtime& runtime);

}  // namespace tolvarin::commands
