#pragma once
// An Xvfb display of the test's own, so that synthetic keys of one test never mix with those of
// another test running at the same time on the shared display.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tolvarin::test_support {

class PrivateDisplay {
public:
    // Never: started with -noreset. WhenLastClientLeaves: as Xvfb does by default, the server
    // resets (and forgets what clients left on it) each time its last client disconnects.
    enum class Reset { Never, WhenLastClientLeaves };

    explicit PrivateDisplay(Reset reset = Reset::Never) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 3);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                     reset == Reset::Never ? "-noreset" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            return;
        }
        pid_ = pid;
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~PrivateDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", or empty when Xvfb could not be started.
    const std::string& name() const { return name_; }
    bool ok() const { return !name_.empty(); }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// Points every X client of this process at a display of its own (DISPLAY), started on first use.
// Call it before the first client: the display outlives the clients made after it.
inline bool use_private_display() {
    static PrivateDisplay display;
    static const bool ready = display.ok() && ::setenv("DISPLAY", display.name().c_str(), 1) == 0;
    return ready;
}

}  // namespace tolvarin::test_support
