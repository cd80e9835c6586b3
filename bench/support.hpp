#pragma once
// Set-up shared by the benchmarks: a quiet log, results unwrapped (a failed set-up ends the run),
// fresh temporary folders.

#include "core/error.hpp"
#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace tolvarin::bench
