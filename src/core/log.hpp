#pragma once
// The process log: standard output plus one capped file, Info and above, UTC,
// "[date][time][target][LEVEL] message".

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvarin::log {

enum class Level { Trace, Debug, Info, Warn, Error };

inline constexpr std::size_t kMaxFileBytes = 40000;
inline constexpr const char* kFileName = "tolvarin.log";

struct Options {
    std::filesystem::path directory;  // empty: standard output only
    bool to_stdout = true;
};

// Sets up the outputs; may be called again (tests) to point the log elsewhere.
void init(const Options& options);
// Flushes and closes the file output.
void shutdown();

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tolvarin::log
