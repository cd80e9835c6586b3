// A small program that installs the crash hooks and then fails the way it is told to:
//   crash_child CRASH_DIR segv|overflow|abort|throw|fatal
// Run by the crash tests without the sanitizers' own signal handlers, so ours see the signal.

#include "crash/native_handler.hpp"
#include "crash/panic_hook.hpp"
#include "crash/reports.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// A volatile store: an optimiser sees that a plain store can only reach the null it was given and
// drops it as dead, and the child would go on instead of failing.
__attribute__((noinline, no_sanitize("address", "undefined"))) void null_dereference() {
    int* volatile pointer = nullptr;
    *static_cast<volatile int*>(pointer) = 42;
}

// Deep enough to run off any stack; the depth check only keeps the compiler from calling the
// recursion endless.
__attribute__((noinline, no_sanitize("address", "undefined"))) int recurse(long depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth > (1L << 40)) return 0;
    return recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::filesystem::path dir = argv[1];
    std::string mode = argv[2];
    tolvarin::crash::install_panic_hook({dir, "0.7.18", "Linux Test 1"});
    tolvarin::crash::install_native_handler(tolvarin::crash::native_reports_dir(dir));
    if (mode == "segv") null_dereference();
    if (mode == "overflow") return recurse(0);
    if (mode == "abort") std::abort();
    if (mode == "throw") throw std::runtime_error("disk on fire");
    if (mode == "fatal") tolvarin::crash::fatal("broken invariant");
    return 3;
}
