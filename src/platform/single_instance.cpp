// One running copy per user: the Unix socket the first start owns and later starts hand their
// launch to.

#include "platform/single_instance.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tolvarin::platform {
namespace {

// Makes the first start the owner of a file lock and a Unix socket, and turns later starts into
// messages to it. acquire() tries the lock: the winner binds the socket and runs Impl::serve() on
// a thread, while a loser sends its arguments and working directory with deliver() and gets a null
// instance back. A message is one JSON object ended by shutting down the sending side, and the
// answer starts with "ok". The lock, not the socket file, decides who owns the socket, so it has
// to be held for as long as the socket exists.
constexpr const char* kTarget = "tolvarin_lib::platform::single_instance";
constexpr std::size_t kMaxMessageBytes = 64 * 1024;
constexpr auto kConnectPatience = std::chrono::seconds(5);

// Owns one descriptor and closes it once. Declaring the moves removes the copies; -1 means empty,
// since 0 is a valid descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The terminating zero must fit as well: sun_path has 108 bytes on Linux, so 107 characters
    // pass and 108 are refused.
    if (text.size() >= sizeof(addr.sun_path)) return AppError::invalid("socket path too long: " + text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

AppError sys_error(const std::string& what) {
    return AppError::io_message(what + ": " + std::strerror(errno));
}

// Both ends ask this of each other. If the kernel cannot tell, the answer is no.
bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the
        // process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until end of input, at most `limit` bytes; none when the peer sent more or failed.
std::optional<std::string> read_to_end(int fd, std::size_t limit) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // An expired receive timeout ends up here too, so a silent peer gives none.
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) return std::nullopt;
    }
}

void set_timeouts(int fd, std::chrono::seconds seconds) {
    timeval tv{static_cast<time_t>(seconds.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string encode(const SecondLaunch& launch) {
    json::Value message = {{"args", launch.args}, {"cwd", launch.cwd}};
    return json::compact(message);
}

// Missing fields stay empty, so an object with only a cwd is a launch without arguments. One
// argument that is not a string rejects the whole message.
std::optional<SecondLaunch> decode(const std::string& text) {
    auto parsed = json::parse(text);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    const json::Value& v = *parsed;
    SecondLaunch launch;
    if (auto it = v.find("cwd"); it != v.end() && it->is_string()) launch.cwd = it->get<std::string>();
    if (auto it = v.find("args"); it != v.end() && it->is_array()) {
        for (const auto& arg : *it) {
            if (!arg.is_string()) return std::nullopt;
            launch.args.push_back(arg.get<std::string>());
        }
    }
    return launch;
}

// Hands the launch to the running copy; false when nobody is listening yet.
Result<bool> deliver(const std::filesystem::path& socket_path, const SecondLaunch& launch) {
    auto addr = TRY(socket_address(socket_path));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return sys_error("single instance socket");
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // No socket file yet, or one nobody listens on: the owner may still be starting, so
        // acquire() tries again. Other errors end the attempt.
        if (errno == ENOENT || errno == ECONNREFUSED) return false;
        return sys_error("single instance connect");
    }
    if (!peer_is_same_user(fd.get())) return AppError::io_message("single instance socket owned by another user");
    set_timeouts(fd.get(), std::chrono::seconds(5));
    if (!write_all(fd.get(), encode(launch))) return sys_error("single instance send");
    ::shutdown(fd.get(), SHUT_WR);
    // Wait for the acknowledgement so the launch is handled before this process goes away.
    auto ack = read_to_end(fd.get(), 16);
    if (!ack || ack->rfind("ok", 0) != 0) return AppError::io_message("the running copy did not answer");
    return true;
}

}  // namespace

// Member order matters: destruction runs backwards, so lock_fd, declared before the other
// descriptors, is released after the listening socket is closed.
struct SingleInstance::Impl {
    std::filesystem::path socket_path;
    std::filesystem::path lock_path;
    Fd lock_fd;
    Fd listen_fd;
    Fd wake_read, wake_write;
    Callback on_second;
    std::thread thread;

    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                log::warn(kTarget, "single instance: {}", std::strerror(errno));
                return;
            }
            // Looked at before the listening socket, so a shutdown wins over launches still
            // queued.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            Fd client(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            handle(client.get());
        }
    }

    void handle(int fd) {
        if (!peer_is_same_user(fd)) return;
        set_timeouts(fd, std::chrono::seconds(2));
        auto text = read_to_end(fd, kMaxMessageBytes);
        if (!text) return;
        auto launch = decode(*text);
        if (!launch) return;
        // The sender reads to end of input, which comes when serve() closes the client after
        // on_second returns. The callback must therefore finish within the sender's five-second
        // timeout, or deliver() reports no answer.
        write_all(fd, "ok\n");
        if (on_second) on_second(*launch);
    }

    // Runs on a thread other than serve()'s, since it joins that one; on_second must not destroy
    // the instance.
    ~Impl() {
        if (thread.joinable()) {
            char byte = 1;
            [[maybe_unused]] auto n = ::write(wake_write.get(), &byte, 1);
            thread.join();
        }
        // Empty when the lock was never won, so a losing start leaves the owner's socket file
        // alone. The lock is still held here, so the file cannot be a successor's.
        if (listen_fd) {
            std::error_code ec;
            std::filesystem::remove(socket_path, ec);
        }
    }
};

