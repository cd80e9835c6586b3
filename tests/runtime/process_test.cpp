// Child processes against real programs (/bin/sh scripts, cat, bash).
#include "runtime/process.hpp"
#include "tests/runtime/helpers.hpp"
#include "tests/support/test_timers.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvarin::runtime {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Starts real programs and checks what passes through their pipes, how they end and what they
// inherit. Most tests get a child from sh() or spawn_ok(), talk to it through the Process methods
// and bound the blocking calls with generous(), so a stall shows as a failed check. Tests of a
// timeout use FakeTime instead: a second thread waits until a deadline is scheduled and only then
// moves the clock. Tests of cancel fire a CancelToken from another thread. The last group uses
// run(), which takes the input and gives back output, errors and exit status in one call.
Process spawn_ok(Command command) {
    Result<Process> process = Process::spawn(command);
    if (!process.ok()) ADD_FAILURE() << "spawn failed: " << process.error().display();
    return std::move(process).value();
}

Process sh(const std::string& script) { return spawn_ok(Command({"/bin/sh", "-c", script})); }

// Made anew for each call, so every wait gets the full bound and does not share it with earlier
// ones.
Deadline generous() { return test_support::deadline_after(kGenerous); }

// A pid is gone when /proc has no entry for it, or only a zombie no one has reaped yet.
bool pid_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain spaces or a ')'. Searching from the end finds the right one: in "12 (a) b) S 1" the
    // letter is two places after the last ')'.
    auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && (line[paren + 2] == 'Z' || line[paren + 2] == 'X');
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so it needs a writable string of our own.
        std::string pattern = (fs::temp_directory_path() / "tolvarin-runtime-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// Both line endings are stripped, the empty line between them is kept as "", and "three" is still
// handed over when the stream ends without a newline.
TEST(Process, ReadsLinesIncludingCrLfAndALastLineWithoutNewline) {
    Process p = sh("printf 'one\\ntwo\\r\\n\\nthree'");
    std::vector<std::string> lines;
    for (;;) {
        Waited<std::string> line = p.read_line(CancelToken::none(), generous());
        if (!line.ok()) {
            // The loop stops on any failure, so this tells a real end of output from a timeout.
            EXPECT_TRUE(line.closed());
            break;
        }
        lines.push_back(*line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
    Waited<ExitStatus> status = p.wait(CancelToken::none(), generous());
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success());
}

// A line that arrives in pieces is handed over whole, and only once its newline came. The
// deadline runs on a fake clock, so "not yet" is checked without waiting in real time.
TEST(Process, PartialLineWaitsForItsNewline) {
    FakeTime time;
    Process p = sh("printf 'partial'; read reply; printf '%s rest\\n' \"$reply\"");
    // The clock may move only once something is scheduled. Moved earlier, the deadline would be
    // set five seconds after the new time and nothing would ever reach it.
    std::thread mover([&] {
        time.wait_pending(1);
        time.advance(std::chrono::seconds(5));
    });
    Waited<std::string> early = p.read_line(CancelToken::none(), Deadline::after(std::chrono::seconds(5), time.timers));
    mover.join();
    EXPECT_TRUE(early.timed_out()) << "a line without its newline must not be returned";
    ASSERT_TRUE(p.write_stdin("go\n", CancelToken::none(), generous()).ok());
    // The timed-out read must have kept "partial" in the buffer. The child reads "go" and prints
    // "go rest", and the two pieces join into one line.
    Waited<std::string> line = p.read_line(CancelToken::none(), generous());
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, "partialgo rest");
}

TEST(Process, ReadSomeNeverSplitsAUtf8Character) {
    // "é" is \303\251: the child writes its first byte, then waits before writing the second.
    Process p = sh("printf 'a\\303'; read go; printf '\\251 b\\n'");
    // The child has written 'a' and the byte \303, but only "a" may come out; the unfinished
    // character is held back.
    Waited<std::string> first = p.read_some(CancelToken::none(), generous());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, "a");
    ASSERT_TRUE(p.write_stdin("\n", CancelToken::none(), generous()).ok());
    std::string rest;
    // read_some() may return any part of what is there, so the pieces are collected up to the
    // newline.
    while (rest.find('\n') == std::string::npos) {
        Waited<std::string> more = p.read_some(CancelToken::none(), generous());
        ASSERT_TRUE(more.ok());
        rest += *more;
    }
    // The held-back byte reappears in front of its second half: \xC3 and \xA9 together are "é".
    EXPECT_EQ(rest, "\xC3\xA9 b\n");
}

