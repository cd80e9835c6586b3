// The fatal-signal handler that writes a native crash report, async-signal-safe.

#include "crash/native_handler.hpp"

#include "crash/panic_hook.hpp"
#include "runtime/runtime.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace tolvarin::crash {
namespace {

// Catches five fatal signals and writes a two-part JSON report with the backtrace and the loaded
// modules. install_native_handler does the preparation ahead of time: it stores the path prefix
// and the module table, loads the unwinder and gives the thread a signal stack. When a signal
// comes, on_signal lets write_report format into fixed global buffers, puts back the previous
// action and lets the signal strike again under it. Writing happens at most once per process,
// guarded by `g_in_handler`.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr std::size_t kMaxModules = 512;
constexpr std::size_t kModuleNameSize = 128;
constexpr std::size_t kMaxFrames = 128;
constexpr std::size_t kAltStackSize = 256 * 1024;

// A loaded image's address range, `end` excluded, with its file name cut to fit. The table is
// filled at install time so that the handler only reads it.
struct Module {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char name[kModuleNameSize] = {};
};

// Actions found at install time, in the order of `kSignals`, so that one index serves both arrays.
struct sigaction g_previous[kSignalCount];
char g_path_prefix[2048];
Module g_modules[kMaxModules];
std::size_t g_module_count = 0;
// Static, as the handler should not allocate and half of its 256 KB signal stack would go on this
// alone.
char g_buffer[128 * 1024];
// Set by the first signal handled and not cleared again.
std::atomic<bool> g_in_handler{false};
std::mutex g_install_mutex;
bool g_installed = false;

// --- formatting into g_buffer, async-signal-safe -------------------------------------------------

struct Writer {
    char* data;
    std::size_t capacity;
    std::size_t size = 0;

    // Drops what does not fit, so a full buffer cuts the text short but is not overrun.
    void put(char c) {
        if (size < capacity) data[size++] = c;
    }
    void text(const char* s) {
        while (*s) put(*s++);
    }
    // A JSON string's content: quotes, backslashes and control characters escaped.
    void escaped(const char* s) {
        static const char hex[] = "0123456789abcdef";
        for (; *s; ++s) {
            auto c = static_cast<unsigned char>(*s);
            if (c == '"' || c == '\\') {
                put('\\');
                put(static_cast<char>(c));
            } else if (c < 0x20) {
                text("\\u00");
                put(hex[c >> 4]);
                put(hex[c & 15]);
            } else {
                put(static_cast<char>(c));
            }
        }
    }
    void decimal(std::uint64_t value) {
        // The largest 64-bit value has 20 decimal digits. Digits come out lowest first and are put
        // in reverse; the do-while makes zero give "0".
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        while (n) put(digits[--n]);
    }
    void hex(std::uint64_t value) {
        static const char hex[] = "0123456789abcdef";
        text("0x");
        char digits[20];
        int n = 0;
        do {
            digits[n++] = hex[value & 15];
            value >>= 4;
        } while (value);
        while (n) put(digits[--n]);
    }
};

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
    }
    return "?";
}

const char* signal_description(int sig) {
    switch (sig) {
        case SIGSEGV: return "Segmentation fault";
        case SIGBUS: return "Bus error";
        case SIGILL: return "Illegal instruction";
        case SIGFPE: return "Floating point exception";
        case SIGABRT: return "Aborted";
    }
    return "crash";
}

// The result doubles as the position in the report's "usedImages", which is written from the same
// table in the same order. Gives -1 for an address in no known module.
int module_of(std::uintptr_t address) {
    for (std::size_t i = 0; i < g_module_count; ++i) {
        if (address >= g_modules[i].start && address < g_modules[i].end) return static_cast<int>(i);
    }
    return -1;
}

// Reads the interrupted instruction's address from the saved registers. On other architectures it
// gives 0, and the report then keeps the handler's own frames.
std::uintptr_t faulting_pc(void* context) {
#if defined(__x86_64__)
    if (context) return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (context) return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
    return 0;
}

