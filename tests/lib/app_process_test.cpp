// The real program under the test display: started as a process, inspected through X11.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines macros (None, Bool) that its headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include "tests/support/built_paths.hpp"

// Runs the built program as a child process and judges it from outside, by its exit status, its
// captured output and the X11 windows that carry its pid. Each test gets a temporary root
// directory, writes settings or a database there, and only then launches, because the child is
// pointed at that root through its XDG variables. Process owns the child and reaps it, while the
// fixture owns the display connection and the directory. Since the child runs on its own schedule,
// expected changes are polled for with eventually instead of being checked once.
extern char** environ;

namespace tolvarin::lib {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Upper bound for one wait. A condition that comes true ends the wait early, so only a failing
// check costs the full minute.
constexpr auto kDeadline = std::chrono::seconds(60);

// Waits for a condition with a generous deadline, looking again every few milliseconds.
bool eventually(const std::function<bool()>& condition) {
    const auto until = Clock::now() + kDeadline;
    while (Clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

// Owns one child process from spawn to reaping. Once exited_ is set the pid has been given back to
// the system, so status_ is the only source of the result and the pid must not be signalled or
// waited for again.
class Process {
public:
    Process(const std::vector<std::string>& env, const fs::path& output, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {TOLVARIN_BUILT(TOLVARIN_EXE)};
        args.insert(args.end(), extra.begin(), extra.end());
        // argv and envp hold bare pointers into args and envs, so both vectors are complete before
        // the first pointer is taken and stay untouched until the spawn returns. The null entry
        // ends each array.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envs = env;
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in the order they are added: stdout is opened first, then stderr is
        // made a copy of it, so both streams land in one file. O_TRUNC drops the output of an
        // earlier launch under the same name.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        // Both checks matter: kill with -1 would signal every process the user may reach, and the
        // pid of a reaped child may already belong to another process.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this wait ends soon and leaves no zombie behind.
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status once the process ended, else none.
    std::optional<int> poll() {
        // A child can be reaped only once, so later calls answer from the stored status.
        if (exited_) return status_;
        int status = 0;
        // With WNOHANG the call returns 0 while the child still runs, which leaves exited_ false.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exited_ ? std::optional(status_) : std::nullopt;
    }
    std::optional<int> wait_exit() {
        eventually([&] { return poll().has_value(); });
        // Gives none if the child was still running at the deadline, so comparing with an expected
        // status fails instead of hanging.
        return poll();
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

// A snapshot of one window at the time of the walk. The position is relative to the root window,
// as only its direct children are listed. If the attributes could not be read, the window stays
// not viewable with zero size.
struct XWindow {
    Window id = 0;
    std::string type;   // _NET_WM_WINDOW_TYPE without its prefix ("UTILITY", "NORMAL")
    std::vector<std::string> states;
    bool viewable = false;
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
};

// Other tests' windows come and go on the shared display while we walk the tree; a window that vanished
// between listing and reading is simply skipped instead of ending the test process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

class AppProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under scripts/with-services.sh)";
        XSetErrorHandler(ignore_x_errors);
        display_ = XOpenDisplay(nullptr);
        if (!display_) GTEST_SKIP() << "cannot open the display";
        char pattern[] = "/tmp/tolvarin-app-XXXXXX";
        // mkdtemp writes the final name into its argument, which is why the pattern is a local
        // array and not a string literal.
        root_ = mkdtemp(pattern);
        for (const char* dir : {"data", "config", "run"}) fs::create_directories(root_ / dir);
        // The XDG rules want the runtime directory open to its owner only.
        fs::permissions(root_ / "run", fs::perms::owner_all);
        fs::create_directories(data_dir());
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a skip in SetUp, so the display and the root may
        // not have been set up yet.
        if (display_) XCloseDisplay(display_);
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing. Processes local to the
        // test body are already gone by now, so none still writes here.
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    fs::path data_dir() const { return root_ / "data" / "com.wendrak.tolvarin"; }
    void write_settings(const std::string& json) { std::ofstream(data_dir() / "settings.json") << json; }

    // Passes on the caller's environment, DISPLAY included, but drops its three XDG entries before
    // adding the test's own. Leaving them in would give the child two entries for one name, and a
    // lookup may find the old one first.
    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("XDG_CONFIG_HOME=") ||
                entry.starts_with("XDG_RUNTIME_DIR=")) {
                continue;
            }
            env.push_back(entry);
        }
        env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
        env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
        return env;
    }

    std::unique_ptr<Process> launch(const std::string& name, const std::vector<std::string>& args = {}) {
        return std::make_unique<Process>(environment(), root_ / (name + ".out"), args);
    }
    // Reads the whole file afresh on each call, so it can be polled while the child is still
    // writing. A file that cannot be opened gives an empty string.
    std::string output(const std::string& name) {
        std::ifstream in(root_ / (name + ".out"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Looks for the start-up log line. A launch that only wakes the running copy is expected to
    // exit without writing it.
    bool ready(const std::string& name) { return output(name).find("[tolvarin_lib][INFO] tolvarin ") != std::string::npos; }

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    std::vector<std::string> atom_list(Window w, const char* property) {
        std::vector<std::string> names;
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so at most 64 atoms are read. A window without the
        // property still yields Success but null data, hence the second check.
        if (XGetWindowProperty(display_, w, atom(property), 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                               &data) == Success &&
            data) {
            // Xlib hands back format 32 items as C longs, whatever the width of a long, so they
            // can be read as Atom, an unsigned long.
            auto* atoms = reinterpret_cast<Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                char* n = XGetAtomName(display_, atoms[i]);
                names.emplace_back(n);
                XFree(n);
            }
            XFree(data);
        }
        return names;
    }

    std::optional<long> cardinal(Window w, const char* property) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<long> value;
        if (XGetWindowProperty(display_, w, atom(property), 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data) {
            // As with atoms, a 32-bit item arrives as a long. An absent property or one of another
            // type leaves the value empty.
            if (count == 1) value = *reinterpret_cast<long*>(data);
            XFree(data);
        }
        return value;
    }

    // The top-level windows of the process, with their type, state and geometry.
    std::vector<XWindow> windows_of(pid_t pid) {
        // Waits until the server has handled all earlier requests, so the walk sees their effects.
        XSync(display_, False);
        std::vector<XWindow> found;
        Window root_return, parent;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &n)) return found;
        for (unsigned i = 0; i < n; ++i) {
            // An empty optional never equals a pid, so windows without the property are passed
            // over too.
            if (cardinal(children[i], "_NET_WM_PID") != pid) continue;
            XWindow w;
            w.id = children[i];
            auto types = atom_list(w.id, "_NET_WM_WINDOW_TYPE");
            const std::string prefix = "_NET_WM_WINDOW_TYPE_";
            // Only the first listed type is kept, for example "_NET_WM_WINDOW_TYPE_UTILITY"
            // becomes "UTILITY".
            if (!types.empty()) w.type = types[0].substr(prefix.size());
            for (auto& s : atom_list(w.id, "_NET_WM_STATE")) w.states.push_back(s.substr(std::string("_NET_WM_STATE_").size()));
            XWindowAttributes attrs{};
            if (XGetWindowAttributes(display_, w.id, &attrs)) {
                // IsViewable means that the window and all its ancestors are mapped. It may still
                // be covered by other windows.
                w.viewable = attrs.map_state == IsViewable;
                w.x = attrs.x;
                w.y = attrs.y;
                w.width = attrs.width;
                w.height = attrs.height;
            }
            found.push_back(w);
        }
        if (children) XFree(children);
        return found;
    }
    // The overlay is told apart from the program's other windows by its UTILITY type alone.
    std::optional<XWindow> overlay_of(pid_t pid) {
        for (auto& w : windows_of(pid)) {
            if (w.type == "UTILITY") return w;
        }
        return std::nullopt;
    }
    bool overlay_viewable(pid_t pid) {
        auto w = overlay_of(pid);
        return w && w->viewable;
    }
    std::vector<XWindow> viewable_windows(pid_t pid) {
        std::vector<XWindow> out;
        for (auto& w : windows_of(pid)) {
            // Windows up to 10 pixels wide are left out, so the counts in the tests cover only
            // windows of a usable size.
            if (w.viewable && w.width > 10) out.push_back(w);
        }
        return out;
    }
    // Sends the message a window manager sends when the user clicks close. The program decides
    // what to do with it, whereas destroying the window from here would bypass its handling.
    void close_window(Window w) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = atom("WM_PROTOCOLS");
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        XSendEvent(display_, w, False, NoEventMask, &event);
        // No reply is awaited, so the request could otherwise sit in the local buffer.
        XFlush(display_);
    }

