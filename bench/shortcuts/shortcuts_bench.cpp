// Global shortcuts on X11, on an Xvfb display of the benchmark's own:
//   - a synthetic key press (XTest) to the handler's entry: median, goal at most 2 ms;
//   - one registration pass of the eleven default bindings (each with its lock variants): goal at
//     most 15 ms;
//   - the event thread's CPU time while nothing is pressed for TOLVARIN_BENCH_IDLE_SECS (60): goal 0.

#include "platform/global_shortcuts.hpp"
#include "tests/support/private_display.hpp"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#undef None
#undef Bool
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace tolvarin {
namespace {

using Clock = std::chrono::steady_clock;

// Runs three benchmarks on one shared private X display, each reporting a measured counter beside
// its goal. The latency run injects keys through a second X connection, and the registered handler
// reports back through counters under a mutex and a condition variable. The registration run
// clears and registers the table below in timed passes. The idle run reads a thread's CPU ticks
// from /proc around a sleep. A missed goal fails nothing; a display or facility that cannot be
// opened skips the run.
const char* const kDefaults[] = {"CmdOrCtrl+\\",       "CmdOrCtrl+Shift+D", "CmdOrCtrl+Shift+I", "CmdOrCtrl+Shift+S",
                                 "CmdOrCtrl+Shift+M",  "CmdOrCtrl+Shift+A", "CmdOrCtrl+Shift+Enter",
                                 "CmdOrCtrl+Up",       "CmdOrCtrl+Down",    "CmdOrCtrl+Left",
                                 "CmdOrCtrl+Right"};

// The display starts on first use and stays up until the process exits, so state left on the X
// server by one benchmark would reach the next.
test_support::PrivateDisplay& display() {
    static test_support::PrivateDisplay d;
    return d;
}

// A null result means the state is already marked as skipped, so callers return before their
// timing loop.
std::shared_ptr<platform::X11GlobalShortcuts> open_facility(benchmark::State& state) {
    if (!display().ok()) {
        state.SkipWithError("Xvfb could not be started");
        return nullptr;
    }
    auto opened = platform::X11GlobalShortcuts::open(display().name().c_str());
    if (!opened.ok()) {
        state.SkipWithError(opened.error().display().c_str());
        return nullptr;
    }
    return *opened;
}

// Takes a copy because sorting reorders it. An even count gives the upper middle value: 300
// samples give index 150, the 151st smallest.
double median_ms(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void BM_KeyPressToHandler(benchmark::State& state) {
    auto facility = open_facility(state);
    if (!facility) return;
    std::mutex mutex;
    std::condition_variable cv;
    Clock::time_point entered;
    int presses = 0, releases = 0;
    auto combo = *platform::parse_accelerator("CmdOrCtrl+Shift+D");
    (void)facility->register_shortcut(combo, [&](platform::ShortcutState s) {
        // Read before taking the lock, so that waiting for the mutex does not count as latency.
        auto now = Clock::now();
        std::lock_guard lock(mutex);
        if (s == platform::ShortcutState::Pressed) {
            entered = now;
            ++presses;
        } else {
            ++releases;
        }
        cv.notify_all();
    });
    Display* keys = XOpenDisplay(display().name().c_str());
    const KeyCode ctrl = XKeysymToKeycode(keys, XK_Control_L), shift = XKeysymToKeycode(keys, XK_Shift_L),
                  d = XKeysymToKeycode(keys, XK_d);
    // Both modifiers stay down for the whole loop, so a sample needs just the D key; XSync makes
    // sure the server has handled them before the first one.
    XTestFakeKeyEvent(keys, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(keys, shift, True, CurrentTime);
    XSync(keys, False);
    std::vector<double> samples;
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        // The count is taken before the key is sent. If the handler runs before the wait begins,
        // say presses goes from 4 to 5, the predicate already holds and the wake-up is not lost.
        const int before = presses;
        lock.unlock();
        const auto sent = Clock::now();
        XTestFakeKeyEvent(keys, d, True, CurrentTime);
        XFlush(keys);
        lock.lock();
        cv.wait(lock, [&] { return presses > before; });
        samples.push_back(std::chrono::duration<double, std::milli>(entered - sent).count());
        const int released = releases;
        lock.unlock();
        XTestFakeKeyEvent(keys, d, False, CurrentTime);
        XFlush(keys);
        lock.lock();
        // Waiting for the release means the next press starts with the key up.
        cv.wait(lock, [&] { return releases > released; });
    }
    XTestFakeKeyEvent(keys, shift, False, CurrentTime);
    XTestFakeKeyEvent(keys, ctrl, False, CurrentTime);
    XSync(keys, False);
    XCloseDisplay(keys);
    state.counters["median_ms"] = median_ms(samples);
    state.counters["goal_ms"] = 2;
}
BENCHMARK(BM_KeyPressToHandler)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_RegistrationPass(benchmark::State& state) {
    auto facility = open_facility(state);
    if (!facility) return;
    std::vector<platform::Accelerator> combos;
    for (const char* text : kDefaults) combos.push_back(*platform::parse_accelerator(text));
    std::vector<double> samples;
    for (auto _ : state) {
        // The clock starts before the old bindings are removed, so from the second pass on a
        // sample covers removing eleven bindings as well as registering them.
        const auto start = Clock::now();
        (void)facility->unregister_all();
        for (const auto& combo : combos) {
            if (!facility->register_shortcut(combo, [](platform::ShortcutState) {}).ok()) {
                state.SkipWithError("a default binding was refused");
                return;
            }
        }
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["median_ms"] = median_ms(samples);
    state.counters["goal_ms"] = 15;
}
BENCHMARK(BM_RegistrationPass)->Iterations(50)->Unit(benchmark::kMillisecond);

// user + system clock ticks of this process's thread named "global-shortcut"
long facility_thread_ticks() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    long ticks = -1;
    while (dirent* entry = readdir(dir)) {
        std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        std::getline(comm, name);
        // Linux keeps at most 15 characters of a thread's name, and this one has exactly 15, so it
        // compares whole.
        if (name != "global-shortcut") continue;
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        // The name in parentheses may itself hold spaces or parentheses, so fields are split after
        // the last one. Skipping two characters makes the first field read number 3, the state; 14
        // and 15 are user and system ticks.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        ticks = utime + stime;
    }
    closedir(dir);
    return ticks;
}

void BM_IdleThread(benchmark::State& state) {
    auto facility = open_facility(state);
    if (!facility) return;
    for (const char* text : kDefaults) (void)facility->register_shortcut(*platform::parse_accelerator(text), [](auto) {});
    const char* env = std::getenv("TOLVARIN_BENCH_IDLE_SECS");
    const int seconds = env ? std::atoi(env) : 60;
    long used = 0;
    for (auto _ : state) {
        const long before = facility_thread_ticks();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        used = facility_thread_ticks() - before;
    }
    state.counters["idle_secs"] = seconds;
    // At 100 ticks per second one tick is 10 ms, so 3 ticks report as 30 ms.
    state.counters["cpu_ms"] = used * 1000.0 / sysconf(_SC_CLK_TCK);
    state.counters["goal_cpu_ms"] = 0;
}
BENCHMARK(BM_IdleThread)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolvarin
