// Whole-process start-up of the real program under an X display, as a user sees it: from spawning
// it to the overlay's first frame with the card drawn, read back from the X server (its "ready" line
// is reported beside it), then the memory of the whole process tree (the core and every WebKit
// process) once idle. Uses DISPLAY when set, else starts its own Xvfb. Each run gets fresh data,
// config and runtime folders, which an unmeasured first start fills, so that the measured start is
// a returning user's: database, settings and web storage in place.
//
// With TOLVARIN_BASELINE_EXE set to another build of the program, every round starts that build
// and this one back to back and reports the ratios (this / baseline) as min, median and max.
//
// BM_StartupAgainstFloor: the same warm start of the program against the floor, a bare GTK 3 +
// WebKitGTK window (tolvarin-startup-bench-floor) showing the same built page of the overlay with
// the core's answers to the page's first commands given at once, in paired rounds on the same
// display (the order within a round alternates); its first paint is read from the X server in the
// same way. Reports the program / floor ratios of the paint and of the idle tree's memory.
//
// BM_StartupUpgradeWindowPainted: the first start after an update whose migration rebuilds the search
// indexes, on a history written by the version before (1,000 meetings of 3,500 lines by default:
// TOLVARIN_BENCH_UPGRADE_DB names a file at schema 16, else the commands benchmark's is used or
// written). From spawning the program to the window that tells of the rebuild listed (viewable) and
// painted with its text (read from the X server). Target: painted within 1 s. The program is ended
// once the window is painted; its rebuild, one transaction, is rolled back and the file stays as it was.

#include <benchmark/benchmark.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& out) {
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// An Xvfb of our own when the environment has no display.
class XServer {
public:
    XServer() {
        if (const char* d = std::getenv("DISPLAY"); d && *d) {
            name_ = d;
            return;
        }
        dir_ = fs::temp_directory_path() / ("tolvarin-bench-x-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        // -displayfd writes the display number to stdout once the server accepts clients.
        pid_ = spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, env,
                     dir_ / "xvfb.out");
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < until) {
            auto text = read_file(dir_ / "xvfb.out");
            if (!text.empty() && text.back() == '\n') {
                name_ = ":" + text.substr(0, text.size() - 1);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~XServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    fs::path dir_;
    std::string name_;
};

// ---- the process tree's memory -----------------------------------------------------------

struct TreeMemory {
    double pss_kib = 0, private_kib = 0, rss_kib = 0;
    int processes = 0;
};

std::vector<pid_t> process_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = read_file(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [from, to] = children.equal_range(tree[i]);
        for (auto it = from; it != to; ++it) tree.push_back(it->second);
    }
    return tree;
}

TreeMemory tree_memory(pid_t root) {
    TreeMemory total;
    for (pid_t pid : process_tree(root)) {
        std::istringstream rollup(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
        std::string key;
        long value = 0;
        std::string unit;
        bool counted = false;
        while (rollup >> key) {
            if (key.back() != ':' || !(rollup >> value >> unit)) {
                rollup.clear();
                std::getline(rollup, unit);
                continue;
            }
            counted = true;
            if (key == "Pss:") total.pss_kib += value;
            else if (key == "Rss:") total.rss_kib += value;
            else if (key == "Private_Clean:" || key == "Private_Dirty:") total.private_kib += value;
        }
        if (counted) ++total.processes;
    }
    return total;
}

// CPU time (user + system) the process tree has used so far: on a loaded machine it tells the work
// of a start apart from the wait for a core.
double tree_cpu_ms(pid_t root) {
    double ticks = 0;
    for (pid_t pid : process_tree(root)) {
        auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i < 14; ++i) rest >> field;  // state … cmajflt
        double user = 0, system = 0;
        if (rest >> user >> system) ticks += user + system;
    }
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- the overlay's first painted frame, from the X server -----------------------------------

class PaintWatch {
public:
    explicit PaintWatch(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        // Windows come and go while we walk the tree: such an error only means "not this one".
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
        if (dpy_) pid_atom_ = XInternAtom(dpy_, "_NET_WM_PID", False);
    }
    ~PaintWatch() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }

    // True once a viewable window of `pid` shows the card: enough light pixels (its text and icons)
    // on the screen where the window is, on a mostly dark card. Before the page paints, the window
    // is dark or empty; a page drawn before its script has run could be a uniformly light area,
    // which is no card.
    bool card_drawn(pid_t pid) {
        bool drawn = false;
        visit(DefaultRootWindow(dpy_), pid, drawn);
        return drawn;
    }
    // Whether a window of `pid` has been viewable yet (set by card_drawn).
    bool window_seen() const { return window_seen_; }

private:
    pid_t window_pid(Window w) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        pid_t pid = 0;
        if (XGetWindowProperty(dpy_, w, pid_atom_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            if (count == 1 && format == 32) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        return pid;
    }

    bool shows_card(Window w) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(dpy_, w, &attrs) || attrs.map_state != IsViewable) return false;
        window_seen_ = true;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        const int screen_w = DisplayWidth(dpy_, DefaultScreen(dpy_)), screen_h = DisplayHeight(dpy_, DefaultScreen(dpy_));
        const int x0 = std::max(0, x), y0 = std::max(0, y);
        const int w0 = std::min(attrs.width, screen_w - x0), h0 = std::min(attrs.height, screen_h - y0);
        if (w0 <= 0 || h0 <= 0) return false;
        XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), x0, y0, w0, h0, AllPlanes, ZPixmap);
        if (!image) return false;
        int light = 0;
        for (int row = 0; row < h0; ++row) {
            for (int col = 0; col < w0; ++col) {
                unsigned long p = XGetPixel(image, col, row);
                unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
                if (r > 150 && g > 150 && b > 150) ++light;
            }
        }
        XDestroyImage(image);
        return light >= 40 && light < w0 * h0 / 2;
    }

    void visit(Window w, pid_t pid, bool& drawn) {
        if (drawn) return;
        if (window_pid(w) == pid && shows_card(w)) {
            drawn = true;
            return;
        }
        Window root, parent, *kids = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy_, w, &root, &parent, &kids, &count)) return;
        for (unsigned i = 0; i < count && !drawn; ++i) visit(kids[i], pid, drawn);
        if (kids) XFree(kids);
    }

    Display* dpy_;
    Atom pid_atom_ = None;
    bool window_seen_ = false;

