#pragma once
// What every fixture needs: a fresh temporary folder, a file's bytes, results unwrapped loudly,
// and environment variables set for one test.

#include "core/error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace tolvarin::test_support {

// Polls for a state that another thread or process brings about, looking again every few
// milliseconds; false when it did not come within the generous bound.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A new empty folder under the system's temporary folder, named PREFIX-XXXXXX.
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return std::filesystem::path(pattern);
}

// The whole file ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Unwraps a Result in a test, failing loudly with the error's text.
template <class T>
T must(Result<T> result) {
    if (!result.ok()) {
        ADD_FAILURE() << "unexpected error: " << result.error().display();
        std::abort();
    }
    return std::move(result).value();
}
inline void must(Status status) {
    if (!status.ok()) {
        ADD_FAILURE() << "unexpected error: " << status.error().display();
        std::abort();
    }
}

// Sets (or, with a null value, unsets) an environment variable until the guard goes.
struct EnvGuard {
    std::string name;
    std::optional<std::string> old;
    EnvGuard(std::string n, const char* value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

}  // namespace tolvarin::test_support
