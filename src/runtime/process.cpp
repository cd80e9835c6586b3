// Child processes: spawning without a shell, the per-child I/O thread, reading, writing,
// waiting and ending them, and run() for a whole exchange.
//
// In this file:
//   commands          exit statuses, the child's environment, argument sizes, PATH lookup
//   Process           the shared state and its I/O thread (poll over the pipes and the pidfd)
//   spawning          moving, dropping and starting a child
//   reading           lines, chunks, the whole output, change wake-ups
//   writing, ending   stdin, wait, terminate and kill
//   standard error    the bounded tail kept of stderr
//   run               one command from start to exit with its output

#include "runtime/process.hpp"

#include "core/log.hpp"
#include "core/thread_role.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a child on three pipes in its own process group and serves it from one I/O thread.
// spawn() checks the command, starts the child and hands the parent's pipe ends to an Impl. From
// then on that thread moves bytes between pipes and buffers under the Impl's mutex, and callers
// wait on the condition variable or leave a one-shot wake-up. Seeing the exit and reaping are
// separate steps: check_exit() records the status but leaves a zombie, and kill() signals the
// group, reaps, then joins the thread. run() strings these together in order: write, close stdin,
// read stdout, wait, read stderr, kill.
extern char** environ;

namespace tolvarin::runtime {

namespace {

constexpr const char* kLogTarget = "tolvarin_lib::runtime";
// The most one read takes from a pipe, so a chatty stream cannot keep the I/O thread from the
// other descriptors for long.
constexpr std::size_t kReadChunk = 64 * 1024;
// How long kill() waits for a SIGKILLed child to be seen dead before it gives up on reaping.
constexpr auto kReapBound = std::chrono::seconds(10);

// The name used in messages: the part after the last slash, so "/usr/bin/git" gives "git". An
// empty argv still yields a usable phrase.
std::string program_name(const std::vector<std::string>& argv) {
    if (argv.empty()) return "the program";
    const std::string& first = argv.front();
    auto slash = first.rfind('/');
    return slash == std::string::npos ? first : first.substr(slash + 1);
}

// Bytes of s from `from` up to the end, less an incomplete UTF-8 sequence at the very end.
std::size_t complete_utf8_end(const std::string& s, std::size_t from) {
    std::size_t end = s.size();
    // Walk back over at most three continuation bytes to the lead byte of the last character.
    std::size_t i = end;
    // Four steps back is enough to know that no valid character is pending, since a UTF-8 sequence
    // has at most three continuation bytes.
    int continuation = 0;
    while (i > from && continuation < 4) {
        unsigned char c = static_cast<unsigned char>(s[i - 1]);
        if ((c & 0xC0) != 0x80) break;
        --i;
        ++continuation;
    }
    if (i == from) return end;  // only continuation bytes: nothing to hold back for
    unsigned char lead = static_cast<unsigned char>(s[i - 1]);
    // The lead byte's high bits give the sequence length; a byte that is no valid lead counts as
    // 1, so malformed text is passed on and not held back. With "a" E2 82 and from 0, i stops at
    // 2, the lead is E2, need is 3 and have is 2, so the result is 1: "a" goes out and the two
    // bytes wait for the third.
    std::size_t need = (lead & 0x80) == 0 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    std::size_t have = end - (i - 1);
    return have < need ? i - 1 : end;
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The -1 left behind makes a second close harmless, which lets ~Impl() close whatever the I/O
// thread has not. It also serves as the "already closed" mark tested for stdin_fd.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Expects the siginfo of a child that has ended: si_status holds the exit code after CLD_EXITED
// and otherwise the signal number. Just one of the two optionals is set.
ExitStatus status_from(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    // The regular-file test is needed because a directory with search permission passes access()
    // with X_OK too.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// ---- commands

std::string ExitStatus::describe() const {
    // Both fields are empty when the status was lost, as check_exit() records on ECHILD; that case
    // gets the last text.
    if (code) return fmt::format("exit code {}", *code);
    if (signal) return fmt::format("killed by signal {}", *signal);
    return "unknown exit status";
}

// Builds the child's "NAME=value" list from this process's environment, or from nothing with
// clear_env. Edits apply in order, so a later edit of the same name wins; an edit without a value
// just removes the variable.
std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> env;
    if (!command.clear_env) {
        for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
    }
    for (const auto& [key, value] : command.env_edits) {
        // The "=" belongs to the prefix so that editing PATH leaves PATH_INFO=... alone. Erasing
        // before adding also removes duplicate entries of the name.
        std::string prefix = key + "=";
        std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
        if (value) env.push_back(prefix + *value);
    }
    return env;
}

// Finds out before the spawn what the kernel would refuse, so that the message can name the
// argument or variable at fault instead of a bare E2BIG.
Status check_argument_sizes(const std::vector<std::string>& argv, const std::vector<std::string>& envp) {
    std::string program = program_name(argv);
    std::size_t total = 0;
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos) {
            return AppError::invalid(fmt::format("An argument for {} contains a NUL character, which a command line cannot carry.", program));
        }
        // The limit counts the terminating NUL, hence the + 1 here and the - 1 in the message: a
        // text of exactly kMaxArgStrlen - 1 bytes still passes.
        if (arg.size() + 1 > kMaxArgStrlen) {
            return AppError::invalid(fmt::format(
                "The text is too long to pass to {} on its command line ({} bytes; the system allows at most {} bytes in one argument).",
                program, arg.size(), kMaxArgStrlen - 1));
        }
        // Each string costs its bytes, its NUL and its slot in the pointer array. With 8-byte
        // pointers, {"ls", "-l"} and no environment come to 11 + 11, plus 16 for the two null
        // pointers added at the end: 38 bytes.
        total += arg.size() + 1 + sizeof(char*);
    }
    for (const auto& entry : envp) {
        if (entry.find('\0') != std::string::npos) {
            // The name ends at the "=" or at the NUL, whichever comes first, so the NUL itself
            // does not get into the message. Without a "=", find() gives npos and the NUL's
            // position wins.
            return AppError::invalid(fmt::format("The environment variable {} for {} contains a NUL character.",
                                                 entry.substr(0, std::min(entry.find('='), entry.find('\0'))), program));
        }
        if (entry.size() + 1 > kMaxArgStrlen) {
            std::string name = entry.substr(0, entry.find('='));
            return AppError::invalid(fmt::format(
                "The environment variable {} is too long to start {} ({} bytes; the system allows at most {} bytes).", name,
                program, entry.size(), kMaxArgStrlen - 1));
        }
        total += entry.size() + 1 + sizeof(char*);
    }
    total += 2 * sizeof(char*);
    long arg_max = ::sysconf(_SC_ARG_MAX);
    // sysconf() returns -1 when it has no limit to report; the total is then left unchecked.
    if (arg_max > 0 && total > static_cast<std::size_t>(arg_max)) {
        return AppError::invalid(fmt::format(
            "The command line for {} is too long ({} bytes with its environment; the system allows at most {} bytes).", program,
            total, arg_max));
    }
    return {};
}

// Looks the name up as a shell would: a name with a slash is taken as a path and PATH is ignored;
// otherwise the first directory holding an executable regular file wins.
std::optional<std::string> find_executable(std::string_view name, std::string_view path_var) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        if (is_executable_file(path)) return path;
        return std::nullopt;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = path_var.find(':', start);
        std::string_view dir = path_var.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        // An empty entry in PATH stands for the current directory: in "/usr/bin::/bin" the second
        // candidate is "./name". An entirely empty path_var is one such entry.
        std::string candidate = dir.empty() ? "./" + std::string(name) : std::string(dir) + "/" + std::string(name);
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        // After a trailing colon start equals the size, which substr() accepts; it gives one last
        // empty entry and then the loop ends.
        start = colon + 1;
    }
}

