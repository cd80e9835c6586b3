// The Linux permission checks against the real PulseAudio server and Xvfb display of the test
// environment, and against servers and displays that are not there.

#include "platform/permissions.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

namespace tolvarin::platform {
namespace {

bool have_pulse() { return std::getenv("PULSE_SERVER") != nullptr; }
bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// Stands in for starting programs: it records each argument list and reports success. The launcher
// captures this object's address, so a Launches has to outlive whatever holds its launcher; the
// tests declare it before the options.
struct Launches {
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
    Launcher launcher() {
        return [this](const std::vector<std::string>& argv) {
            std::lock_guard lock(mutex);
            calls.push_back(argv);
            return true;
        };
    }
};

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a string that can
        // be modified.
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvarin-perm-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }
    // Puts a script that exits with 0 into the folder, so that a search for that program name
    // finds something executable without the real program being installed.
    void program(const std::string& name) {
        auto file = path_ / name;
        std::ofstream(file) << "#!/bin/sh\nexit 0\n";
        // A file made by ofstream has no execute permission, so it is added here. The stream is a
        // temporary and is already closed, so the script is complete by now.
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }

private:
    std::filesystem::path path_;
};

TEST(Permissions, TextsAndJsonOrder) {
    PermissionsStatus status{PermissionState::Granted, PermissionState::NotAsked, PermissionState::Denied};
    // Comparing the whole compact text fixes the order of the keys as well as their names and
    // values.
    EXPECT_EQ(json::compact(status.to_json()),
              R"({"microphone":"granted","screenRecording":"notAsked","accessibility":"denied"})");
    for (auto p : {Permission::Microphone, Permission::ScreenRecording, Permission::Accessibility}) {
        EXPECT_EQ(permission_from_text(to_text(p)), p);
    }
    // Names are matched by case, and an unknown one gives no value rather than a default.
    EXPECT_EQ(permission_from_text("Microphone"), std::nullopt);
    EXPECT_EQ(permission_from_text("camera"), std::nullopt);
}

TEST(Permissions, RealServicesAreGranted) {
    if (!have_pulse() || !have_display()) GTEST_SKIP() << "needs PULSE_SERVER and DISPLAY (scripts/with-services.sh)";
    auto status = linux_permissions()->status();
    EXPECT_EQ(status.microphone, PermissionState::Granted);
    EXPECT_EQ(status.screen_recording, PermissionState::Granted);
    EXPECT_EQ(status.accessibility, PermissionState::Granted);
}

