#pragma once
// Child processes with piped standard streams.
//
// Started without a shell (argv as given), in a process group of their own, with only the three
// standard descriptors inherited. A small I/O thread per child keeps stderr drained into a bounded
// tail, reads stdout into a buffer (bounded, so a child that outruns its reader waits) and writes
// what was queued for stdin; every read, write and wait here observes a CancelToken and a Deadline.
// Destroying a Process kills its group (SIGKILL) and reaps it.
//
// One thread may read stdout while another writes stdin; use one reader and one writer at a time.
// A moved-from Process must not be used.

#include "core/error.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarin::runtime {

// The kernel's limit on one argument or environment string, terminating NUL included.
inline constexpr std::size_t kMaxArgStrlen = 131072;

struct ExitStatus {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal ended it

    bool success() const { return code == 0; }
    // "exit code 2", "killed by signal 9".
    std::string describe() const;
};

struct Command {
    std::vector<std::string> argv;  // argv[0] is a path or a name looked up in the child's PATH
    std::optional<std::string> cwd;
    bool clear_env = false;
    // Applied in order on top of the current environment (or an empty one): value or unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> env_edits;
    std::size_t stderr_tail_bytes = 64 * 1024;
    // Unread stdout kept at most; past it the child waits until the reader catches up.
    std::size_t stdout_buffer_bytes = 1024 * 1024;

    Command() = default;
    explicit Command(std::vector<std::string> args) : argv(std::move(args)) {}
    Command& arg(std::string value) {
        argv.push_back(std::move(value));
        return *this;
    }
    Command& current_dir(std::string dir) {
        cwd = std::move(dir);
        return *this;
    }
    Command& env(std::string key, std::string value) {
        env_edits.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    Command& env_remove(std::string key) {
        env_edits.emplace_back(std::move(key), std::nullopt);
        return *this;
    }
    Command& env_clear() {
        clear_env = true;
        env_edits.clear();
        return *this;
    }
};

// The environment the child would get ("KEY=value" strings).
std::vector<std::string> child_environment(const Command& command);

// Refuses arguments the kernel would reject with E2BIG: one string of kMaxArgStrlen bytes or more
// (NUL included), or everything together past sysconf(_SC_ARG_MAX). AppError::invalid with a
// sentence a user can act on.
Status check_argument_sizes(const std::vector<std::string>& argv, const std::vector<std::string>& envp);

// The first executable regular file named `name` in the colon-separated `path_var`; a name with
// a slash is checked as it is. Empty entries of PATH mean the current directory.
std::optional<std::string> find_executable(std::string_view name, std::string_view path_var);

class Process {
public:
    // NotFound when the program is not found; Invalid for an empty argv or arguments too long;
    // Io when the system refuses to start it.
    static Result<Process> spawn(const Command& command);

    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();  // kill() unless already reaped

    int pid() const;

    // The next line of stdout without its "\n" (or "\r\n"); a last line without a newline comes
    // at the end of output; a line longer than Command::stdout_buffer_bytes comes in parts.
    // Closed at the end of output.
    Waited<std::string> read_line(const CancelToken& token = CancelToken::none(),
                                  const Deadline& deadline = Deadline::never());
    // What stdout has so far (at least one byte), never splitting a UTF-8 sequence except at the
    // end of output. Closed at the end of output.
    Waited<std::string> read_some(const CancelToken& token = CancelToken::none(),
                                  const Deadline& deadline = Deadline::never());
    // All remaining stdout until the end of output.
    Waited<std::string> read_to_end(const CancelToken& token = CancelToken::none(),
                                    const Deadline& deadline = Deadline::never());

    // Ok once every byte reached the pipe; Closed when the child no longer reads its stdin. On
    // cancel or time-out what was not yet written is dropped.
    Waited<void> write_stdin(std::string_view data, const CancelToken& token = CancelToken::none(),
                             const Deadline& deadline = Deadline::never());
    // End of input for the child, after what was already queued.
    void close_stdin();

    // The child's exit (it is reaped at destruction or kill()).
    Waited<ExitStatus> wait(const CancelToken& token = CancelToken::none(),
                            const Deadline& deadline = Deadline::never());
    std::optional<ExitStatus> try_wait() const;

    // Non-blocking forms: Empty when nothing is ready yet.
    Waited<std::string> try_read_line();
    Waited<std::string> try_read_some();
    // Counts every change of state (output, end of output, input written, exit). on_change(seen,
    // fn) runs fn once the count differs from `seen` (at once if it already does); the awaitable
    // forms in runtime/asio.hpp wait this way without holding a thread.
    std::uint64_t change_count() const;
    [[nodiscard]] ReadyWake on_change(std::uint64_t seen, std::function<void()> fn);

    // SIGTERM to the child's process group: a polite stop before kill(). Does not wait.
    void terminate();

    // SIGKILL to the child's process group, then reap. Returns the final status.
    ExitStatus kill();

    // The last stderr bytes (up to Command::stderr_tail_bytes), starting on a UTF-8 boundary.
    std::string stderr_tail() const;
    // The stderr tail once the child closed its stderr.
    Waited<std::string> read_stderr_to_end(const CancelToken& token = CancelToken::none(),
                                           const Deadline& deadline = Deadline::never());
    // Every stderr byte the child wrote, kept or not.
    std::size_t stderr_bytes() const;

    struct Impl;

private:
    explicit Process(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct Output {
    ExitStatus status;
    std::string out;  // stdout
    std::string err;  // stderr tail (the last 1 MiB)
};

// Runs a command to its end with stdin_text as its input. TimedOut becomes AppError::io_message
// naming the program and the time-out; cancel becomes AppError::cancelled(). The child is killed
// in both cases. A non-zero exit is not an error here: look at Output::status.
Result<Output> run(Command command, std::string_view stdin_text, const Deadline& deadline,
                   const CancelToken& token = CancelToken::none());
Result<Output> run_with_timeout(std::vector<std::string> argv, std::string_view stdin_text, Duration timeout,
                                TimerService& timers, const CancelToken& token = CancelToken::none());

}  // namespace tolvarin::runtime
