#pragma once
// The shipped bridge process in a fresh home for the whole-process benchmarks, with the memory and
// CPU figures they read from /proc. TOLVARIN_BENCH_BRIDGE=<path> runs another bridge executable (an
// earlier build, or a wrapper that starts it under a profiler) for paired comparisons.

#include "bench/support.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace tolvarin::bench {

class BridgeProcess {
public:
    // `settings`: the settings.json the bridge starts with; empty for none.
    explicit BridgeProcess(const std::string& home_prefix, const std::string& settings = {})
        : home_(temp_dir(home_prefix)) {
        namespace fs = std::filesystem;
        const fs::path data = home_ / "data" / "com.wendrak.tolvarin";
        fs::create_directories(data);
        if (!settings.empty()) std::ofstream(data / "settings.json") << settings;
        const char* exe = std::getenv("TOLVARIN_BENCH_BRIDGE") ? std::getenv("TOLVARIN_BENCH_BRIDGE") : TOLVARIN_BRIDGE_EXE;
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::setenv("HOME", home_.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
            ::execl(exe, exe, "--port", "0", nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
        char line[1024] = {};
        const std::string prefix = "listening on http://127.0.0.1:";
        while (out_ && port_ == 0 && std::fgets(line, sizeof line, out_))
            if (std::string(line).starts_with(prefix)) port_ = std::stoi(std::string(line).substr(prefix.size()));
    }
    ~BridgeProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_) std::fclose(out_);
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    // A memory figure of the bridge in KiB ("VmRSS:", "VmHWM:", "RssAnon:"), -1 when unreadable.
    std::int64_t status_kib(std::string_view key) const {
        std::ifstream in(fmt::format("/proc/{}/status", pid_));
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
        return -1;
    }

    // CPU time the bridge has used so far (all its threads), in milliseconds.
    double cpu_ms() const {
        std::ifstream in(fmt::format("/proc/{}/stat", pid_));
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // Fields after the command's closing parenthesis: state is the 3rd field, utime the 14th.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i >= 14) ticks += std::stod(field);
        return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    std::filesystem::path home_;
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    int port_ = 0;
};

}  // namespace tolvarin::bench
