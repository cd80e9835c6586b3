#pragma once
// What the program's own arguments ask for. Answered on the terminal before anything starts, so
// `tolvarin --help` never opens windows or wakes a running copy.

#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::lib {

struct CommandLine {
    enum class Action { Run, Help, Version, Refuse };
    Action action = Action::Run;
    std::string refusal;  // for Refuse: what was wrong, one line
};

// Understands `--hidden` (the launch at login), `--help`/`-h` and `--version`.
CommandLine parse_command_line(const std::vector<std::string>& args);

std::string help_text(std::string_view version);

// Prints what the command line asks for and answers the exit status, or -1 to start the application.
int answer_on_terminal(int argc, char** argv, std::string_view version);

}  // namespace tolvarin::lib