// A child that writes far more to stderr than a pipe holds must not stall: stderr is drained
// all the time into a bounded tail.
TEST(Process, HugeStderrIsDrainedIntoABoundedTail) {
    // "done" is written to stdout only after all the stderr output, so reading it first proves
    // that stderr was drained without anyone asking for it.
    Command command({"/bin/sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; echo 'end of errors' >&2; echo done"});
    command.stderr_tail_bytes = 4096;
    Process p = spawn_ok(command);
    Waited<std::string> line = p.read_line(CancelToken::none(), generous());
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, "done");
    // Read to the end before the byte count is checked, so that the count is final.
    Waited<std::string> tail = p.read_stderr_to_end(CancelToken::none(), generous());
    ASSERT_TRUE(tail.ok());
    // The 14 is "end of errors" with its newline. The counter covers everything written, while the
    // tail keeps at most the last 4096 bytes.
    EXPECT_EQ(p.stderr_bytes(), 3000000u + 14u);
    EXPECT_LE(tail->size(), 4096u);
    EXPECT_TRUE(tail->ends_with("eeeend of errors\n")) << tail->substr(tail->size() - 40);
}

// Unread stdout is bounded: the child waits for the reader, and nothing is lost.
TEST(Process, StdoutBackpressureLosesNothing) {
    Command command({"/bin/sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x; echo"});
    // Far smaller than the 1000001 bytes written, so the child is held up again and again while
    // the test reads.
    command.stdout_buffer_bytes = 4096;
    Process p = spawn_ok(command);
    Waited<std::string> all = p.read_to_end(CancelToken::none(), generous());
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 1000001u);
    // The first byte that is not 'x' sits at index 1000000, the closing newline, so nothing is
    // missing or out of place before it.
    EXPECT_EQ(all->find_first_not_of('x'), 1000000u);
}

TEST(Process, ChildThatDiesBeforeOutput) {
    Process p = sh("exit 3");
    EXPECT_TRUE(p.read_line(CancelToken::none(), generous()).closed());
    Waited<ExitStatus> status = p.wait(CancelToken::none(), generous());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 3);
    EXPECT_FALSE(status->success());
    EXPECT_EQ(status->describe(), "exit code 3");
    // Writing to a child that is gone reports Closed; it must not raise SIGPIPE in this process.
    Waited<void> written = p.write_stdin(std::string(1 << 20, 'x'), CancelToken::none(), generous());
    EXPECT_TRUE(written.closed());
}

TEST(Process, ExitBySignalIsReported) {
    // The shell sends the signal to itself, so it ends with a signal number and no exit code.
    Process p = sh("kill -TERM $$");
    Waited<ExitStatus> status = p.wait(CancelToken::none(), generous());
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(status->code.has_value());
    EXPECT_EQ(status->signal, SIGTERM);
    EXPECT_EQ(status->describe(), "killed by signal 15");
}