    Display* display_ = nullptr;
    fs::path root_;
};

TEST_F(AppProcessTest, StartsWithTheOverlayFloatingUnfocusedAtTheTopCentre) {
    write_settings(R"({"onboardingDone": true, "behavior": {"followCursorScreen": false}})");
    auto app = launch("first");
    // The wait also ends when the program exits, so an early crash is reported by the next
    // assertion at once and not after a minute.
    ASSERT_TRUE(eventually([&] { return ready("first") || app->poll(); })) << output("first");
    ASSERT_FALSE(app->poll()) << output("first");
    ASSERT_TRUE(eventually([&] { return overlay_viewable(app->pid()); })) << output("first");

    auto overlay = *overlay_of(app->pid());
    EXPECT_THAT(overlay.states, ::testing::IsSupersetOf({"ABOVE", "STICKY", "SKIP_TASKBAR", "SKIP_PAGER"}));
    // Expects a display 1920 pixels wide: an overlay 400 wide has to start at (1920 - 400) / 2 =
    // 760.
    EXPECT_EQ(overlay.x, (1920 - static_cast<int>(overlay.width)) / 2);
    EXPECT_EQ(overlay.y, 48);
    // Showing it took the focus from nobody.
    Window focus;
    int revert;
    XGetInputFocus(display_, &focus, &revert);
    for (auto& w : windows_of(app->pid())) EXPECT_NE(focus, w.id) << "the program took the focus";
    // The dashboard stays closed once onboarding is done.
    EXPECT_EQ(viewable_windows(app->pid()).size(), 1u);

    kill(app->pid(), SIGTERM);
    // Status 0 shows an orderly shutdown. Had SIGTERM simply killed the process, the status would
    // be 128 + 15 = 143.
    EXPECT_EQ(app->wait_exit(), 0) << output("first");
}

