// What the program's own arguments ask for, answered before anything starts.

#include "lib/command_line.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tolvarin::lib {

// Turns the arguments into one action, then either prints the answer or lets the start go ahead.
// The parser does no output: it hands back an action and, for a refusal, its message.
// answer_on_terminal acts on that and returns an exit status, 0 or more, or -1, on which run()
// goes on to build the application.
CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine line;
    for (const auto& arg : args) {
        // Help wins over whatever came before it: `--bogus -h` prints the help, with no refusal.
        if (arg == "--help" || arg == "-h") return {CommandLine::Action::Help, {}};
        if (arg == "--version") {
            line.action = CommandLine::Action::Version;
        } else if (arg != "--hidden" && line.action != CommandLine::Action::Refuse) {
            // Later bad arguments leave the message alone, so `--foo bar` reports only "unknown
            // option '--foo'".
            line.action = CommandLine::Action::Refuse;
            line.refusal = (arg.starts_with("-") ? "unknown option '" : "unexpected argument '") + arg + "'";
        }
    }
    return line;
}

std::string help_text(std::string_view version) {
    std::string text = "Tolvarin ";
    text += version;
    text +=
        "\nA desktop assistant for meetings, interviews and everyday work.\n\n"
        "Usage: tolvarin [--hidden]\n\n"
        "  --hidden     start without showing the overlay (used when starting at login)\n"
        "  --version    print the version and exit\n"
        "  -h, --help   print this help and exit\n\n"
        "Starting Tolvarin while it runs shows the running copy's overlay.\n";
    return text;
}

namespace {

// An answer that did not reach its reader (a full disk, a closed pipe) is a failure, not a 0.
int flushed(const char* what) {
    // stdout is buffered, so a failed write may show only at the flush; ferror also catches one
    // that failed earlier.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    // Copied first, since fprintf may change errno.
    int error = errno;
    std::fprintf(stderr, "tolvarin: cannot write the %s: %s\n", what, std::strerror(error));
    return 1;
}

}  // namespace

int answer_on_terminal(int argc, char** argv, std::string_view version) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto line = parse_command_line(args);
    switch (line.action) {
        case CommandLine::Action::Run:
            return -1;
        case CommandLine::Action::Help:
            std::fputs(help_text(version).c_str(), stdout);
            return flushed("help");
        case CommandLine::Action::Version:
            // A string_view need not end in a null, so the precision bounds the read.
            std::printf("tolvarin %.*s\n", static_cast<int>(version.size()), version.data());
            return flushed("version");
        case CommandLine::Action::Refuse:
            std::fprintf(stderr, "tolvarin: %s\nTry 'tolvarin --help' for more information.\n",
                         line.refusal.c_str());
            return 2;
    }
    return -1;
}

}  // namespace tolvarin::lib