public:
    // True once a viewable window of `pid` shows text on its background, read from the screen where
    // the window is (not from the window, whose hidden parts X may answer with anything): most of it
    // one colour, and enough pixels far lighter or darker than that colour to be a line of text. A
    // window not yet painted is one colour; one painted in part is two large areas, not text on one.
    bool text_drawn(pid_t pid) {
        bool drawn = false;
        visit_text(DefaultRootWindow(dpy_), pid, drawn);
        return drawn;
    }

private:
    void visit_text(Window w, pid_t pid, bool& drawn) {
        if (drawn) return;
        if (window_pid(w) == pid && shows_text(w)) {
            drawn = true;
            return;
        }
        Window root, parent, *kids = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy_, w, &root, &parent, &kids, &count)) return;
        for (unsigned i = 0; i < count && !drawn; ++i) visit_text(kids[i], pid, drawn);
        if (kids) XFree(kids);
    }

    static int luminance(unsigned long p) {
        return static_cast<int>(((p >> 16) & 0xff) * 30 + ((p >> 8) & 0xff) * 59 + (p & 0xff) * 11) / 100;
    }

    bool shows_text(Window w) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(dpy_, w, &attrs) || attrs.map_state != IsViewable) return false;
        window_seen_ = true;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        const int screen_w = DisplayWidth(dpy_, DefaultScreen(dpy_)), screen_h = DisplayHeight(dpy_, DefaultScreen(dpy_));
        const int x0 = std::max(0, x), y0 = std::max(0, y);
        const int w0 = std::min(x + attrs.width, screen_w) - x0, h0 = std::min(y + attrs.height, screen_h) - y0;
        if (w0 <= 0 || h0 <= 0) return false;
        XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), x0, y0, w0, h0, AllPlanes, ZPixmap);
        if (!image) return false;
        // Every fourth pixel of every fourth row is enough to tell text from a blank.
        std::vector<unsigned long> samples;
        std::map<unsigned long, int> colours;
        for (int row = 0; row < h0; row += 4) {
            for (int col = 0; col < w0; col += 4) {
                samples.push_back(XGetPixel(image, col, row) & 0xffffff);
                ++colours[samples.back()];
            }
        }
        XDestroyImage(image);
        unsigned long background = 0;
        int most = 0;
        for (const auto& [colour, n] : colours) {
            if (n > most) {
                most = n;
                background = colour;
            }
        }
        const int all = static_cast<int>(samples.size());
        if (all == 0 || most < all * 9 / 10) return false;
        // Ink: the letters' strokes, not their blended edges. A heading of 18 px gives about 100.
        int ink = 0;
        for (unsigned long p : samples) ink += std::abs(luminance(p) - luminance(background)) >= 96;
        return ink >= 40;
    }
};

