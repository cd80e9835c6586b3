#include "platform/process_control.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

namespace tolvarin::platform {
namespace {

TEST(ProcessControl, RestartAsksTheLoopToEndWithTheRestartCode) {
    std::vector<int> ended;
    LoopProcessControl control([&](int code) { ended.push_back(code); });
    control.exit(0);
    control.restart();
    EXPECT_EQ(ended, (std::vector<int>{0, 2147483647}));
}

// Runs `replace` in a forked child whose standard output is captured; answers the child's exit
// status (99 when `replace` returned) and what it printed.
std::pair<int, std::string> run_replaced(const std::function<void()>& replace) {
    int out[2];
    if (pipe(out) != 0) return {-1, ""};
    pid_t child = fork();
    if (child < 0) return {-1, ""};
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        replace();
        _exit(99);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return {-1, text};
    return {WEXITSTATUS(status), text};
}

// A forked child re-executes this test program; the fresh image lists its tests and exits, which
// shows that the process image was replaced by the same executable with the given arguments.
TEST(ProcessControl, ReexecStartsTheSameProgramAfresh) {
    auto [status, text] = run_replaced([] { reexec_self({"--gtest_list_tests", "--gtest_filter=ProcessControl.*"}); });
    EXPECT_EQ(status, 0);
    EXPECT_NE(text.find("ReexecStartsTheSameProgramAfresh"), std::string::npos) << text;
}

// After an update the restart starts the new tree's program by its path, not the replaced image.
TEST(ProcessControl, RestartIntoNamesTheProgramToStart) {
    FakeProcessControl control;
    EXPECT_FALSE(control.restart_program());
    control.restart_into("/opt/tolvarin/bin/tolvarin");
    EXPECT_EQ(control.codes(), std::vector<int>{kRestartCode});
    EXPECT_EQ(control.restart_program(), std::filesystem::path("/opt/tolvarin/bin/tolvarin"));

    auto [status, text] = run_replaced([] { reexec("/bin/echo", {"started", "by path"}); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text, "started by path\n");
    EXPECT_FALSE(reexec("/nonexistent/tolvarin", {}).display().empty());
}

}  // namespace
}  // namespace tolvarin::platform
