// The panic kind of crash report: uncaught exceptions, failed tasks and our own fatal errors,
// written at once.

#include "crash/panic_hook.hpp"

#include "core/json.hpp"
#include "core/whole_file.hpp"
#include "crash/report.hpp"
#include "crash/reports.hpp"
#include "runtime/runtime.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace tolvarin::crash {
namespace {

// Keeps one shared configuration and turns failures into a pending report file. Installation
// stores the configuration before it hooks std::terminate and the runtime's task failures, so a
// hook that fires finds somewhere to write. Both hooks end in record_panic, which does nothing
// without a configuration. A fatal call leaves its message and place in thread-local storage and
// then takes the same terminate path as an uncaught exception.
std::mutex g_config_mutex;
std::shared_ptr<const PanicHookConfig> g_config;
std::terminate_handler g_previous = nullptr;
std::atomic<bool> g_terminating{false};

// Carries fatal's arguments across std::terminate, which accepts none.
struct FatalCall {
    std::string message;
    std::string location;
};
// Per thread, because the terminate handler runs on the thread that called fatal and must not pick
// up another thread's message.
thread_local std::optional<FatalCall> t_fatal;

// Hands out a shared pointer copy, so a reader keeps its configuration alive while
// install_panic_hook replaces it, and the lock is not held during file work.
std::shared_ptr<const PanicHookConfig> config() {
    std::lock_guard lock(g_config_mutex);
    return g_config;
}

// The payload of the exception in flight when it is text, else "panic".
std::string exception_text(std::exception_ptr error) {
    if (!error) return "panic";
    try {
        // Rethrowing is the way to learn the type behind an exception_ptr. Types not listed here
        // fall through to "panic".
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        return text ? text : "panic";
    } catch (...) {
    }
    return "panic";
}

std::string demangle_frame(const char* line) {
    // glibc's form: "module(symbol+0x1a) [0xaddr]"
    std::string_view text(line);
    auto open = text.find('(');
    auto plus = text.find('+', open == std::string_view::npos ? 0 : open);
    auto close = text.find(')', open == std::string_view::npos ? 0 : open);
    std::string module(text.substr(0, open));
    if (open == std::string_view::npos || close == std::string_view::npos) return std::string(text);
    // A plus sign counts only inside the parentheses; otherwise the name runs up to the closing
    // one and the offset stays empty.
    auto name_end = plus != std::string_view::npos && plus < close ? plus : close;
    std::string mangled(text.substr(open + 1, name_end - open - 1));
    std::string offset(name_end < close ? text.substr(name_end, close - name_end) : std::string_view());
    std::string symbol = mangled;
    if (!mangled.empty()) {
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
        // Names that do not demangle, such as plain C functions, keep their raw form.
        if (status == 0 && demangled) symbol = demangled.get();
    } else {
        symbol = "??";
    }
    return symbol + offset + " in " + module;
}

void on_terminate() {
    static std::atomic<bool> entered{false};
    // Only the first entry records, so a second failing thread, or a failure during the report,
    // does not start another one.
    if (!entered.exchange(true)) {
        if (t_fatal) {
            record_panic(t_fatal->message, t_fatal->location);
        } else {
            record_panic(exception_text(std::current_exception()));
        }
    }
    // Set before the handover, since the previous handler is expected to raise SIGABRT and may not
    // return.
    g_terminating = true;
    if (g_previous) g_previous();
    std::abort();
}

void on_task_failure(const char* kind, std::exception_ptr error) { record_panic(exception_text(error)); }

}  // namespace

void install_panic_hook(PanicHookConfig cfg) {
    {
        std::lock_guard lock(g_config_mutex);
        bool first = g_config == nullptr;
        g_config = std::make_shared<const PanicHookConfig>(std::move(cfg));
        // Hooking twice would make on_terminate its own predecessor, and it would then call itself
        // without end.
        if (!first) return;
    }
    // The first backtrace loads the unwinder; done here, not while the process is failing.
    void* frames[4];
    (void)::backtrace(frames, 4);
    g_previous = std::set_terminate(on_terminate);
    runtime::set_task_failure_hook(on_task_failure);
}

bool panic_hook_installed() { return config() != nullptr; }

bool terminating() { return g_terminating.load(); }

// The catch-all matters because this runs inside the terminate handler, where an escaping
// exception would end the process before the handover.
void record_panic(std::string_view message, std::optional<std::string> location) {
    auto cfg = config();
    if (!cfg) return;
    try {
        CrashReport report;
        report.version = cfg->version;
        report.os = cfg->os;
        report.kind = kPanicKind;
        report.message = message;
        report.location = std::move(location);
        // Skips one frame beyond capture_backtrace itself, which is the frame of this function.
        report.backtrace = capture_backtrace(1);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        report.at = seconds < 0 ? 0 : seconds;
        ignore(write_file_whole(cfg->crash_dir / kPendingPanicFile, report.to_json().dump()), "panic report not kept");
    } catch (...) {
        ignore(std::current_exception(), "the panic hook never reports its own failures");
    }
}

void fatal(std::string_view message, std::source_location where) {
    t_fatal = FatalCall{std::string(message), std::string(where.file_name()) + ":" + std::to_string(where.line())};
    std::terminate();
}

// Frame 0 is this function, hence the extra one in the loop start. With skip 1 the first frame
// listed is frames[2], numbered "0: ". Stacks deeper than 128 frames are cut off.
std::string capture_backtrace(int skip) {
    void* frames[128];
    int count = ::backtrace(frames, 128);
    std::unique_ptr<char*, decltype(&std::free)> lines(::backtrace_symbols(frames, count), &std::free);
    std::string text;
    int index = 0;
    for (int i = skip + 1; i < count; ++i) {
        if (!text.empty()) text += "\n";
        text += std::to_string(index++) + ": ";
        text += lines ? demangle_frame(lines.get()[i]) : "??";
    }
    return text;
}

}  // namespace tolvarin::crash
