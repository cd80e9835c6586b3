#pragma once
// The programs and files a test uses are named at build time relative to the test program's own
// folder (tolvarin_test_path in cmake/Tolvarin.cmake): an absolute path would make the objects of
// two checkouts differ, and the compiler cache would miss them all.

#include <climits>
#include <cstddef>
#include <cstring>

#include <unistd.h>

namespace tolvarin::test {

/// Writes `relative` resolved against the running program's folder into `out`, without allocating
/// (a forked child may resolve it too). An absolute `relative` is copied as it is. False when it
/// does not fit.
inline bool beside_self(const char* relative, char* out, std::size_t size) noexcept {
    std::size_t rest = std::strlen(relative);
    std::size_t n = 0;
    if (relative[0] != '/') {
        ssize_t got = ::readlink("/proc/self/exe", out, size);
        if (got <= 0 || static_cast<std::size_t>(got) >= size) return false;
        n = static_cast<std::size_t>(got);
        while (n > 0 && out[n - 1] != '/') --n;
    }
    if (n + rest + 1 > size) return false;
    std::memcpy(out + n, relative, rest + 1);
    return true;
}

}  // namespace tolvarin::test

/// The absolute path of a path given relative to the test program's folder; one stable string per
/// place of use, resolved on first use.
#define TOLVARIN_BUILT(relative)                                                        \
    ([]() -> const char* {                                                              \
        static char path[PATH_MAX];                                                     \
        static const bool ok = ::tolvarin::test::beside_self(relative, path, sizeof path); \
        return ok ? path : relative;                                                    \
    }())
