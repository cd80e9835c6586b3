#pragma once
// The "panic" kind of crash report: an uncaught exception (the terminate handler), an exception
// that escapes a task or a blocking job, our own fatal-error call, and a start-up failure after the
// hook is installed. Each writes `pending-panic.json` whole; the terminate handler then hands over
// to the handler installed before it.

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tolvarin::crash {

struct PanicHookConfig {
    std::filesystem::path crash_dir;
    std::string version;
    std::string os;
};

// Installs the terminate handler and the runtime's task-failure hook (once per process; a second
// call only replaces the configuration).
void install_panic_hook(PanicHookConfig config);
bool panic_hook_installed();

// Writes the pending report now (no-op before installation). Never fails.
void record_panic(std::string_view message, std::optional<std::string> location = std::nullopt);

// Ends the process as a panic whose location is the caller's.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// The current call stack, one demangled frame per line.
std::string capture_backtrace(int skip = 0);

// Set once the terminate handler runs: the abort that follows is not a native crash of its own.
bool terminating();

}  // namespace tolvarin::crash