// ---- Process

struct Process::Impl {
    // pid, program and the two limits are set before the I/O thread starts and stay unchanged, so
    // they are read without the lock.
    pid_t pid = -1;
    // Becomes readable when the child exits. It stays -1 if the kernel offers none, and the exit
    // is then found by polling waitid().
    int pidfd = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // An eventfd that gets the I/O thread out of poll() when a caller changes something it must
    // act on: input queued, buffer room made, stdin to close, or stopping.
    int wake_fd = -1;
    std::string program;

    // Guards the buffers, flags, status and wake-ups below. While the I/O thread runs, it alone
    // closes the pipe ends, which is why it can poll them with the lock released.
    std::mutex m;
    std::condition_variable cv;

    std::string out;            // unread stdout starts at out_pos
    // Reading advances this offset instead of erasing from the front each time; consumed()
    // reclaims the space. out_scan must not fall below it when consumed() runs, or the subtraction
    // there would wrap around.
    std::size_t out_pos = 0;
    std::size_t out_scan = 0;   // no newline in [out_pos, out_scan)
    // Upper bound for unread(). At the bound the I/O thread stops polling stdout, the pipe fills
    // and the child blocks until someone reads.
    std::size_t out_limit = 0;
    bool out_eof = false;

    std::string err;            // the tail of stderr
    // Limits what is kept, not what is read: stderr is drained however much arrives, so a child
    // does not stall on it.
    std::size_t err_limit = 0;
    std::size_t err_total = 0;
    bool err_eof = false;

