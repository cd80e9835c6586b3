/*
 * Starts a separate program that crashes in a chosen way, then checks how it died and which report
 * its crash handlers left behind. The child and the test share only a temporary crash directory:
 * the child writes into it, and the test collects from it once the child has ended. Faults and a
 * plain abort must end as one native report, while a thrown error or a fatal check must end as a
 * pending panic and no native report.
 */
#include "crash/reports.hpp"
#include "tests/support/basics.hpp"
#include "tests/support/built_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace tolvarin::crash {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::must;

// Runs the crashing child with the sanitizers' signal handlers off, so ours are the ones that
// run; answers the wait status.
int run_child(const fs::path& dir, const std::string& mode) {
    std::vector<std::string> env;
    // Inherited sanitizer options are dropped, not just followed by ours: with two entries of one
    // name, the one that counts would depend on the child's lookup.
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with("ASAN_OPTIONS=") || text.starts_with("UBSAN_OPTIONS=")) continue;
        env.emplace_back(text);
    }
    env.emplace_back(
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
        "use_sigaltstack=0:detect_leaks=0:allow_user_segv_handler=1");
    env.emplace_back("UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0");
    // These pointers lead into the strings of env, so they are taken only after the last entry is
    // added; growing env later could move the strings.
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = TOLVARIN_BUILT(TOLVARIN_CRASH_CHILD);
    std::string dir_arg = dir.string();
    std::string mode_arg = mode;
    char* argv[] = {program.data(), dir_arg.data(), mode_arg.data(), nullptr};
    pid_t pid = 0;
    // Fatal assertions need a void function, so a failed spawn or wait is only noted here. The
    // status then stays 0, which reads as a normal exit and stops the caller at its WIFSIGNALED
    // check.
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
}

class CrashChildTest : public ::testing::Test {
protected:
    // The mark must be written before the first collection: with no mark, a collection only sets
    // one and gives no report.
    void SetUp() override {
        root_ = test_support::make_temp_dir("tolvarin-crash-child");
        context_ = must(CrashContext::for_data_dir(root_, "0.7.18"));
        // Every report from now on is new.
        std::ofstream(context_.crash_dir / kNativeSeenFile) << "0";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // A directory that does not exist counts as 0, because the error ends the loop before its
    // first step.
    std::size_t native_reports() {
        std::size_t count = 0;
        std::error_code ec;
        for (fs::directory_iterator it(context_.reports_dir, ec); !ec && it != fs::directory_iterator(); ++it) ++count;
        return count;
    }

    fs::path root_;
    CrashContext context_;
};

TEST_F(CrashChildTest, NativeCrashesLeaveAReport) {
    struct Case {
        const char* mode;
        int signal;
        const char* message_start;
    };
    // The first case expects the exact address 0x0; the overflow case stops at "0x", since its
    // address depends on where the stack lies.
    const Case cases[] = {
        {"segv", SIGSEGV, "Segmentation fault (SIGSEGV): fault address 0x0"},
        {"overflow", SIGSEGV, "Segmentation fault (SIGSEGV): fault address 0x"},
        {"abort", SIGABRT, "Aborted (SIGABRT)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::error_code ec;
        // Starting without the directory makes the count of 1 below this run's own, and means the
        // child has to create it.
        fs::remove_all(context_.reports_dir, ec);
        int status = run_child(context_.crash_dir, c.mode);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        EXPECT_EQ(native_reports(), 1u);
        auto report = must(collect_crash_report(context_));
        ASSERT_TRUE(report);
        EXPECT_EQ(report->kind, "native");
        EXPECT_THAT(report->message, StartsWith(c.message_start));
        ASSERT_TRUE(report->backtrace);
        EXPECT_THAT(*report->backtrace, HasSubstr("tolvarin_crash_child  +0x"));
        EXPECT_FALSE(fs::exists(context_.crash_dir / kPendingPanicFile));
    }
}

TEST_F(CrashChildTest, PanicsLeaveAPendingReportAndNoNativeOne) {
    struct Case {
        const char* mode;
        const char* message;
        bool located;
    };
    const Case cases[] = {
        {"throw", "disk on fire", false},
        {"fatal", "broken invariant", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        int status = run_child(context_.crash_dir, c.mode);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGABRT);
        EXPECT_EQ(native_reports(), 0u);  // the abort after our own handler writes nothing more
        auto report = must(collect_crash_report(context_));
        ASSERT_TRUE(report);
        EXPECT_EQ(report->kind, "panic");
        EXPECT_EQ(report->message, c.message);
        EXPECT_EQ(report->version, "0.7.18");
        EXPECT_THAT(report->os, StartsWith("Linux "));
        if (c.located) {
            ASSERT_TRUE(report->location);
            EXPECT_THAT(*report->location, ::testing::MatchesRegex(".*crash_child\\.cpp:[0-9]+"));
        } else {
            EXPECT_FALSE(report->location);
        }
        ASSERT_TRUE(report->backtrace);
        EXPECT_FALSE(report->backtrace->empty());
        EXPECT_GT(report->at, 1'700'000'000);
        // Collecting leaves the panic file in place, so without this the next case could read this
        // one's report.
        fs::remove(context_.crash_dir / kPendingPanicFile);
    }
}

}  // namespace
}  // namespace tolvarin::crash