void write_report(int sig, siginfo_t* info, void* context) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);

    // The 64 extra bytes hold two numbers of up to 20 digits, the '-', ".ips" and the final zero.
    // The writer's capacity is one less than the array so that the zero has a place.
    char path[sizeof g_path_prefix + 64];
    Writer name{path, sizeof path - 1};
    name.text(g_path_prefix);
    name.decimal(static_cast<std::uint64_t>(now.tv_sec));
    name.put('-');
    name.decimal(static_cast<std::uint64_t>(::getpid()));
    name.text(".ips");
    path[name.size] = '\0';

    void* frames[kMaxFrames];
    int count = ::backtrace(frames, static_cast<int>(kMaxFrames));
    // Start at the interrupted instruction: the frames above it are this handler's own.
    int first = 0;
    if (auto pc = faulting_pc(context)) {
        for (int i = 0; i < count; ++i) {
            if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
                first = i;
                break;
            }
        }
    }

    Writer out{g_buffer, sizeof g_buffer};
    // The header object sits on a line of its own, so a reader can step over it to the body.
    out.text(R"({"app_name":"tolvarin","timestamp":)");
    out.decimal(static_cast<std::uint64_t>(now.tv_sec));
    out.text(R"(,"bug_type":"signal"})");
    out.put('\n');
    out.text(R"({"exception":{"type":")");
    out.text(signal_description(sig));
    out.text(R"(","signal":")");
    out.text(signal_name(sig));
    out.text(R"("})");
    // A fault the kernel raised carries the address; a sent signal (abort, kill) has none.
    if (info && info->si_code > 0) {
        out.text(R"(,"asi":{"signal":["fault address )");
        out.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
        out.text(R"("]})");
    }
    out.text(R"(,"faultingThread":0,"threads":[{"triggered":true,"frames":[)");
    for (int i = first; i < count; ++i) {
        auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (i > first) out.put(',');
        int module = module_of(address);
        if (module >= 0) {
            // With a module at 0x7f0000001000, a frame at 0x7f0000001a30 has offset 0xa30, written
            // as "imageOffset":2608 and "symbol":"+0xa30". Offsets stay comparable between runs
            // although load addresses change.
            std::uintptr_t offset = address - g_modules[module].start;
            out.text(R"({"imageIndex":)");
            out.decimal(static_cast<std::uint64_t>(module));
            out.text(R"(,"imageOffset":)");
            out.decimal(offset);
            out.text(R"(,"symbol":"+)");
            out.hex(offset);
            out.text(R"("})");
        } else {
            // Without a module there is no offset to give, so the raw address stands in as the
            // symbol.
            out.text(R"({"symbol":")");
            out.hex(address);
            out.text(R"("})");
        }
    }
    out.text(R"(]}],"usedImages":[)");
    for (std::size_t i = 0; i < g_module_count; ++i) {
        if (i) out.put(',');
        out.text(R"({"name":")");
        out.escaped(g_modules[i].name);
        out.text(R"(","base":)");
        out.decimal(g_modules[i].start);
        out.put('}');
    }
    out.text("]}\n");

    // O_EXCL refuses a name that exists, so an earlier report is not overwritten; mode 0600 leaves
    // it to the owner.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t written = 0;
    while (written < out.size) {
        ssize_t n = ::write(fd, g_buffer + written, out.size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void on_signal(int sig, siginfo_t* info, void* context) {
    // The interrupted code may be about to read errno, and the calls made here can change it.
    int saved_errno = errno;
    std::size_t slot = 0;
    while (slot < kSignalCount && kSignals[slot] != sig) ++slot;
    // A second fault while writing, or the abort that follows our own terminate handler, only
    // hands over.
    if (!g_in_handler.exchange(true) && !(sig == SIGABRT && terminating())) write_report(sig, info, context);
    // Must come before the signal strikes again, or it would land in this handler once more. A
    // signal raised below is blocked while the handler runs and is delivered when it returns.
    if (slot < kSignalCount) ::sigaction(sig, &g_previous[slot], nullptr);
    errno = saved_errno;
    // A signal that was sent (abort, raise, kill) is sent again; a fault happens again when the
    // instruction is retried, now under the previous action.
    if (!info || info->si_code <= 0) ::raise(sig);
}

// Called by dl_iterate_phdr once per loaded object; a nonzero result ends the walk, here when the
// table is full. It runs during installation, not in the handler, so it may use std::string.
int collect_module(dl_phdr_info* info, std::size_t, void*) {
    if (g_module_count >= kMaxModules) return 1;
    std::uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        low = std::min<std::uintptr_t>(low, header.p_vaddr);
        // The furthest end of a loadable segment marks the module's end. An object without such
        // segments leaves `high` at zero and is skipped.
        high = std::max<std::uintptr_t>(high, header.p_vaddr + header.p_memsz);
    }
    if (high == 0) return 0;
    Module& module = g_modules[g_module_count];
    // Offsets are from the load base, as a symboliser (addr2line -e IMAGE) expects them.
    module.start = info->dlpi_addr;
    module.end = info->dlpi_addr + high;
    std::string path = info->dlpi_name ? info->dlpi_name : "";
    // The main program comes first in the walk and has an empty name, so its path is read from
    // /proc instead.
    if (path.empty() && g_module_count == 0) {
        char self[4096] = {};
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) path.assign(self, static_cast<std::size_t>(n));
    }
    if (path.empty()) return 0;
    auto slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Copies at most 127 bytes, which leaves the last one zero and the name terminated.
    std::strncpy(module.name, base.c_str(), kModuleNameSize - 1);
    ++g_module_count;
    return 0;
}