// The dashboard's pages ask for the status from pool threads, several at once. Each check opens an
// X connection of its own; done concurrently, Xlib's extension libraries crashed (libXext, libXi).
// Many rounds of many threads, each thread mixing full checks and the input-only one, and every
// answer the same as one check made alone.
TEST(Permissions, ChecksFromManyThreadsAtOnceAllAnswer) {
    if (!have_display()) GTEST_SKIP() << "needs DISPLAY (scripts/with-services.sh)";
    TempDir dir;
    LinuxPermissionsOptions options;
    // No sound server: the X checks are all each call does, so they overlap the most.
    options.pulse_server = "unix:" + (dir.path() / "no-such-socket").string();
    auto perms = linux_permissions(options);
    // The reference answer is taken before any thread starts. Both X answers must be granted in
    // it, or the threads could all agree on a failure and the test would still pass.
    const PermissionsStatus alone = perms->status();
    ASSERT_EQ(alone.screen_recording, PermissionState::Granted);
    ASSERT_EQ(alone.accessibility, PermissionState::Granted);

    constexpr int kRounds = 6, kThreads = 16, kChecks = 12;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> differing{0};
        // A latch counts down only once, so each round makes a new one. It is sized for the worker
        // threads alone; the main thread does not arrive at it.
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is copied because the loop changes it while threads are starting.
            // The latch and the counter are shared by reference, which holds because the threads
            // are joined before the round ends.
            threads.emplace_back([&, t] {
                // All threads start their checks together.
                start.arrive_and_wait();
                for (int i = 0; i < kChecks; ++i) {
                    // Each thread makes 4 input-only checks and 8 full ones out of 12. Adding t
                    // shifts the pattern, so at i = 0 thread 0 makes the input-only check while
                    // thread 1 makes a full one, and both kinds overlap.
                    const bool same = (i + t) % 3 == 0 ? perms->accessibility_trusted() : perms->status() == alone;
                    if (!same) differing.fetch_add(1);
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(differing.load(), 0) << "round " << round;
    }
}

TEST(Permissions, MissingServicesAreNotAskedNeverDenied) {
    TempDir dir;
    LinuxPermissionsOptions options;
    options.pulse_server = "unix:" + (dir.path() / "no-such-socket").string();
    // The display number lies between 900 and 989. With process id 1234 the remainder is 64, which
    // gives ":964".
    options.display = ":" + std::to_string(900 + (::getpid() % 90));  // no X server listens there
    auto status = linux_permissions(options)->status();
    EXPECT_EQ(status, (PermissionsStatus{PermissionState::NotAsked, PermissionState::NotAsked,
                                         PermissionState::NotAsked}));
}

TEST(Permissions, ProbeTellsOpenedFromAbsentSource) {
    if (!have_pulse()) GTEST_SKIP() << "needs PULSE_SERVER (scripts/with-services.sh)";
    struct Case {
        std::optional<std::string> source;
        SourceProbe expected;
    } cases[] = {
        {std::nullopt, SourceProbe::Opened},
        {"tolvarin_mic", SourceProbe::Opened},
        {"no_such_source", SourceProbe::NoServer},  // no microphone at all is not a refusal
    };
    // A source without a value leaves the choice to the default. The text "(default)" serves only
    // the failure message.
    for (const auto& c : cases) {
        LinuxPermissionsOptions options;
        options.source = c.source;
        EXPECT_EQ(probe_source(options), c.expected) << c.source.value_or("(default)");
    }
}

TEST(Permissions, SoundSettingsPreferTheDesktopsOwn) {
    TempDir a, b;
    // Checked while both folders are still empty, since the programs made below would change the
    // answer.
    EXPECT_EQ(find_sound_settings(a.path().string()), std::nullopt);
    b.program("pavucontrol");
    a.program("gnome-control-center");
    auto both = a.path().string() + ":" + b.path().string();
    // The answer is a whole argument list: the full path of the program found, then the argument
    // that goes with that program.
    EXPECT_EQ(find_sound_settings(both),
              (std::vector<std::string>{(a.path() / "gnome-control-center").string(), "sound"}));
    EXPECT_EQ(find_sound_settings(b.path().string()),
              (std::vector<std::string>{(b.path() / "pavucontrol").string(), "--tab=4"}));
}

TEST(Permissions, OpenSettingsStartsSoundSettingsOnlyForTheMicrophone) {
    TempDir dir;
    dir.program("pavucontrol");
    Launches launches;
    LinuxPermissionsOptions options;
    options.search_path = dir.path().string();
    options.launch = launches.launcher();
    auto perms = linux_permissions(options);
    perms->open_settings(Permission::ScreenRecording);
    perms->open_settings(Permission::Accessibility);
    // Neither of the two calls above may reach the launcher, so the single call counted further
    // down can only come from the microphone.
    EXPECT_TRUE(launches.calls.empty());
    perms->open_settings(Permission::Microphone);
    ASSERT_EQ(launches.calls.size(), 1u);
    EXPECT_EQ(launches.calls[0].at(0), (dir.path() / "pavucontrol").string());

    // Nothing installed: nothing started, nothing pretended.
    TempDir empty;
    // The options still carry the same launcher, so a program started from the empty folder would
    // raise the count above the one left from before.
    options.search_path = empty.path().string();
    linux_permissions(options)->open_settings(Permission::Microphone);
    EXPECT_EQ(launches.calls.size(), 1u);
}

// Here the request reaches a sound server that answers, and the settings open. The next test
// points the same request at a socket that does not exist and expects no launch.
TEST(Permissions, RequestOpensSettingsOnceTheSourceAnswered) {
    if (!have_pulse()) GTEST_SKIP() << "needs PULSE_SERVER (scripts/with-services.sh)";
    TempDir dir;
    dir.program("gnome-control-center");
    Launches launches;
    LinuxPermissionsOptions options;
    options.search_path = dir.path().string();
    options.launch = launches.launcher();
    auto perms = linux_permissions(options);
    perms->request(Permission::ScreenRecording);
    perms->request(Permission::Accessibility);
    EXPECT_TRUE(launches.calls.empty());
    perms->request(Permission::Microphone);
    ASSERT_EQ(launches.calls.size(), 1u);
    EXPECT_EQ(launches.calls[0].at(1), "sound");
}

TEST(Permissions, RequestWithoutSoundServerOpensNothing) {
    TempDir dir;
    dir.program("pavucontrol");
    Launches launches;
    LinuxPermissionsOptions options;
    options.pulse_server = "unix:" + (dir.path() / "no-such-socket").string();
    options.search_path = dir.path().string();
    options.launch = launches.launcher();
    linux_permissions(options)->request(Permission::Microphone);
    std::lock_guard lock(launches.mutex);
    EXPECT_TRUE(launches.calls.empty());
}

TEST(Permissions, LaunchDetachedReportsWhetherItStarted) {
    TempDir dir;
    // The program ends at once, so true means that it was started, not that it is still running.
    EXPECT_TRUE(launch_detached({"/bin/true"}));
    EXPECT_FALSE(launch_detached({(dir.path() / "missing-program").string()}));
    // An empty argument list names no program and is reported as a failure to start.
    EXPECT_FALSE(launch_detached({}));
}

// A settings program may print a lot and must not see the app's open files. The program writes
// more than a pipe and an output buffer hold, then reports through a FIFO whether a descriptor
// the app left without close-on-exec reached it.
TEST(Permissions, ALaunchedProgramKeepsRunningAndInheritsNoDescriptors) {
    TempDir dir;
    const auto report = dir.path() / "report";
    ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    const auto program = dir.path() / "sound-settings";
    std::ofstream(program) << "#!/bin/sh\n"
                              "head -c 3000000 /dev/zero\n"
                              "if [ -e /proc/$$/fd/$2 ]; then r=inherited; else r=closed; fi\n"
                              "echo $r > \"$1\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    // F_DUPFD takes the lowest free descriptor from 200 up and leaves the copy without
    // close-on-exec, so an ordinary fork and exec would pass it on.
    const int leaked = ::fcntl(STDIN_FILENO, F_DUPFD, 200);  // no close-on-exec
    ASSERT_GE(leaked, 200);
    // O_NONBLOCK lets the open return although nobody writes yet; a blocking open would wait for a
    // program that is started only afterwards. O_CLOEXEC keeps this descriptor out of the question
    // being tested.
    const int reader = ::open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // The script receives the FIFO's path as $1 and the descriptor number as $2, which it looks up
    // under its own /proc entry.
    const bool started = launch_detached({program.string(), report.string(), std::to_string(leaked)});
    ::close(leaked);
    ASSERT_TRUE(started);

    // The wait is needed because a read from a FIFO without a writer returns 0 at once. Poll gives
    // 1 when the report is there and 0 after 60 seconds.
    pollfd ready{reader, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the program never got to its report";
    char text[32] = {};
    // One byte is left unread so that the zeroed buffer always ends the text, as the string
    // comparison below requires.
    const ssize_t got = ::read(reader, text, sizeof text - 1);
    ::close(reader);
    ASSERT_GT(got, 0);
    EXPECT_STREQ(text, "closed\n");
}

}  // namespace
}  // namespace tolvarin::platform