    std::string in;             // queued for stdin, from in_pos
    std::size_t in_pos = 0;
    std::uint64_t in_queued = 0;   // bytes ever queued
    std::uint64_t in_written = 0;  // bytes ever written
    bool in_close_requested = false;
    bool in_broken = false;        // the child stopped reading

    // Set once the exit has been seen, which is earlier than the reaping; a child with a status
    // may still be a zombie.
    std::optional<ExitStatus> status;
    // Once true, the pid may belong to some other process, so terminate() and kill() send no
    // signal any more.
    bool reaped = false;

    std::uint64_t changes = 0;
    // Pre-incremented for each registration, so ids begin at 1 and on_change() can use 0 for "not
    // registered".
    std::uint64_t next_wake = 0;
    std::map<std::uint64_t, std::function<void()>> wakes;
    bool stopping = false;
    std::thread io;

    ~Impl() {
        close_fd(pidfd);
        close_fd(stdin_fd);
        close_fd(stdout_fd);
        close_fd(stderr_fd);
        close_fd(wake_fd);
    }

    // Callable with or without the lock. The write adds to the eventfd's counter, so several calls
    // before the thread looks merge into one, and a call made before poll() starts is not lost.
    void wake() {
        if (wake_fd >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
        }
    }

    std::size_t unread() const { return out.size() - out_pos; }

    void consumed() {
        // Erases only when the read part is over 64 KiB and more than half the buffer, so fewer
        // bytes are moved than dropped. With out_pos 120000 of 200000, the remaining 80000 move to
        // the front; with 70000 of 200000 nothing happens yet.
        if (out_pos > 64 * 1024 && out_pos * 2 > out.size()) {
            out.erase(0, out_pos);
            out_scan -= out_pos;
            out_pos = 0;
        }
        wake();  // there may be room to read again
    }