TEST_F(AppProcessTest, StartHiddenThenASecondLaunchShowsTheOverlayAndExits) {
    write_settings(R"({"onboardingDone": true, "behavior": {"startHidden": true}})");
    auto app = launch("first");
    ASSERT_TRUE(eventually([&] { return ready("first") || app->poll(); })) << output("first");
    ASSERT_FALSE(app->poll()) << output("first");
    EXPECT_FALSE(overlay_viewable(app->pid()));
    EXPECT_TRUE(viewable_windows(app->pid()).empty());

    auto second = launch("second");
    EXPECT_EQ(second->wait_exit(), 0) << output("second");
    EXPECT_FALSE(ready("second")) << "the second launch must not start a copy";
    // The first process has to show its overlay in answer to the second launch, which has already
    // exited by now.
    EXPECT_TRUE(eventually([&] { return overlay_viewable(app->pid()); }));
    EXPECT_FALSE(app->poll());
}

TEST_F(AppProcessTest, ClosingEveryWindowLeavesTheProcessRunning) {
    write_settings(R"({"onboardingDone": false})");
    auto app = launch("first");
    ASSERT_TRUE(eventually([&] { return ready("first") || app->poll(); })) << output("first");
    // The overlay and the dashboard (onboarding is not done).
    ASSERT_TRUE(eventually([&] { return viewable_windows(app->pid()).size() == 2; })) << output("first");

    for (auto& w : viewable_windows(app->pid())) close_window(w.id);
    // The windows must stop being viewable, but they may still exist, since unmapped ones are not
    // counted.
    EXPECT_TRUE(eventually([&] { return viewable_windows(app->pid()).empty(); }));
    EXPECT_FALSE(app->poll()) << "closing windows ended the process: " << output("first");

    // A later launch brings the overlay back.
    auto second = launch("second");
    EXPECT_EQ(second->wait_exit(), 0);
    EXPECT_TRUE(eventually([&] { return overlay_viewable(app->pid()); }));
    EXPECT_FALSE(app->poll());
}

