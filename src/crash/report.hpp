#pragma once
// What a crash report holds and how the two kinds are read: our own pending panic file and the
// native ".ips" reports the signal handler writes.

#include "core/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::crash {

inline constexpr const char* kPanicKind = "panic";
inline constexpr const char* kNativeKind = "native";
inline constexpr std::size_t kBacktraceFrames = 40;

struct CrashReport {
    std::string version;
    std::string os;
    std::string kind;
    std::string message;
    std::optional<std::string> location;
    std::optional<std::string> backtrace;
    std::int64_t at = 0;  // whole seconds since the Unix epoch

    json::Value to_json() const;
    // A report as written by to_json; none when a key is missing or of the wrong type.
    static std::optional<CrashReport> from_json(const json::Value& value);
};

// "Linux " and the distribution's name and version ("Linux Debian GNU/Linux 12"), or the kernel
// release when the distribution is unknown.
std::string os_text();

// Reads an ".ips" report: a header line, then JSON. None when there is no line break, the rest is
// not JSON, or the faulting thread's frames cannot be found.
std::optional<CrashReport> report_from_ips(std::string_view text, std::string_view version, std::string_view os,
                                           std::int64_t modified_at);
// The same, read from a file; none also when the file cannot be read.
std::optional<CrashReport> report_from_ips_file(const std::filesystem::path& path, std::string_view version,
                                                std::string_view os, std::int64_t modified_at, bool& unreadable);

// Whether a file name is one of our native reports ("tolvarin…" ending ".ips", case-sensitive).
bool is_native_report_name(std::string_view name);

}  // namespace tolvarin::crash