    // Needs the lock. Records the exit without reaping; once a status is there, further calls do
    // nothing, so both the I/O thread and kill() may call it.
    void check_exit() {
        if (status) return;
        siginfo_t info{};
        // WNOWAIT: the child stays a zombie, so its process-group id cannot be reused until we
        // have killed the group and reaped it.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            // With WNOHANG, waitid() also returns 0 while the child still runs; si_pid then stays
            // 0 and no status is taken.
            if (info.si_pid == pid) status = status_from(info);
        } else if (errno == ECHILD) {
            status = ExitStatus{};  // reaped elsewhere (SIGCHLD ignored): the status is lost
            reaped = true;
        }
    }

    // ---- the I/O thread

    void run() {
        pthread_setname_np(pthread_self(), "child-io");
        threads::set_role(threads::Role::Device);
        // A write to a pipe whose reader is gone raises SIGPIPE on the writing thread: keep it
        // pending here and discard it instead of letting it end the process.
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            if (stopping) return;
            // Closing is put off until the queue is empty, so text queued before close_stdin()
            // still reaches the child ahead of the end of file.
            if (stdin_fd >= 0 && in_pos == in.size() && in_close_requested) close_fd(stdin_fd);

            pollfd fds[5];
            int n = 0;
            // The set is rebuilt each round with just the descriptors that matter now; an index of
            // -1 means "not polled", and the checks after poll() rely on it.
            int i_wake = -1, i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
            fds[n] = {wake_fd, POLLIN, 0};
            i_wake = n++;
            // Leaving a full stdout out of the set is the back-pressure. Polling it anyway would
            // return at once each round, because the data stays readable.
            if (!out_eof && unread() < out_limit) {
                fds[n] = {stdout_fd, POLLIN, 0};
                i_out = n++;
            }
            if (!err_eof) {
                fds[n] = {stderr_fd, POLLIN, 0};
                i_err = n++;
            }
            // Polled only with something to write: an empty pipe is nearly always writable and
            // would keep the loop spinning.
            if (stdin_fd >= 0 && in_pos < in.size()) {
                fds[n] = {stdin_fd, POLLOUT, 0};
                i_in = n++;
            }
            if (!status && pidfd >= 0) {
                fds[n] = {pidfd, POLLIN, 0};
                i_pid = n++;
            }
            // Without a pidfd the exit is looked for now and then.
            int timeout = (!status && pidfd < 0) ? 50 : -1;

            // Released while sleeping so callers can read, queue input or ask to stop. What they
            // change takes effect in the next round, after their wake().
            lock.unlock();
            int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
            lock.lock();
            if (ready < 0 && errno != EINTR) {
                log::error(kLogTarget, "child io: poll failed: {}", std::strerror(errno));
                return;
            }

            if (fds[i_wake].revents) {
                std::uint64_t count;
                // One read resets the counter; the next fails with EAGAIN because the eventfd is
                // non-blocking, and that ends the loop.
                while (::read(wake_fd, &count, sizeof count) > 0) {
                }
            }
            bool changed = false;
            // Testing revents as a whole, not just POLLIN, matters: a hang-up may come as POLLHUP
            // alone, and the read is what turns it into end of file.
            if (i_out >= 0 && fds[i_out].revents) changed |= read_into_stdout();
            if (i_err >= 0 && fds[i_err].revents) changed |= read_into_stderr();
            if (i_in >= 0 && fds[i_in].revents) changed |= write_stdin_pending();
            if (!status && (pidfd < 0 || (i_pid >= 0 && fds[i_pid].revents))) {
                check_exit();
                changed |= status.has_value();
            }
            // Both kinds of waiter are told: threads blocked on the condition variable and the
            // functions registered through on_change().
            if (changed) {
                cv.notify_all();
                notify_changed(lock);
            }
        }
    }

    // Called with the lock held; runs the change wake-ups without it.
    void notify_changed(std::unique_lock<std::mutex>& lock) {
        ++changes;
        if (wakes.empty()) return;
        std::map<std::uint64_t, std::function<void()>> due;
        // Taking the whole map makes each wake-up one-shot and lets a function register a new one
        // while the loop runs, without disturbing it.
        due.swap(wakes);
        lock.unlock();
        for (auto& [id, fn] : due) fn();
        // Destroys the functions before the lock is taken again, since destroying what they
        // captured could run code that needs this lock.
        due.clear();
        lock.lock();
    }

    // Needs the lock. Gives a line without its "\n" or "\r\n", Closed when the output is used up,
    // or nullopt for "not yet". From "ab\r\ncd" it returns "ab" and leaves out_pos at 4, on the
    // "c".
    std::optional<Waited<std::string>> take_line() {
        std::size_t nl = out.find('\n', std::max(out_scan, out_pos));
        if (nl != std::string::npos) {
            std::size_t end = nl;
            if (end > out_pos && out[end - 1] == '\r') --end;
            std::string line = out.substr(out_pos, end - out_pos);
            out_pos = nl + 1;
            out_scan = out_pos;
            consumed();
            return Waited<std::string>(std::move(line));
        }
        // Remembers that everything so far was searched, so a long line arriving in pieces is not
        // scanned again from its start.
        out_scan = out.size();
        if (out_eof) {
            if (unread() == 0) return Waited<std::string>(WaitError::Closed);
            // The last line may lack a newline; it is handed over as it stands, and the call after
            // that gets Closed.
            std::string rest = out.substr(out_pos);
            out_pos = out.size();
            consumed();
            return Waited<std::string>(std::move(rest));
        }
        if (unread() >= out_limit) {
            // A line longer than the buffer: hand over what there is rather than wait forever.
            std::string part = out.substr(out_pos);
            out_pos = out.size();
            consumed();
            return Waited<std::string>(std::move(part));
        }
        return std::nullopt;
    }

    // Needs the lock. Returns everything unread except a character cut off at the end, which waits
    // for its remaining bytes. After end of file nothing can complete it, so the rest goes out as
    // it is.
    std::optional<Waited<std::string>> take_some() {
        std::size_t end = out_eof ? out.size() : complete_utf8_end(out, out_pos);
        if (end > out_pos) {
            std::string chunk = out.substr(out_pos, end - out_pos);
            out_pos = end;
            out_scan = std::max(out_scan, out_pos);
            consumed();
            return Waited<std::string>(std::move(chunk));
        }
        if (out_eof) return Waited<std::string>(WaitError::Closed);
        return std::nullopt;
    }

    bool read_into_stdout() {
        char buf[kReadChunk];
        // Reads no more than fits, which keeps unread() within out_limit: with a limit of 100000
        // and 90000 unread, at most 10000 bytes are taken.
        std::size_t room = out_limit > unread() ? out_limit - unread() : 0;
        if (room == 0) return false;
        ssize_t got = ::read(stdout_fd, buf, std::min(room, sizeof buf));
        if (got > 0) {
            out.append(buf, static_cast<std::size_t>(got));
            return true;
        }
        // A read error other than EAGAIN or EINTR is treated as end of file, so that waiting
        // readers finish instead of hanging on a dead pipe.
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            out_eof = true;
            close_fd(stdout_fd);
            return true;
        }
        return false;
    }

    bool read_into_stderr() {
        char buf[kReadChunk];
        ssize_t got = ::read(stderr_fd, buf, sizeof buf);
        if (got > 0) {
            // Counts before trimming, so stderr_bytes() includes what the tail has since dropped.
            err_total += static_cast<std::size_t>(got);
            err.append(buf, static_cast<std::size_t>(got));
            if (err.size() > err_limit) {
                // With a limit of 10 and 12 bytes held, cut starts at 2; if the byte there
                // continues a character, it moves on to the next character's start, and the tail
                // ends up a little under the limit.
                std::size_t cut = err.size() - err_limit;
                // Start the tail on a character boundary.
                while (cut < err.size() && (static_cast<unsigned char>(err[cut]) & 0xC0) == 0x80) ++cut;
                err.erase(0, cut);
            }
            return true;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            err_eof = true;
            close_fd(stderr_fd);
            return true;
        }
        return false;
    }

    bool write_stdin_pending() {
        // The pipe is non-blocking, so a partial write is normal: in_pos advances and the rest
        // goes when poll() reports room again.
        ssize_t put = ::write(stdin_fd, in.data() + in_pos, in.size() - in_pos);
        if (put > 0) {
            in_pos += static_cast<std::size_t>(put);
            in_written += static_cast<std::uint64_t>(put);
            if (in_pos == in.size()) {
                in.clear();
                in_pos = 0;
            }
            return true;
        }
        if (put < 0 && (errno == EAGAIN || errno == EINTR)) return false;
        if (put < 0 && errno == EPIPE) {
            // EPIPE left a SIGPIPE pending on this thread, where run() blocks it. The zero timeout
            // takes it off without waiting.
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            timespec zero{0, 0};
            sigtimedwait(&pipe_set, nullptr, &zero);
        }
        // Input still queued is dropped, and write_stdin() finds this flag and returns Closed
        // instead of waiting for bytes that cannot go out.
        in_broken = true;
        in.clear();
        in_pos = 0;
        close_fd(stdin_fd);
        return true;
    }

    // Waits (bounded) for a killed child to exit, without holding the lock.
    void wait_exit_bounded() {
        // The pidfd turns readable at exit while leaving the child a zombie, so the caller can
        // still collect the status and reap it.
        if (pidfd >= 0) {
            pollfd f{pidfd, POLLIN, 0};
            ::poll(&f, 1, static_cast<int>(std::chrono::milliseconds(kReapBound).count()));
            return;
        }
        auto until = std::chrono::steady_clock::now() + kReapBound;
        while (std::chrono::steady_clock::now() < until) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Must be called without the lock, since the I/O thread needs it to see stopping and return. A
    // second call, such as the destructor's after an explicit kill(), finds nothing to join.
    void stop_io() {
        {
            std::lock_guard<std::mutex> guard(m);
            stopping = true;
        }
        wake();
        if (io.joinable()) io.join();
        {
            // Nothing more will arrive: readers and writers still waiting end now.
            std::lock_guard<std::mutex> guard(m);
            // Set only after the join, when the thread can no longer add data; what was already
            // buffered stays readable.
            out_eof = true;
            err_eof = true;
            in_broken = true;
        }
        cv.notify_all();
        std::unique_lock<std::mutex> lock(m);
        // Runs the wake-ups still registered. Later on_change() calls see stopping and run their
        // function at once, so none is left in the map.
        notify_changed(lock);
    }
};

