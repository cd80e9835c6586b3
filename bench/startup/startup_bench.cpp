// Whole-process start-up of the real program under an X display: from spawning it to its "ready"
// line (setup hook done, overlay shown), and its resident memory once idle. Uses DISPLAY when set,
// else starts its own Xvfb. Each run gets fresh data, config and runtime folders.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
class Display {
public:
    Display() {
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
    ~Display() {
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

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void BM_StartupToOverlayShown(benchmark::State& state) {
    static Display display;
    if (display.name().empty()) {
        state.SkipWithError("no X display and Xvfb could not start");
        return;
    }
    double last_rss = 0, last_ready_ms = 0;
    for (auto _ : state) {
        char pattern[] = "/tmp/tolvarin-bench-startup-XXXXXX";
        fs::path root = mkdtemp(pattern);
        for (const char* d : {"data", "config", "run", "home"}) fs::create_directories(root / d);
        fs::permissions(root / "run", fs::perms::owner_all);
        fs::create_directories(root / "data" / "com.wendrak.tolvarin");
        // As on a user's machine after onboarding: only the overlay opens.
        std::ofstream(root / "data" / "com.wendrak.tolvarin" / "settings.json") << R"({"onboardingDone": true})";

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("XDG_", 0) == 0 || entry.rfind("HOME=", 0) == 0) continue;
            env.push_back(entry);
        }
        env.push_back("DISPLAY=" + display.name());
        env.push_back("HOME=" + (root / "home").string());
        env.push_back("XDG_DATA_HOME=" + (root / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
        env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());

        const auto started = Clock::now();
        pid_t pid = spawn({TOLVARIN_EXE}, env, root / "out.log");
        bool ready = false;
        std::string text;
        while (Clock::now() - started < std::chrono::seconds(60)) {
            text = read_file(root / "out.log");
            if (text.find("[tolvarin_lib][INFO] tolvarin ") != std::string::npos) {
                ready = true;
                break;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(elapsed);
        if (!ready) {
            state.SkipWithError(("tolvarin did not become ready: " + text).c_str());
        } else {
            auto at = text.find(" ready in ");
            if (at != std::string::npos) last_ready_ms = std::stod(text.substr(at + 10));
            // Idle: the pages have loaded and the first retention pass is done.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            last_rss = static_cast<double>(rss_kib(pid));
        }
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root, ec);
        if (!ready) break;
    }
    state.counters["idle_rss_kib"] = last_rss;
    state.counters["setup_ms"] = last_ready_ms;
}
BENCHMARK(BM_StartupToOverlayShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
