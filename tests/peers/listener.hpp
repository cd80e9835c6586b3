#pragma once
// The TCP side of a loopback peer: a listener on 127.0.0.1 at a free port, one thread per
// connection. stop() shuts every open connection down, so a handler blocked on its socket
// returns, and waits for them all.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tolvarin::peers {

class Listener {
public:
    // Runs on the connection's own thread; the socket is closed once it returns.
    using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;

    // Bound and listening; nothing is accepted before start().
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void start(Serve serve);
    // Ends the accept loop and every connection, then joins their threads. Only the first call acts.
    void stop();

    std::uint16_t port() const { return port_; }
    bool stopping() const { return stopping_.load(); }

private:
    struct Connection {
        std::thread thread;
        int fd = -1;
        bool finished = false;  // under mutex_; from then on stop() leaves the descriptor alone
    };

    void accept_loop();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    Serve serve_;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::mutex mutex_;
    std::list<Connection> connections_;
};

// A server's TLS context holding this certificate chain and private key (both PEM).
boost::asio::ssl::context server_tls(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);

}  // namespace tolvarin::peers