// ---- spawning

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving hands over the pointer only. The Impl stays at its heap address, which the I/O thread and
// the wait lambdas depend on, and the moved-from Process holds null and kills nothing.
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child held so far must be ended first: destroying its Impl with the thread still
        // joinable would call std::terminate().
        if (impl_) kill();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Process::~Process() {
    if (impl_) kill();
}

// Checks all it can before creating anything, so bad names, oversized arguments, a missing program
// or a missing folder return before there is a descriptor to close.
Result<Process> Process::spawn(const Command& command) {
    if (command.argv.empty() || command.argv.front().empty()) return AppError::invalid("No program was given to start.");
    std::string program = program_name(command.argv);
    for (const auto& [key, value] : command.env_edits) {
        // A "=" inside the name would move the boundary between name and value, and a NUL would
        // cut the entry short.
        if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos) {
            return AppError::invalid(fmt::format("\"{}\" is not a valid environment variable name.", key));
        }
    }
    std::vector<std::string> env = child_environment(command);
    TRY(check_argument_sizes(command.argv, env));

    // Used when the child's environment has no PATH. The lookup goes by the child's environment,
    // edits included, not by this process's own PATH.
    std::string path_var = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : env) {
        if (entry.compare(0, 5, "PATH=") == 0) path_var = entry.substr(5);
    }
    std::optional<std::string> executable = find_executable(command.argv.front(), path_var);
    if (!executable) return AppError::not_found(fmt::format("The program {} was not found.", command.argv.front()));
    if (command.cwd) {
        struct stat st {};
        if (::stat(command.cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return AppError::not_found(fmt::format("The folder {} does not exist.", *command.cwd));
        }
    }

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return AppError::io_errno(errno);
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        // Saved first, because the close() calls may overwrite errno.
        int e = errno;
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return AppError::io_errno(e);
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
        return AppError::io_errno(e);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends are close-on-exec, but the copies dup2 makes on 0, 1 and 2 are not, so those
    // three survive into the program.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Nothing else of ours reaches the child, whatever other code forgot to mark close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals are inherited across exec. Without the empty mask and the
    // defaults, the child could start deaf to SIGTERM or SIGPIPE because of how this process
    // treats them.
    sigset_t empty_mask, defaults;
    sigemptyset(&empty_mask);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr, &empty_mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);  // its own group, so kill() reaches its children too
    // Each attribute set above takes effect only if its flag is given here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    // The pointers refer to the strings in command.argv and env, so neither may change before
    // posix_spawn() returns. Both arrays end with a null pointer.
    std::vector<char*> argv_ptrs;
    for (const auto& arg : command.argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
    argv_ptrs.push_back(nullptr);
    std::vector<char*> env_ptrs;
    for (const auto& entry : env) env_ptrs.push_back(const_cast<char*>(entry.c_str()));
    env_ptrs.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, executable->c_str(), &actions, &attr, argv_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        // posix_spawn() returns the error number instead of setting errno, hence rc in both
        // messages.
        if (rc == ENOENT) return AppError::not_found(fmt::format("The program {} was not found.", command.argv.front()));
        return AppError::io_message(fmt::format("could not start {}", program), {AppError::io_errno(rc).display()});
    }

    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    impl->program = program;
    // From here the Impl owns the parent's pipe ends and closes them in its destructor.
    impl->stdin_fd = in_pipe[1];
    impl->stdout_fd = out_pipe[0];
    impl->stderr_fd = err_pipe[0];
    // Affects only the parent's ends: the two ends of a pipe have separate flags, so the child
    // still sees ordinary blocking streams.
    set_nonblocking(impl->stdin_fd);
    set_nonblocking(impl->stdout_fd);
    set_nonblocking(impl->stderr_fd);
    impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (impl->pidfd >= 0) ::fcntl(impl->pidfd, F_SETFD, FD_CLOEXEC);
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // At least 1, because with 0 the test unread() < out_limit would never hold and stdout would
    // never be read, not even to its end.
    impl->out_limit = std::max<std::size_t>(1, command.stdout_buffer_bytes);
    impl->err_limit = std::max<std::size_t>(1, command.stderr_tail_bytes);
    // Wrapped before the remaining check so that an early return goes through ~Process(), which
    // kills and reaps the child already running.
    Process process(std::move(impl));
    if (process.impl_->wake_fd < 0) {
        // Killed and reaped by the destructor.
        return AppError::io_errno(errno);
    }
    Impl* raw = process.impl_.get();
    // Started last, when the fields are filled in, so the setup above needs no lock. The raw
    // pointer stays good because kill() joins the thread before the Impl is destroyed.
    raw->io = std::thread([raw] { raw->run(); });
    return process;
}

