#pragma once
// What every fixture needs: a fresh temporary folder and results unwrapped loudly.

#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvarin::test_support {

// A new empty folder under the system's temporary folder, named PREFIX-XXXXXX.
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return std::filesystem::path(pattern);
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

}  // namespace tolvarin::test_support
