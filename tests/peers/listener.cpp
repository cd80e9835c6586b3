/*
 * Accepts loopback connections on one thread and runs the Serve callback for each on a thread of
 * its own. The accept thread, the connection threads and stop() share connections_ under mutex_,
 * and each connection thread keeps a reference to its own list entry, which a std::list never
 * moves. Threads that have ended stay in the list until the next accepted connection or stop()
 * joins them.
 */
#include "tests/peers/listener.hpp"

#include <sys/socket.h>

namespace tolvarin::peers {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Listener::Listener() {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Port 0 lets the system pick a free port, so the real number is known only after bind.
    port_ = acceptor_.local_endpoint().port();
}

Listener::~Listener() { stop(); }

void Listener::start(Serve serve) {
    serve_ = std::move(serve);
    accept_thread_ = std::thread([this] { accept_loop(); });
}

void Listener::accept_loop() {
    while (!stopping_.load()) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) {
            if (stopping_.load()) return;
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        std::lock_guard lock(mutex_);
        // Reap connections that have ended.
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->finished) {
                // finished is set under mutex_, which is held here, so that thread needs the lock
                // no more and the join cannot deadlock.
                it->thread.join();
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        auto& conn = connections_.emplace_back();
        conn.fd = socket.native_handle();
        conn.thread = std::thread([this, &conn, s = std::move(socket)]() mutable {
            serve_(s);
            // Closed under the lock, so stop() never shuts down a descriptor already reused.
            std::lock_guard done(mutex_);
            conn.finished = true;
            boost::system::error_code ignored;
            s.close(ignored);
        });
    }
}

void Listener::stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // With the accept thread gone, no connection can be added while the list is walked below.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<Connection> connections;
    {
        std::lock_guard lock(mutex_);
        for (auto& conn : connections_)
            if (!conn.finished) ::shutdown(conn.fd, SHUT_RDWR);
        // splice moves the nodes without relocating the entries, so the threads' references stay
        // good. The joins then run without mutex_, which each thread still needs in order to
        // finish.
        connections.splice(connections.end(), connections_);
    }
    for (auto& conn : connections)
        if (conn.thread.joinable()) conn.thread.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
}

asio::ssl::context server_tls(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(cert_file.string());
    tls.use_private_key_file(key_file.string(), asio::ssl::context::pem);
    return tls;
}

}  // namespace tolvarin::peers
