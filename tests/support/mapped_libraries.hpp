#pragma once
// Whether this process has a shared library mapped, by the start of its file name
// ("libtesseract" matches /usr/lib/.../libtesseract.so.5.0.3).

#include <fstream>
#include <string>
#include <string_view>

namespace tolvarin::test_support {

inline bool library_mapped(std::string_view file_start) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos && std::string_view(line).substr(slash + 1).starts_with(file_start)) return true;
    }
    return false;
}

}  // namespace tolvarin::test_support