TEST(Process, CatEchoesWhatIsWrittenLineByLine) {
    Process p = spawn_ok(Command({"cat"}));
    // Each line is read back before the next is written, so cat must answer while its input is
    // still open. The last text has multi-byte characters, which must pass unchanged.
    for (const char* text : {"first", "second line", "ünïcödé"}) {
        ASSERT_TRUE(p.write_stdin(std::string(text) + "\n", CancelToken::none(), generous()).ok());
        Waited<std::string> line = p.read_line(CancelToken::none(), generous());
        ASSERT_TRUE(line.ok());
        EXPECT_EQ(*line, text);
    }
    // End of input makes cat exit, which closes its output; otherwise the next read would wait for
    // its deadline.
    p.close_stdin();
    EXPECT_TRUE(p.read_line(CancelToken::none(), generous()).closed());
    EXPECT_TRUE(p.wait(CancelToken::none(), generous())->success());
}

// Every blocking call on a child that stalls forever ends on cancel.
TEST(Process, CancelEndsBlockedReadWriteAndWait) {
    // `exec` turns the shell into sleep, which neither reads nor writes, so every call below
    // blocks. One child serves all the cases, so a cancelled call must leave the Process usable
    // for the next.
    Process p = sh("exec sleep 100000");
    struct Case {
        const char* name;
        // The calls return different Waited types, so each case hands back only the error they
        // have in common.
        std::function<WaitError(Process&, const CancelToken&)> call;
    };
    const std::vector<Case> cases = {
        {"read_line", [](Process& p, const CancelToken& t) { return p.read_line(t).error(); }},
        {"read_some", [](Process& p, const CancelToken& t) { return p.read_some(t).error(); }},
        {"read_to_end", [](Process& p, const CancelToken& t) { return p.read_to_end(t).error(); }},
        // 8 MiB: far more than the pipe holds, and the child never reads.
        {"write_stdin", [](Process& p, const CancelToken& t) { return p.write_stdin(std::string(8 << 20, 'x'), t).error(); }},
        {"wait", [](Process& p, const CancelToken& t) { return p.wait(t).error(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CancelToken token;
        // The cancel may come before the call starts or while it is blocked; the result must be
        // the same.
        std::thread canceller([token] { token.cancel(); });
        WaitError error = finishes([&] { return c.call(p, token); });
        canceller.join();
        EXPECT_EQ(error, WaitError::Cancelled);
    }
    EXPECT_FALSE(p.try_wait().has_value()) << "cancelling a wait leaves the child running";
}

TEST(Process, WriteToAChildThatDoesNotReadTimesOut) {
    FakeTime time;
    Process p = sh("exec sleep 100000");
    std::thread mover([&] {
        time.wait_pending(1);
        time.advance(std::chrono::seconds(2));
    });
    // The pipe takes the first part and then stays full, so the write is stuck partway when the
    // deadline passes.
    Waited<void> written = p.write_stdin(std::string(8 << 20, 'x'), CancelToken::none(),
                                         Deadline::after(std::chrono::seconds(2), time.timers));
    mover.join();
    EXPECT_TRUE(written.timed_out());
}

// Destroying a Process kills the whole group it started, grandchildren included, and reaps it.
TEST(Process, DestructionKillsTheGroupAndReaps) {
    pid_t child = -1;
    pid_t grandchild = -1;
    {
        // The script prints the pid of its background sleep, and `wait` keeps the shell alive so
        // that both processes exist when the scope ends.
        Process p = sh("sleep 100000 & echo $!; wait");
        child = p.pid();
        Waited<std::string> line = p.read_line(CancelToken::none(), generous());
        ASSERT_TRUE(line.ok());
        grandchild = std::stoi(*line);
        // Shows that the grandchild was running, since otherwise the check after the scope would
        // prove nothing.
        ASSERT_FALSE(pid_gone(grandchild));
    }
    EXPECT_TRUE(pid_gone(child));
    errno = 0;
    // Signal 0 delivers nothing and only looks the pid up. It would still succeed for a zombie, so
    // ESRCH shows that the child was reaped.
    EXPECT_EQ(::kill(child, 0), -1) << "the child must be reaped, not left a zombie";
    EXPECT_EQ(errno, ESRCH);
    // Polled, unlike the child: the grandchild is not ours to reap, so its entry can outlive the
    // destructor for a moment.
    EXPECT_TRUE(eventually([&] { return pid_gone(grandchild); }));
}

TEST(Process, TerminateLetsTheChildStopCleanly) {
    // "ready" is printed after the trap is set, so reading it first makes sure the signal cannot
    // arrive before the handler exists. `read never` then keeps the shell waiting.
    Process p = sh("trap 'echo stopping; exit 0' TERM; echo ready; read never");
    ASSERT_EQ(*p.read_line(CancelToken::none(), generous()), "ready");
    p.terminate();
    EXPECT_EQ(*p.read_line(CancelToken::none(), generous()), "stopping");
    Waited<ExitStatus> status = p.wait(CancelToken::none(), generous());
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success());
}

TEST(Process, KillReturnsTheSignalAndIsIdempotent) {
    Process p = sh("exec sleep 100000");
    ExitStatus status = p.kill();
    EXPECT_EQ(status.signal, SIGKILL);
    // The child is already gone, so the second call has to give the same status again.
    EXPECT_EQ(p.kill().signal, SIGKILL);
    EXPECT_TRUE(p.read_line(CancelToken::none(), generous()).closed());
    EXPECT_TRUE(p.write_stdin("late", CancelToken::none(), generous()).closed());
}

TEST(Process, EnvironmentEditsAreVisibleToTheChild) {
    ::setenv("TOLVARIN_TEST_REMOVED", "present", 1);
    ::setenv("TOLVARIN_TEST_REPLACED", "old", 1);
    // `${NAME-unset}` prints "unset" only if the variable is absent, not if it is empty.
    // `${HOME:+home}` prints "home" if HOME has a value, which shows that untouched variables are
    // inherited.
    Command command({"/bin/sh", "-c",
                     "printf '%s|%s|%s|%s' \"$TOLVARIN_TEST_ADDED\" \"${TOLVARIN_TEST_REMOVED-unset}\" "
                     "\"$TOLVARIN_TEST_REPLACED\" \"${HOME:+home}\""});
    command.env("TOLVARIN_TEST_ADDED", "a b=c").env_remove("TOLVARIN_TEST_REMOVED").env("TOLVARIN_TEST_REPLACED", "new");
    Process p = spawn_ok(command);
    Waited<std::string> out = p.read_to_end(CancelToken::none(), generous());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, "a b=c|unset|new|home");

    Command bare({"/bin/sh", "-c", "env"});
    bare.env_clear().env("ONLY", "1");
    Process q = spawn_ok(bare);
    Waited<std::string> env = q.read_to_end(CancelToken::none(), generous());
    ASSERT_TRUE(env.ok());
    // A shell may add variables of its own, such as PWD, so the output is searched and not
    // compared as a whole.
    EXPECT_NE(env->find("ONLY=1"), std::string::npos);
    // This variable is still set in the test process at this point, so its absence is due to
    // env_clear().
    EXPECT_EQ(env->find("TOLVARIN_TEST_REPLACED"), std::string::npos);
    ::unsetenv("TOLVARIN_TEST_REMOVED");
    ::unsetenv("TOLVARIN_TEST_REPLACED");
}

TEST(Process, WorkingDirectoryAndNoLeakedDescriptors) {
    TempDir dir;
    // A descriptor of ours without close-on-exec must still not reach the child.
    int fd = ::open("/dev/null", O_RDONLY);
    // dup2 gives the copy a fixed number the script can look for, and the copy does not carry
    // close-on-exec.
    ASSERT_GE(::dup2(fd, 57), 0);
    Command command({"/bin/sh", "-c", "pwd; if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo clean; fi"});
    command.current_dir(dir.path.string());
    Process p = spawn_ok(command);
    // The temporary directory may be reached through a symbolic link, so the expected path is
    // resolved before comparing.
    EXPECT_EQ(*p.read_line(CancelToken::none(), generous()), fs::canonical(dir.path).string());
    EXPECT_EQ(*p.read_line(CancelToken::none(), generous()), "clean");
    ::close(57);
    ::close(fd);
}

TEST(Process, SpawnErrors) {
    struct Case {
        const char* name;
        Command command;
        AppError::Kind kind;
    };
    // Invalid is for commands that are malformed in themselves, NotFound for a program or
    // directory that is not there. The strings with a NUL pass their length of 3 because a plain
    // literal would end at the NUL. The PATH case shows that a bare name is looked up with the
    // child's edited PATH.
    const std::vector<Case> cases = {
        {"empty argv", Command(), AppError::Kind::Invalid},
        {"unknown program", Command({"tolvarin-no-such-program"}), AppError::Kind::NotFound},
        {"path that does not exist", Command({"/nonexistent/bin/tool"}), AppError::Kind::NotFound},
        {"missing working directory", Command({"/bin/sh", "-c", "true"}).current_dir("/nonexistent/dir"),
         AppError::Kind::NotFound},
        {"PATH edit hides the program", Command({"sh", "-c", "true"}).env("PATH", "/nonexistent"), AppError::Kind::NotFound},
        {"bad variable name", Command({"/bin/sh", "-c", "true"}).env("A=B", "x"), AppError::Kind::Invalid},
        {"NUL in an argument", Command({"/bin/echo", std::string("a\0b", 3)}), AppError::Kind::Invalid},
        {"NUL in a value", Command({"/bin/echo"}).env("V", std::string("a\0b", 3)), AppError::Kind::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Process> p = Process::spawn(c.command);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().kind(), c.kind) << p.error().display();
        EXPECT_FALSE(p.error().display().empty());
    }
}

// The kernel's per-argument limit is 131072 bytes with the NUL: one byte less still starts.
TEST(Process, ArgumentSizeLimits) {
    std::string at_limit(kMaxArgStrlen - 1, 'p');
    // The "sh" after the script becomes $0, so the long text is $1. `printf %s` adds no newline,
    // so `wc -c` counts exactly the argument's 131071 bytes.
    Process p = spawn_ok(Command({"/bin/sh", "-c", "printf %s \"$1\" | wc -c", "sh", at_limit}));
    Waited<std::string> count = p.read_line(CancelToken::none(), generous());
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(std::stoul(*count), kMaxArgStrlen - 1);

    // One character more than above: 131072 bytes and then the NUL, just over the limit.
    Result<Process> one_too_long = Process::spawn(Command({"/bin/echo", std::string(kMaxArgStrlen, 'p')}));
    ASSERT_FALSE(one_too_long.ok());
    EXPECT_EQ(one_too_long.error().kind(), AppError::Kind::Invalid);
    EXPECT_EQ(one_too_long.error().text(),
              "The text is too long to pass to echo on its command line (131072 bytes; the system allows at most "
              "131071 bytes in one argument).");

    long arg_max = ::sysconf(_SC_ARG_MAX);
    Command many({"/bin/echo"});
    // Each argument is well below the limit for a single one, so only the total can fail. With an
    // ARG_MAX of 2097152 the loop adds 21 arguments, 2100000 bytes in all.
    for (long total = 0; total <= arg_max; total += 100000) many.arg(std::string(100000, 'q'));
    Result<Process> too_many = Process::spawn(many);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error().kind(), AppError::Kind::Invalid);
    EXPECT_NE(too_many.error().display().find("The command line for echo is too long"), std::string::npos);

    // An environment entry falls under the same size limit, and here the value alone already
    // reaches it.
    Result<Process> huge_env = Process::spawn(Command({"/bin/echo"}).env("BIG", std::string(kMaxArgStrlen, 'e')));
    ASSERT_FALSE(huge_env.ok());
    EXPECT_NE(huge_env.error().display().find("The environment variable BIG"), std::string::npos);
    EXPECT_EQ(huge_env.error().display().find("eeee"), std::string::npos) << "a value is never echoed back";
}