// Owns a thread's signal stack and releases it when the thread ends. The stack is switched off
// before it is unmapped, so that no signal can run on memory that is gone, and only while it is
// still the registered one.
struct AltStack {
    void* memory = nullptr;
    ~AltStack() {
        if (!memory) return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
            ::munmap(memory, kAltStackSize);
        }
    }
};
thread_local AltStack t_alt_stack;

}  // namespace

// Signal stacks belong to single threads, so each thread needs its own call; a repeated call
// returns at once. Without one, a stack overflow could not be reported, as the handler would have
// no room to run. If mapping fails, the thread goes on without one.
void arm_thread() {
    if (t_alt_stack.memory) return;
    stack_t current{};
    // A thread that has its own stack already (a sanitizer's) keeps it.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    void* memory = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, kAltStackSize);
        return;
    }
    t_alt_stack.memory = memory;
}

// May be called again to change the directory and refresh the module table. A path too long for
// the prefix buffer returns before any handler is set.
void install_native_handler(const std::filesystem::path& reports_dir) {
    std::lock_guard lock(g_install_mutex);
    std::error_code ec;
    // A failure is left in `ec` and not acted on; opening the report would then fail and
    // write_report would return.
    std::filesystem::create_directories(reports_dir, ec);
    std::string prefix = (reports_dir / "tolvarin-").string();
    if (prefix.size() >= sizeof g_path_prefix) return;
    std::memcpy(g_path_prefix, prefix.c_str(), prefix.size() + 1);
    g_module_count = 0;
    ::dl_iterate_phdr(collect_module, nullptr);
    // The first backtrace loads the unwinder, which must not happen inside the handler.
    void* frames[4];
    (void)::backtrace(frames, 4);
    arm_thread();
    // Installing twice would store on_signal as its own previous action, and handing over would
    // lead back into it.
    if (g_installed) return;
    g_installed = true;
    // Threads the runtime starts from now on arm themselves; the current one was armed above.
    runtime::set_thread_start_hook(arm_thread);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_signal;
        // SA_ONSTACK runs the handler on the stack set up by arm_thread, and SA_SIGINFO supplies
        // the fault address and registers the report uses.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(kSignals[i], &action, &g_previous[i]);
    }
}

}  // namespace tolvarin::crash
