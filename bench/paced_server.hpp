#pragma once
// Event-stream servers on 127.0.0.1 for the answer benchmarks, answering with chunked
// text/event-stream bodies as providers do. Not the test peers: those wait for their gates in 10 ms
// polls and copy their whole reply for every request, which would be what these benchmarks measure.
//
//   PacedServer: answers one request, then writes one event each time it is told to and notes the
//     instant the write began.
//   BurstServer: answers every request with the same stream, written as fast as the client reads;
//     one request at a time, or each on its own thread.

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvarin::bench {

// A listening socket and the raw reading and writing both servers need.
class LoopbackListener {
public:
    LoopbackListener() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(listen_fd_, SOMAXCONN);  // a burst of callers waits here, not in SYN retries
    }
    ~LoopbackListener() { ::close(listen_fd_); }
    // Makes a waiting accept_request return -1.
    void stop() { ::shutdown(listen_fd_, SHUT_RDWR); }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

    // The next connection once its request (head and Content-Length body) has arrived; -1 when stopped.
    int accept_request() const {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return -1;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string request;
        char buf[4096];
        std::size_t head_end = std::string::npos;
        std::size_t body = 0;
        for (;;) {
            if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
                head_end += 4;
                std::string lower = request.substr(0, head_end);
                std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
                if (auto at = lower.find("content-length:"); at != std::string::npos)
                    body = std::stoul(lower.substr(at + 15));
            }
            if (head_end != std::string::npos && request.size() >= head_end + body) return fd;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return fd;
            request.append(buf, static_cast<std::size_t>(n));
        }
    }

    static void write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    static std::string chunk(std::string_view bytes) { return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes); }

    static constexpr std::string_view kStreamHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
};

class PacedServer {
public:
    using Clock = std::chrono::steady_clock;
    // `event(i)` is the i-th event's bytes; `end` is written when the stream finishes.
    explicit PacedServer(std::function<std::string(std::size_t)> event, std::string end = "data: [DONE]\n\n")
        : event_(std::move(event)), end_(std::move(end)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~PacedServer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        listener_.stop();
        thread_.join();
    }
    std::string url() const { return listener_.url(); }

    // Asks for the next event; returns once it was written, with the instant its write began.
    Clock::time_point send_next() {
        std::unique_lock lock(mutex_);
        ++wanted_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return sent_ == wanted_ || stop_; });
        return last_send_;
    }
    void finish() {
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }

private:
    void serve() {
        int fd = listener_.accept_request();
        if (fd < 0) return;
        LoopbackListener::write_all(fd, LoopbackListener::kStreamHead);
        for (std::size_t i = 0;; ++i) {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return wanted_ > sent_ || done_ || stop_; });
            if (done_ || stop_) break;
            const std::string framed = LoopbackListener::chunk(event_(i));
            last_send_ = Clock::now();
            lock.unlock();
            LoopbackListener::write_all(fd, framed);
            lock.lock();
            ++sent_;
            cv_.notify_all();
        }
        LoopbackListener::write_all(fd, LoopbackListener::chunk(end_) + "0\r\n\r\n");
        ::close(fd);
    }

    LoopbackListener listener_;
    std::function<std::string(std::size_t)> event_;
    std::string end_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t wanted_ = 0, sent_ = 0;
    bool done_ = false, stop_ = false;
    Clock::time_point last_send_;
};

class BurstServer {
public:
    // `body` is the stream's bytes, sent in HTTP chunks of about `chunk_bytes`. One request at a
    // time, or with `concurrent` each on a thread of its own, as a real provider serves many callers.
    BurstServer(std::string_view body, std::size_t chunk_bytes, bool concurrent = false) {
        for (std::size_t at = 0; at < body.size(); at += chunk_bytes)
            framed_ += LoopbackListener::chunk(body.substr(at, chunk_bytes));
        framed_ += "0\r\n\r\n";
        thread_ = std::thread([this, concurrent] {
            for (int fd; (fd = listener_.accept_request()) >= 0;) {
                accepted_.fetch_add(1);
                if (!concurrent) {
                    serve(fd);
                    continue;
                }
                std::lock_guard lock(mutex_);
                writers_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~BurstServer() {
        listener_.stop();
        thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& writer : writers_) writer.join();
    }
    std::string url() const { return listener_.url(); }
    // Streams written whole so far.
    std::size_t served() const { return served_.load(); }
    // Requests taken so far (served or being served).
    std::size_t accepted() const { return accepted_.load(); }

private:
    void serve(int fd) {
        LoopbackListener::write_all(fd, LoopbackListener::kStreamHead);
        LoopbackListener::write_all(fd, framed_);
        ::close(fd);
        served_.fetch_add(1);
    }

    LoopbackListener listener_;
    std::atomic<std::size_t> served_{0};
    std::atomic<std::size_t> accepted_{0};
    std::string framed_;
    std::mutex mutex_;
    std::vector<std::thread> writers_;
    std::thread thread_;
};

}  // namespace tolvarin::bench