Result<std::filesystem::path> default_socket_path_impl() {
    auto dir = TRY(paths::runtime_dir());
    return dir / (std::string(paths::kAppIdentifier) + ".sock");
}

Result<std::filesystem::path> SingleInstance::default_socket_path() { return default_socket_path_impl(); }

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

const std::filesystem::path& SingleInstance::socket_path() const { return impl_->socket_path; }

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& socket_path,
                                                                const SecondLaunch& launch, Callback on_second) {
    auto addr = TRY(socket_address(socket_path));
    auto impl = std::make_unique<Impl>();
    impl->socket_path = socket_path;
    impl->lock_path = socket_path;
    impl->lock_path += ".lock";
    impl->on_second = std::move(on_second);

    // The file stays on disk after use; the lock on it goes when the descriptor closes, also after
    // a crash. O_CLOEXEC keeps programs started from here from inheriting the descriptor and
    // holding the lock on.
    impl->lock_fd = Fd(::open(impl->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!impl->lock_fd) return sys_error("single instance lock " + impl->lock_path.string());

    const auto give_up = std::chrono::steady_clock::now() + kConnectPatience;
    while (::flock(impl->lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return sys_error("single instance lock");
        // Another copy owns the lock; it may still be on its way to listening.
        if (TRY(deliver(socket_path, launch))) return std::unique_ptr<SingleInstance>();
        if (std::chrono::steady_clock::now() > give_up) {
            return AppError::io_message("another copy is starting but does not answer");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // The lock is ours: whatever socket file is left belongs to a copy that is gone.
    std::error_code ec;
    // bind() fails on an existing file. Until listen() below succeeds, other starts find no
    // listener and retry every 20 ms.
    std::filesystem::remove(socket_path, ec);
    impl->listen_fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!impl->listen_fd) return sys_error("single instance socket");
    // Gives the socket file mode 0777 & ~0077 = 0700. The mask belongs to the whole process, so it
    // is put back right after bind().
    mode_t old_mask = ::umask(0077);
    int bound = ::bind(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    if (bound != 0) return sys_error("single instance bind " + socket_path.string());
    if (::listen(impl->listen_fd.get(), 8) != 0) return sys_error("single instance listen");

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return sys_error("single instance pipe");
    impl->wake_read = Fd(pipe_fds[0]);
    impl->wake_write = Fd(pipe_fds[1]);
    // The Impl stays at this address when its unique_ptr moves, and its destructor joins the
    // thread. Started last, because serve() uses the descriptors set up above.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->serve(); });
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

SecondLaunch current_launch(int argc, char** argv) {
    SecondLaunch launch;
    for (int i = 1; i < argc; ++i) launch.args.emplace_back(argv[i]);
    std::error_code ec;
    // An unreadable working directory gives an empty cwd instead of an exception.
    launch.cwd = std::filesystem::current_path(ec).string();
    return launch;
}

}  // namespace tolvarin::platform
