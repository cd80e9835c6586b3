#pragma once
// A loopback HTTP server that answers every request with an empty 200 and counts the requests it
// received: proof that a page did (or did not) reach a remote origin. WebKit may open a bare
// connection to a link's host while it still asks whether to follow it (a speculative preconnect);
// such a connection carries nothing and is not counted as a request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace tolvarin::shell::testing {

class LoopbackCounter {
public:
    LoopbackCounter() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackCounter() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            // Wait for bytes without blocking shutdown: a silent preconnect is let go when we stop.
            pollfd c{client, POLLIN, 0};
            int ready = 0;
            while (!stop_ && (ready = ::poll(&c, 1, 50)) == 0) {
            }
            char buffer[4096];
            if (ready > 0 && ::recv(client, buffer, sizeof buffer, 0) > 0) {
                ++requests_;
                const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace tolvarin::shell::testing
