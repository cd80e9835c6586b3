/*
 * Checks that one socket path has one running copy. The first acquire returns a handle; a later
 * one returns success with a null handle, and its arguments and working folder go to the first
 * copy's callback. Inbox collects these launches under a mutex and lets the test wait for them.
 * Ending the handle frees the path for the next launch.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace tolvarin::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        // The short path under /tmp keeps the socket's name within sun_path, which holds 108 bytes
        // on Linux.
        char pattern[] = "/tmp/tolvarin-si-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Launches seen by the running copy, waited for with a generous deadline.
class Inbox {
public:
    // The callback captures this inbox, so the inbox is declared before the handle and is
    // destroyed after it.
    SingleInstance::Callback callback() {
        return [this](const SecondLaunch& launch) {
            std::lock_guard lock(mutex_);
            launches_.push_back(launch);
            cv_.notify_all();
        };
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so a launch that arrived before the call is not
        // missed.
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return launches_.size() >= count; });
    }
    std::vector<SecondLaunch> launches() {
        std::lock_guard lock(mutex_);
        return launches_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SecondLaunch> launches_;
};

TEST(SingleInstance, SecondLaunchIsHandedToTheRunningCopy) {
    TempDir dir;
    auto socket = dir.path() / "app.sock";
    Inbox inbox;
    auto first = SingleInstance::acquire(socket, {{}, "/"}, inbox.callback());
    ASSERT_TRUE(first.ok()) << first.error().display();
    ASSERT_NE(*first, nullptr);

    auto second = SingleInstance::acquire(socket, {{"--hidden", "a b"}, "/home/someone"}, nullptr);
    ASSERT_TRUE(second.ok()) << second.error().display();
    EXPECT_EQ(*second, nullptr) << "a second copy must not become the running copy";
    // deliver() waits for the acknowledgement, which comes after the launch was read.
    ASSERT_TRUE(inbox.wait_for(1));
    auto seen = inbox.launches();
    EXPECT_EQ(seen[0].args, (std::vector<std::string>{"--hidden", "a b"}));
    EXPECT_EQ(seen[0].cwd, "/home/someone");

    ASSERT_TRUE(SingleInstance::acquire(socket, {{}, "/"}, nullptr).ok());
    ASSERT_TRUE(inbox.wait_for(2));
    // The mask keeps only the permission bits for other users, and none of them may be set.
    EXPECT_EQ(fs::status(socket).permissions() & fs::perms::others_all, fs::perms::none);
}

TEST(SingleInstance, AfterTheRunningCopyEndsTheNextLaunchTakesOver) {
    TempDir dir;
    auto socket = dir.path() / "app.sock";
    Inbox inbox;
    {
        auto first = SingleInstance::acquire(socket, {}, nullptr);
        ASSERT_TRUE(first.ok() && *first);
    }
    // The handle went out of scope at the brace above, and its end has to remove the socket file.
    EXPECT_FALSE(fs::exists(socket));
    auto next = SingleInstance::acquire(socket, {}, inbox.callback());
    ASSERT_TRUE(next.ok()) << next.error().display();
    EXPECT_NE(*next, nullptr);
}

TEST(SingleInstance, StaleSocketOfADeadCopyDoesNotBlockStart) {
    TempDir dir;
    auto socket = dir.path() / "app.sock";
    // A socket file that nobody listens on, as a crashed copy leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    // Binding creates the file, and closing the descriptor does not remove it. Without a listen
    // call, connecting to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(socket));

    auto first = SingleInstance::acquire(socket, {}, nullptr);
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_NE(*first, nullptr);
}

TEST(SingleInstance, GarbageFromAClientIsIgnoredAndServingGoesOn) {
    TempDir dir;
    auto socket = dir.path() / "app.sock";
    Inbox inbox;
    auto first = SingleInstance::acquire(socket, {}, inbox.callback());
    ASSERT_TRUE(first.ok() && *first);

    auto send_raw = [&](const std::string& bytes) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::size_t off = 0;
        // A send may take only part of the bytes, so the rest is sent from the new offset.
        while (off < bytes.size()) {
            // The server may close before it has read everything. MSG_NOSIGNAL turns that into an
            // error that ends the loop, where SIGPIPE would end the test program.
            ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char buf[16];
        // Reads until the server closes its side, so each message is dealt with before the next is
        // sent.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
    };
    send_raw("not json");
    send_raw(std::string(200 * 1024, 'x'));
    // Valid JSON this time, but the arguments are numbers instead of strings.
    send_raw(R"({"args": [1, 2], "cwd": "/"})");

    ASSERT_TRUE(SingleInstance::acquire(socket, {{"ok"}, "/"}, nullptr).ok());
    ASSERT_TRUE(inbox.wait_for(1));
    auto seen = inbox.launches();
    // Exactly one launch shows that none of the three bad messages reached the callback.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].args, std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace tolvarin::platform