TEST(FindExecutable, LooksAlongPath) {
    TempDir dir;
    auto make = [&](const std::string& name, fs::perms perms) {
        std::ofstream(dir.path / name) << "#!/bin/sh\n";
        fs::permissions(dir.path / name, perms);
    };
    make("tool", fs::perms::owner_all);
    make("plain", fs::perms::owner_read | fs::perms::owner_write);
    // Directories normally carry execute permission too, so checking that bit alone would accept
    // this one.
    fs::create_directory(dir.path / "folder");
    std::string d = dir.path.string();
    struct Case {
        const char* name;
        std::string path_var;
        std::optional<std::string> expected;
    };
    // In the "sh" case the search must get past a missing directory and the empty entry between
    // the two colons before it reaches /bin.
    const std::vector<Case> cases = {
        {"tool", "/nonexistent:" + d, d + "/tool"},
        {"plain", d, std::nullopt},   // not executable
        {"folder", d, std::nullopt},  // a directory
        {"sh", "/nonexistent::/bin", "/bin/sh"},
        {"tool", "/bin", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + c.path_var);
        EXPECT_EQ(find_executable(c.name, c.path_var), c.expected);
    }
    EXPECT_EQ(find_executable(d + "/tool", ""), d + "/tool") << "a name with a slash is taken as it is";
    // A slash skips the PATH search but not the check that the file can be executed.
    EXPECT_EQ(find_executable(d + "/plain", "/bin"), std::nullopt);
    EXPECT_EQ(find_executable("", "/bin"), std::nullopt);
}