int Process::pid() const { return impl_->pid; }

// ---- reading

Waited<std::string> Process::read_line(const CancelToken& token, const Deadline& deadline) {
    Impl& p = *impl_;
    return detail::wait_for_event(p.m, p.cv, token, deadline, [&p] { return p.take_line(); });
}

Waited<std::string> Process::read_some(const CancelToken& token, const Deadline& deadline) {
    Impl& p = *impl_;
    return detail::wait_for_event(p.m, p.cv, token, deadline, [&p] { return p.take_some(); });
}

// Does not wait: Empty means no full line yet, while Closed means none will come.
Waited<std::string> Process::try_read_line() {
    std::lock_guard<std::mutex> guard(impl_->m);
    return impl_->take_line().value_or(Waited<std::string>(WaitError::Empty));
}

Waited<std::string> Process::try_read_some() {
    std::lock_guard<std::mutex> guard(impl_->m);
    return impl_->take_some().value_or(Waited<std::string>(WaitError::Empty));
}

// Take this number before looking at the state, then pass it to on_change(); a change in between
// makes the numbers differ, so it is not missed.
std::uint64_t Process::change_count() const {
    std::lock_guard<std::mutex> guard(impl_->m);
    return impl_->changes;
}

// Calls fn once: here and now if something has changed since seen or the process is stopping,
// otherwise from notify_changed(), on the I/O thread or on the thread that calls kill(). It runs
// without the lock in either case.
ReadyWake Process::on_change(std::uint64_t seen, std::function<void()> fn) {
    Impl& p = *impl_;
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> guard(p.m);
        if (p.changes == seen && !p.stopping) {
            id = ++p.next_wake;
            p.wakes.emplace(id, std::move(fn));
        }
    }
    if (id == 0) {
        fn();
        return {};
    }
    // The Impl outlives every wake: stop_io() runs them all before it goes.
    return ReadyWake([impl = &p](std::uint64_t wake_id) {
        std::lock_guard<std::mutex> guard(impl->m);
        // Erasing an id that has already fired does nothing. It also does not wait for a function
        // that notify_changed() has taken out and may be running.
        impl->wakes.erase(wake_id);
    }, id);
}

