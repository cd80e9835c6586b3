#pragma once
// Set-up shared by the benchmarks: a quiet log, results unwrapped (a failed set-up ends the run),
// fresh temporary folders, peak memory of a piece of work.

#include "core/error.hpp"
#include "core/log.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::bench {

// Log lines (migrations, start-up) would drown the results.
inline const bool quiet_log = [] {
    log::init({{}, false});
    return true;
}();

template <class T>
T must(Result<T> result) {
    if (!result.ok()) {
        std::fprintf(stderr, "bench setup failed: %s\n", result.error().display().c_str());
        std::abort();
    }
    return std::move(result).value();
}
inline void must(Status status) {
    if (!status.ok()) {
        std::fprintf(stderr, "bench setup failed: %s\n", status.error().display().c_str());
        std::abort();
    }
}

// A new empty folder under the system's temporary folder, named PREFIX-XXXXXX.
inline std::filesystem::path temp_dir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// For fixtures kept for the whole process (never destroyed, so that no thread outlives what it
// uses): their folder goes when the process exits.
inline void remove_at_exit(const std::filesystem::path& dir) {
    static std::vector<std::filesystem::path> dirs;
    if (dirs.empty()) std::atexit([] {
        std::error_code ec;
        for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    });
    dirs.push_back(dir);
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 when missing.
inline std::int64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
    }
    return -1;
}

// Runs `work` in a fresh child: the growth of its peak resident memory over its resident memory
// just before, in bytes.
template <class Work>
double peak_growth(Work work) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
        std::int64_t before = status_kib("VmRSS:");
        work();
        std::int64_t growth = (status_kib("VmHWM:") - before) * 1024;
        (void)!::write(fds[1], &growth, sizeof growth);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::int64_t growth = -1;
    (void)!::read(fds[0], &growth, sizeof growth);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return static_cast<double>(growth);
}

}  // namespace tolvarin::bench