// ---- one start of the program ---------------------------------------------------------------

struct StartRun {
    bool painted = false;
    std::string error;
    double painted_ms = 0, ready_ms = 0, setup_ms = 0, shown_ms = 0, painted_cpu_ms = 0;
    TreeMemory idle;
    long core_rss_kib = 0;
};

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A user's folders under a new temporary root, with the settings of a user after onboarding (only
// the overlay opens), and the environment that points the program at them.
struct BenchHome {
    fs::path root;
    std::vector<std::string> env;
};
BenchHome bench_home(const std::string& prefix, const std::string& display) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    const fs::path root = mkdtemp(pattern.data());
    for (const char* d : {"data", "config", "run", "home"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::create_directories(root / "data" / "com.wendrak.tolvarin");
    std::ofstream(root / "data" / "com.wendrak.tolvarin" / "settings.json") << R"({"onboardingDone": true})";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("XDG_", 0) == 0 || entry.rfind("HOME=", 0) == 0) continue;
        env.push_back(entry);
    }
    env.push_back("DISPLAY=" + display);
    env.push_back("HOME=" + (root / "home").string());
    env.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    return {root, std::move(env)};
}

// A first, unmeasured start: it makes the database, settings and web storage a returning user has
// and ends once its overlay is drawn.
void first_start(const std::vector<std::string>& command, const BenchHome& home, const std::string& display) {
    const auto& env = home.env;
    const auto& root = home.root;
    {
        PaintWatch first(display);
        pid_t pid = spawn(command, env, root / "first.log");
        const auto until = Clock::now() + std::chrono::seconds(60);
        bool ended = pid <= 0;
        while (!ended && Clock::now() < until && !(first.ok() && first.card_drawn(pid))) {
            ended = waitpid(pid, nullptr, WNOHANG) == pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
}

// `command` is the program (or the floor) with its arguments.
StartRun start_once(const std::vector<std::string>& command, const std::string& display) {
    StartRun run;
    const BenchHome home = bench_home("tolvarin-bench-startup", display);
    const fs::path& root = home.root;
    const auto& env = home.env;
    // A user's start finds the database, settings and web storage of the starts before it.
    first_start(command, home, display);

    PaintWatch watch(display);
    const auto started = Clock::now();
    pid_t pid = spawn(command, env, root / "out.log");
    bool ready = false;
    std::string text;
    while (Clock::now() - started < std::chrono::seconds(60) && !run.painted) {
        if (!ready) {
            text = read_file(root / "out.log");
            if (text.find("[tolvarin_lib][INFO] tolvarin ") != std::string::npos) {
                ready = true;
                run.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                if (auto at = text.find(" ready in "); at != std::string::npos) run.setup_ms = std::stod(text.substr(at + 10));
            }
        }
        const bool drawn = watch.ok() && watch.card_drawn(pid);
        if (run.shown_ms == 0 && watch.window_seen()) {
            run.shown_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        }
        if (drawn) {
            run.painted = true;
            run.painted_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            run.painted_cpu_ms = tree_cpu_ms(pid);
            break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!run.painted) {
        run.error = "the overlay was never drawn: " + read_file(root / "out.log");
    } else {
        // Idle: the pages have loaded and the first retention pass is done.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        run.idle = tree_memory(pid);
        run.core_rss_kib = rss_kib(pid);
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
    if (values.empty()) return;
    state.counters[name + "_min"] = *std::min_element(values.begin(), values.end());
    state.counters[name + "_med"] = median(values);
    state.counters[name + "_max"] = *std::max_element(values.begin(), values.end());
}

// ---- the first start after an upgrade ---------------------------------------------------------

fs::path upgrade_history() {
    if (const char* named = std::getenv("TOLVARIN_BENCH_UPGRADE_DB")) return named;
    fs::path file = fs::path(TOLVARIN_BENCH_BINARY_DIR) / "meetings-1000.db";
    if (!fs::exists(file)) {
        const std::string command = std::string(TOLVARIN_MAKE_MEETINGS_DB) + " '" + file.string() + "' --version 16";
        if (std::system(command.c_str()) != 0) return {};
    }
    return file;
}

struct UpgradeRun {
    bool painted = false;
    std::string error;
    double shown_ms = 0, painted_ms = 0;
};

UpgradeRun upgrade_start_once(const std::string& exe, const std::string& display, const fs::path& history) {
    UpgradeRun run;
    const BenchHome home = bench_home("tolvarin-bench-upgrade", display);
    const fs::path& root = home.root;
    const auto& env = home.env;
    const fs::path data = root / "data" / "com.wendrak.tolvarin";
    // A returning user's web storage and settings, from a first start on a new database.
    first_start({exe}, home, display);
    // The history the update finds: linked, not copied (the rebuild never commits before the end).
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(data / (std::string("tolvarin.db") + suffix), ec);
    fs::create_hard_link(history, data / "tolvarin.db", ec);
    if (ec) fs::copy_file(history, data / "tolvarin.db", ec);
    if (ec) {
        run.error = "the history could not be put in place: " + ec.message();
        fs::remove_all(root, ec);
        return run;
    }

    PaintWatch watch(display);
    const auto started = Clock::now();
    pid_t pid = spawn({exe}, env, root / "out.log");
    while (Clock::now() - started < std::chrono::seconds(60)) {
        const bool drawn = watch.ok() && watch.text_drawn(pid);
        const double at = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (run.shown_ms == 0 && watch.window_seen()) run.shown_ms = at;
        if (drawn) {
            run.painted = true;
            run.painted_ms = at;
            break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!run.painted) run.error = "the upgrade window was never drawn: " + read_file(root / "out.log");
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    // The file linked in is left as it was: the rebuild's transaction never committed.
    fs::remove_all(root, ec);
    return run;
}

void BM_StartupUpgradeWindowPainted(benchmark::State& state) {
    static XServer display;
    if (display.name().empty()) {
        state.SkipWithError("no X display and Xvfb could not start");
        return;
    }
    const fs::path history = upgrade_history();
    if (history.empty()) {
        state.SkipWithError("no history at schema 16");
        return;
    }
    const char* baseline = std::getenv("TOLVARIN_BASELINE_EXE");
    std::vector<double> shown, painted, base_shown, base_painted;
    for (auto _ : state) {
        if (baseline && *baseline) {
            auto base = upgrade_start_once(baseline, display.name(), history);
            if (base.painted) {
                base_shown.push_back(base.shown_ms);
                base_painted.push_back(base.painted_ms);
            }
        }
        auto run = upgrade_start_once(TOLVARIN_EXE, display.name(), history);
        if (!run.painted) {
            state.SkipWithError(run.error.c_str());
            break;
        }
        state.SetIterationTime(run.painted_ms / 1000.0);
        shown.push_back(run.shown_ms);
        painted.push_back(run.painted_ms);
    }
    report(state, "window_shown_ms", shown);
    report(state, "painted_ms", painted);
    report(state, "baseline_window_shown_ms", base_shown);
    report(state, "baseline_painted_ms", base_painted);
    if (!painted.empty()) state.counters["over_1s"] = *std::max_element(painted.begin(), painted.end()) > 1000 ? 1 : 0;
}
BENCHMARK(BM_StartupUpgradeWindowPainted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StartupToOverlayPainted(benchmark::State& state) {
    static XServer display;
    if (display.name().empty()) {
        state.SkipWithError("no X display and Xvfb could not start");
        return;
    }
    const char* baseline = std::getenv("TOLVARIN_BASELINE_EXE");
    std::vector<double> painted, painted_cpu, shown, ready, pss, priv, ratio_painted, ratio_cpu, ratio_pss, ratio_private;
    StartRun last;
    for (auto _ : state) {
        std::optional<StartRun> base;
        if (baseline && *baseline) {
            base = start_once({baseline}, display.name());
            if (!base->painted) {
                state.SkipWithError(("baseline: " + base->error).c_str());
                break;
            }
        }
        last = start_once({TOLVARIN_EXE}, display.name());
        if (!last.painted) {
            state.SkipWithError(last.error.c_str());
            break;
        }
        state.SetIterationTime(last.painted_ms / 1000.0);
        painted.push_back(last.painted_ms);
        painted_cpu.push_back(last.painted_cpu_ms);
        ready.push_back(last.ready_ms);
        shown.push_back(last.shown_ms);
        pss.push_back(last.idle.pss_kib);
        priv.push_back(last.idle.private_kib);
        if (base) {
            ratio_painted.push_back(last.painted_ms / base->painted_ms);
            ratio_cpu.push_back(last.painted_cpu_ms / base->painted_cpu_ms);
            ratio_pss.push_back(last.idle.pss_kib / base->idle.pss_kib);
            ratio_private.push_back(last.idle.private_kib / base->idle.private_kib);
        }
    }
    report(state, "painted_ms", painted);
    report(state, "painted_tree_cpu_ms", painted_cpu);
    state.counters["ready_ms_med"] = median(ready);
    state.counters["window_shown_ms_med"] = median(shown);
    state.counters["setup_ms"] = last.setup_ms;
    report(state, "tree_pss_kib", pss);
    report(state, "tree_private_kib", priv);
    state.counters["tree_processes"] = last.idle.processes;
    state.counters["core_rss_kib"] = static_cast<double>(last.core_rss_kib);
    report(state, "ratio_painted", ratio_painted);
    report(state, "ratio_painted_cpu", ratio_cpu);
    report(state, "ratio_pss", ratio_pss);
    report(state, "ratio_private", ratio_private);
}
BENCHMARK(BM_StartupToOverlayPainted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- the floor: the same page in a bare WebKitGTK window ---------------------------------------

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The core's answers to the commands the overlay's page sends before its card is drawn, as the
// bridge (the same core) gives them for a returning user's folders: a JSON object of command →
// {"ok": answer} or {"err": error}, the floor's replies. Empty when the bridge did not answer.
std::string core_replies(const std::string& display) {
    const BenchHome home = bench_home("tolvarin-bench-floor-replies", display);
    const fs::path log = home.root / "bridge.out";
    pid_t pid = spawn({TOLVARIN_BRIDGE_EXE, "--port", "0"}, home.env, log);
    int port = 0;
    const std::string prefix = "listening on http://127.0.0.1:";
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (pid > 0 && port == 0 && Clock::now() < until) {
        const std::string text = read_file(log);
        if (auto at = text.find(prefix); at != std::string::npos) port = std::atoi(text.c_str() + at + prefix.size());
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string replies;
    if (port > 0) {
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, "X-Tolvarin-Window: overlay");
        replies = "{";
        for (const char* command : {"database_state", "settings_get", "listen_status", "prompts_list", "update_check"}) {
            std::string body;
            const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ipc/" + command;
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
            long status = 0;
            char* type = nullptr;
            if (curl_easy_perform(curl) != CURLE_OK) {
                replies.clear();
                break;
            }
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
            if (!type || std::string(type).rfind("application/json", 0) != 0) {
                replies.clear();
                break;
            }
            if (replies.size() > 1) replies += ',';
            replies += "\"" + std::string(command) + "\":{\"" + (status == 200 ? "ok" : "err") + "\":" + body + "}";
        }
        if (!replies.empty()) replies += "}";
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(home.root, ec);
    return replies;
}

void BM_StartupAgainstFloor(benchmark::State& state) {
    static XServer display;
    if (display.name().empty()) {
        state.SkipWithError("no X display and Xvfb could not start");
        return;
    }
    const fs::path dist = TOLVARIN_UI_DIST;
    if (!fs::exists(dist / "index.html")) {
        state.SkipWithError("no built web UI (TOLVARIN_BUILD_UI is off)");
        return;
    }
    const std::string replies = core_replies(display.name());
    if (replies.empty()) {
        state.SkipWithError("the bridge gave no answers for the floor's page");
        return;
    }
    std::string pattern = "/tmp/tolvarin-bench-floor-XXXXXX";
    const fs::path dir = mkdtemp(pattern.data());
    std::ofstream(dir / "replies.json") << replies;
    const std::vector<std::string> floor = {TOLVARIN_STARTUP_FLOOR_EXE, dist.string(), (dir / "replies.json").string()};

    // An earlier build of the program, when named, starts in the same rounds: its ratio to the
    // same floor, and this build's to it, come from the same minutes of the machine.
    const char* baseline = std::getenv("TOLVARIN_BASELINE_EXE");
    const bool with_baseline = baseline && *baseline;
    std::vector<double> painted, floor_painted, ratio_painted, ratio_cpu, ratio_pss, ratio_private, pss, floor_pss, ready,
        shown, floor_shown, baseline_painted, baseline_ratio_painted, ratio_to_baseline;
    int round = 0;
    for (auto _ : state) {
        // Who starts first turns each round: none always finds the caches another left warm.
        StartRun app, base, earlier;
        std::vector<std::function<void()>> starts = {[&] { base = start_once(floor, display.name()); },
                                                     [&] { app = start_once({TOLVARIN_EXE}, display.name()); }};
        if (with_baseline) starts.push_back([&] { earlier = start_once({baseline}, display.name()); });
        const std::size_t first = static_cast<std::size_t>(round++) % starts.size();
        for (std::size_t i = 0; i < starts.size(); ++i) starts[(first + i) % starts.size()]();
        if (!base.painted || !app.painted || (with_baseline && !earlier.painted)) {
            const std::string error = !base.painted  ? "floor: " + base.error
                                      : !app.painted ? app.error
                                                     : "baseline: " + earlier.error;
            state.SkipWithError(error.c_str());
            break;
        }
        if (with_baseline) {
            baseline_painted.push_back(earlier.painted_ms);
            baseline_ratio_painted.push_back(earlier.painted_ms / base.painted_ms);
            ratio_to_baseline.push_back(app.painted_ms / earlier.painted_ms);
            std::fprintf(stderr, "round %d: baseline %.0f ms, ratio to the floor %.3f\n", round, earlier.painted_ms,
                         earlier.painted_ms / base.painted_ms);
        }
        state.SetIterationTime(app.painted_ms / 1000.0);
        std::fprintf(stderr, "round %d: program %.0f ms (shown %.0f, ready %.0f), floor %.0f ms, ratio %.3f\n", round,
                     app.painted_ms, app.shown_ms, app.ready_ms, base.painted_ms, app.painted_ms / base.painted_ms);
        painted.push_back(app.painted_ms);
        floor_painted.push_back(base.painted_ms);
        ready.push_back(app.ready_ms);
        shown.push_back(app.shown_ms);
        floor_shown.push_back(base.shown_ms);
        pss.push_back(app.idle.pss_kib);
        floor_pss.push_back(base.idle.pss_kib);
        ratio_painted.push_back(app.painted_ms / base.painted_ms);
        ratio_cpu.push_back(app.painted_cpu_ms / base.painted_cpu_ms);
        ratio_pss.push_back(app.idle.pss_kib / base.idle.pss_kib);
        ratio_private.push_back(app.idle.private_kib / base.idle.private_kib);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    report(state, "painted_ms", painted);
    report(state, "floor_painted_ms", floor_painted);
    state.counters["ready_ms_med"] = median(ready);
    state.counters["window_shown_ms_med"] = median(shown);
    state.counters["floor_window_shown_ms_med"] = median(floor_shown);
    report(state, "ratio_painted", ratio_painted);
    report(state, "ratio_painted_cpu", ratio_cpu);
    report(state, "tree_pss_kib", pss);
    report(state, "floor_pss_kib", floor_pss);
    report(state, "ratio_pss", ratio_pss);
    report(state, "ratio_private", ratio_private);
    report(state, "baseline_painted_ms", baseline_painted);
    report(state, "baseline_ratio_painted", baseline_ratio_painted);
    report(state, "ratio_painted_to_baseline", ratio_to_baseline);
}
BENCHMARK(BM_StartupAgainstFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