Waited<std::string> Process::read_to_end(const CancelToken& token, const Deadline& deadline) {
    Impl& p = *impl_;
    std::string all;
    // Empties the buffer at each look, which makes room and keeps a child that writes more than
    // out_limit going. Only output not read earlier is included.
    return detail::wait_for_event(p.m, p.cv, token, deadline, [&]() -> std::optional<Waited<std::string>> {
        if (p.unread() > 0) {
            all.append(p.out, p.out_pos);
            p.out_pos = p.out.size();
            p.out_scan = p.out_pos;
            p.consumed();
        }
        if (p.out_eof) return Waited<std::string>(std::move(all));
        return std::nullopt;
    });
}

// ---- writing, ending

Waited<void> Process::write_stdin(std::string_view data, const CancelToken& token, const Deadline& deadline) {
    Impl& p = *impl_;
    std::uint64_t target;
    {
        std::lock_guard<std::mutex> guard(p.m);
        if (p.in_broken || p.in_close_requested || p.stdin_fd < 0) return WaitError::Closed;
        p.in.append(data);
        p.in_queued += data.size();
        // The write is done when in_written reaches this count. With 100 bytes queued before and
        // 20 added, it waits for 120, whatever share of them each write() takes.
        target = p.in_queued;
    }
    p.wake();
    Waited<void> result = detail::wait_for_event(p.m, p.cv, token, deadline, [&]() -> std::optional<Waited<void>> {
        // Tested before in_broken, so text that went out in full counts as written even if the
        // child stopped reading right after.
        if (p.in_written >= target) return Waited<void>();
        if (p.in_broken) return Waited<void>(WaitError::Closed);
        return std::nullopt;
    });
    if (!result.ok()) {
        // Drop what was not written: a cancelled write must not trickle in later.
        std::lock_guard<std::mutex> guard(p.m);
        p.in.clear();
        p.in_pos = 0;
        // Puts the counters back in step; otherwise later targets would include the dropped bytes
        // and never be reached. With 100 queued and 30 written, this becomes 30, and a next write
        // of 10 waits for 40.
        p.in_queued = p.in_written;
    }
    return result;
}

// Only records the request and returns; the I/O thread closes the pipe once the queue is empty.
// From now on write_stdin() answers Closed.
void Process::close_stdin() {
    {
        std::lock_guard<std::mutex> guard(impl_->m);
        impl_->in_close_requested = true;
    }
    impl_->wake();
}

// Returns once the exit has been seen, but does not reap: the child stays a zombie until kill() or
// the destructor. Repeated calls give the same status.
Waited<ExitStatus> Process::wait(const CancelToken& token, const Deadline& deadline) {
    Impl& p = *impl_;
    return detail::wait_for_event(p.m, p.cv, token, deadline, [&p]() -> std::optional<Waited<ExitStatus>> {
        if (p.status) return Waited<ExitStatus>(*p.status);
        return std::nullopt;
    });
}

std::optional<ExitStatus> Process::try_wait() const {
    std::lock_guard<std::mutex> guard(impl_->m);
    return impl_->status;
}

// Asks the whole group to end and does not wait. A child may ignore SIGTERM, so follow with wait()
// and, if need be, kill().
void Process::terminate() {
    std::lock_guard<std::mutex> guard(impl_->m);
    // Only while unreaped: until then the pid cannot name anything else.
    if (!impl_->reaped) ::kill(-impl_->pid, SIGTERM);
}