// Another program's connection holding the database's write lock until released.
class HeldDatabase {
public:
    explicit HeldDatabase(const fs::path& file) {
        sqlite3_open(file.c_str(), &db_);
        // BEGIN IMMEDIATE takes the write lock at once, and WAL mode allows one writer at a time.
        // sqlite3_exec stops at the first statement that fails, so ok_ is true only if the lock is
        // really held.
        ok_ = exec("PRAGMA journal_mode = WAL; CREATE TABLE held (x); BEGIN IMMEDIATE; INSERT INTO held VALUES (1);");
    }
    // Closing with the transaction still open rolls it back, so the lock is also freed when a test
    // ends early.
    ~HeldDatabase() { sqlite3_close(db_); }
    bool ok() const { return ok_; }
    bool release() { return exec("COMMIT"); }

private:
    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    sqlite3* db_ = nullptr;
    bool ok_ = false;
};

TEST_F(AppProcessTest, ADatabaseHeldByAnotherProgramShowsAWindowAndTheProgramWaitsForIt) {
    write_settings(R"({"onboardingDone": true})");
    // The lock has to be in place before the launch, or the program could open the database first.
    HeldDatabase held(data_dir() / "tolvarin.db");
    ASSERT_TRUE(held.ok());
    auto app = launch("first");
    // A window (the dashboard, which says what it waits for) and no overlay yet; the program runs on.
    ASSERT_TRUE(eventually([&] { return !viewable_windows(app->pid()).empty() || app->poll(); })) << output("first");
    ASSERT_FALSE(app->poll()) << output("first");
    EXPECT_FALSE(overlay_viewable(app->pid()));
    EXPECT_THAT(output("first"), ::testing::Not(::testing::HasSubstr("error while building Tolvarin")));

    ASSERT_TRUE(held.release());
    // The same process must carry on by itself once the lock is gone, without a new launch.
    EXPECT_TRUE(eventually([&] { return overlay_viewable(app->pid()); })) << output("first");
    EXPECT_THAT(output("first"), ::testing::HasSubstr("database opened; start-up goes on"));
}

TEST_F(AppProcessTest, ADamagedDatabaseShowsAWindowInsteadOfEndingUnseen) {
    write_settings(R"({"onboardingDone": true})");
    // 4096 bytes of 'x' lack the header that starts every SQLite file, so the content is rejected,
    // unlike an empty file, which SQLite takes as a new database.
    std::ofstream(data_dir() / "tolvarin.db") << std::string(4096, 'x');
    auto app = launch("first");
    ASSERT_TRUE(eventually([&] { return !viewable_windows(app->pid()).empty() || app->poll(); })) << output("first");
    ASSERT_FALSE(app->poll()) << "the program ended: " << output("first");
    EXPECT_FALSE(overlay_viewable(app->pid()));
    EXPECT_THAT(output("first"), ::testing::HasSubstr("database: file is not a database"));
}

// Terminal options are answered and the program exits: no window, no data folder, no wake-up of a
// running copy.
TEST_F(AppProcessTest, TerminalOptionsAnswerAndExitWithoutStarting) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    // Bad arguments end with status 2. The last case shows that --help wins even when an unknown
    // option comes before it.
    const Case cases[] = {
        {{"--help"}, 0, "Usage: tolvarin [--hidden]"},
        {{"-h"}, 0, "--version    print the version and exit"},
        {{"--version"}, 0, "tolvarin 0."},
        {{"--hidden", "--version"}, 0, "tolvarin 0."},
        {{"--bogus"}, 2, "tolvarin: unknown option '--bogus'"},
        {{"notes.txt"}, 2, "tolvarin: unexpected argument 'notes.txt'"},
        {{"--bogus", "--help"}, 0, "Usage: tolvarin"},
    };
    // SetUp created this directory, so it is removed first. If it exists at the end, a launch made
    // it.
    fs::remove_all(data_dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto process = launch("terminal", c.args);
        EXPECT_EQ(process->wait_exit(), c.status);
        EXPECT_THAT(output("terminal"), ::testing::HasSubstr(c.says));
        // The process has been reaped, but the lookup only compares the pid stored on each window,
        // so it still works here.
        EXPECT_TRUE(windows_of(process->pid()).empty());
    }
    EXPECT_FALSE(fs::exists(data_dir()));
}

}  // namespace
}  // namespace tolvarin::lib