TEST(Run, LoginShellPathInOneCall) {
    Result<Output> out = run_with_timeout({"bash", "-lc", "echo $PATH"}, "", std::chrono::seconds(5) + kGenerous,
                                      test_support::test_timers());
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_TRUE(out->status.success());
    // What the login shell puts in PATH differs between machines, so only a part that is sure to
    // occur is looked for.
    EXPECT_NE(out->out.find("/bin"), std::string::npos);
}

// Input and output bigger than a pipe in both directions at once must not deadlock.
TEST(Run, LargeInputRoundTripsThroughCat) {
    std::string input;
    // Numbered lines make every stretch of the 4 MiB different, so lost, repeated or reordered
    // data shows up in the comparison.
    for (int i = 0; input.size() < (4u << 20); ++i) input += "line " + std::to_string(i) + "\n";
    Result<Output> out = run(Command({"cat"}), input, generous());
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->out, input);
}

TEST(Run, CapturesStderrAndNonZeroExit) {
    Result<Output> out = run(Command({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}), "", generous());
    // A non-zero exit is not an error of run() itself: the result is ok and the code 4 is found in
    // its status.
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->out, "out\n");
    EXPECT_EQ(out->err, "err\n");
    EXPECT_EQ(out->status.code, 4);
}

TEST(Run, TimeOutAndCancelKillTheChild) {
    FakeTime time;
    // With zero seconds the deadline is due from the start, so the fake clock never has to move.
    Deadline passed = Deadline::after(std::chrono::seconds(0), time.timers);
    Result<Output> timed_out = run(Command({"/bin/sh", "-c", "exec sleep 100000"}), "", passed);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().kind(), AppError::Kind::Io);
    // The message names the program by the last part of its path, "sh" for /bin/sh.
    EXPECT_EQ(timed_out.error().display(), "sh did not finish in time and was stopped");

    CancelToken token;
    std::thread canceller([token] { token.cancel(); });
    // The generous deadline is far off, so the token is what ends this run, and the error must say
    // cancelled and not timed out.
    Result<Output> cancelled = finishes([&] { return run(Command({"/bin/sh", "-c", "exec sleep 100000"}), "", generous(), token); });
    canceller.join();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(cancelled.error().is_cancelled());
}

}  // namespace
}  // namespace tolvarin::runtime