// Ends the group, reaps the child and stops the I/O thread. A child that had already exited keeps
// its real status, and calling again returns the stored one.
ExitStatus Process::kill() {
    Impl& p = *impl_;
    ExitStatus status;
    {
        std::unique_lock<std::mutex> lock(p.m);
        if (!p.reaped) {
            // The leader is not reaped yet, so its pid still names this group and nothing else.
            ::kill(-p.pid, SIGKILL);
            ::kill(p.pid, SIGKILL);
            p.check_exit();
            if (!p.status) {
                // Released for the wait, which may last up to kReapBound, so that the I/O thread
                // and readers can go on. check_exit() is called again afterwards because the I/O
                // thread may or may not have recorded the exit meanwhile.
                lock.unlock();
                p.wait_exit_bounded();
                lock.lock();
                p.check_exit();
            }
            if (p.status && !p.reaped) {
                int raw = 0;
                ::waitpid(p.pid, &raw, 0);  // returns at once: the child is a zombie
            } else if (!p.status) {
                log::warn(kLogTarget, "child {} ({}) did not end after SIGKILL; left unreaped", p.pid, p.program);
                // Stands in for the status that never came, so that waiters end and the
                // dereference below has a value.
                p.status = ExitStatus{std::nullopt, SIGKILL};
            }
            p.reaped = true;
            p.cv.notify_all();
        }
        status = *p.status;
    }
    // After the block, with the lock released: stop_io() takes the same mutex and joins a thread
    // that needs it.
    p.stop_io();
    return status;
}

// ---- standard error

Waited<std::string> Process::read_stderr_to_end(const CancelToken& token, const Deadline& deadline) {
    Impl& p = *impl_;
    return detail::wait_for_event(p.m, p.cv, token, deadline, [&p]() -> std::optional<Waited<std::string>> {
        // Gives a copy of the kept tail, not the entire stream, and leaves it in place, so
        // stderr_tail() still returns it afterwards.
        if (p.err_eof) return Waited<std::string>(p.err);
        return std::nullopt;
    });
}

std::string Process::stderr_tail() const {
    std::lock_guard<std::mutex> guard(impl_->m);
    return impl_->err;
}

// Greater than the size of stderr_tail() when the start of the output was cut off.
std::size_t Process::stderr_bytes() const {
    std::lock_guard<std::mutex> guard(impl_->m);
    return impl_->err_total;
}

// ---- run

Result<Output> run(Command command, std::string_view stdin_text, const Deadline& deadline, const CancelToken& token) {
    std::string program = program_name(command.argv);
    // The whole output is captured: let the child write while its input is still going in.
    command.stdout_buffer_bytes = std::max<std::size_t>(command.stdout_buffer_bytes, 256u * 1024 * 1024);
    command.stderr_tail_bytes = std::max<std::size_t>(command.stderr_tail_bytes, 1024 * 1024);
    Process process = TRY(Process::spawn(command));

    // Leaves early on cancellation or timeout. Killing here reports to the caller only once the
    // child has been dealt with, not later in the destructor.
    auto fail = [&](WaitError error) -> AppError {
        process.kill();
        if (error == WaitError::Cancelled) return AppError::cancelled();
        return AppError::io_message(fmt::format("{} did not finish in time and was stopped", program));
    };

    if (!stdin_text.empty()) {
        Waited<void> written = process.write_stdin(stdin_text, token, deadline);
        // Closed: the child did not want all of its input; its output still counts.
        if (!written.ok() && !written.closed()) return fail(written.error());
    }
    // Done with empty input too: a child that reads stdin until its end would otherwise wait for
    // ever.
    process.close_stdin();
    // Ends when the last holder of the pipe's write end has closed it, which may be a process the
    // child started, and so can come after the child's own exit.
    Waited<std::string> out = process.read_to_end(token, deadline);
    if (!out.ok()) return fail(out.error());
    Waited<ExitStatus> status = process.wait(token, deadline);
    if (!status.ok()) return fail(status.error());
    Waited<std::string> err = process.read_stderr_to_end(token, deadline);
    if (!err.ok()) return fail(err.error());
    process.kill();  // reaps it, and ends anything it left behind in its group
    return Output{*status, std::move(out).value(), std::move(err).value()};
}

Result<Output> run_with_timeout(std::vector<std::string> argv, std::string_view stdin_text, Duration timeout,
                                TimerService& timers, const CancelToken& token) {
    // One deadline covers the whole exchange: time spent writing the input is no longer available
    // for reading or waiting.
    return run(Command(std::move(argv)), stdin_text, Deadline::after(timeout, timers), token);
}

}  // namespace tolvarin::runtime
