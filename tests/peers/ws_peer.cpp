/*
 * Runs a scripted WebSocket server on top of Listener, so that a client can be tested over real
 * sockets, with or without TLS. A connection goes through handle, which sets up the stream, and
 * then serve, which reads the upgrade request, records it, stalls, refuses or accepts it, and
 * loops over messages. Everything recorded sits in Impl behind one mutex; connection code adds to
 * it under that lock, and the wait_for methods sleep on the condition variable until a count is
 * reached.
 */
#include "tests/peers/ws_peer.hpp"

#include "tests/peers/listener.hpp"
#include "tests/peers/realtime_stt_peer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

namespace tolvarin::peers {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// HTTP field names ignore case, so the lookup does too. With a repeated header the first one wins.
std::optional<std::string> WsPeer::Handshake::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (beast::iequals(key, name)) return value;
    return std::nullopt;
}

struct WsPeer::Impl {
    std::optional<asio::ssl::context> tls;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int refuse_status = 0;
    bool stall = false;
    std::vector<Handshake> handshakes;
    std::vector<Message> messages;
    std::vector<std::string> pongs;
    std::size_t disconnects = 0;
    Listener listener;  // last: its connections use everything above

    // Runs the change under the lock, then wakes the waiters to recheck their counts. The mutex is
    // not recursive, so fn must not call anything that locks it.
    void note(auto fn) {
        std::lock_guard lock(mutex);
        fn();
        changed.notify_all();
    }

    // The predicate runs with the mutex held, so it has to read the fields directly; the public
    // getters would lock again. At the deadline the result is the predicate's last value.
    template <class Pred>
    bool wait(std::chrono::milliseconds deadline, Pred pred) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, pred);
    }

    // Until the client goes away or the peer stops.
    void hold(int fd) {
        while (!listener.stopping()) {
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 10) > 0) return;
        }
    }

    template <class Ws>
    void serve(Ws& ws, int fd) {
        auto& stream = ws.next_layer();
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        beast::error_code ec;
        // The request is read here rather than by accept, so that its target and headers can be
        // recorded even when the upgrade is not granted.
        http::read(stream, buffer, request, ec);
        if (ec) return;
        Handshake shake;
        shake.target = std::string(request.target());
        for (const auto& field : request.base())
            shake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        int refuse = 0;
        bool stalled = false;
        {
            // Both switches are read in the same locked step that records the handshake. Once
            // wait_for_handshakes has seen it, changing a switch no longer affects that
            // connection. Stalling wins if both are set.
            std::lock_guard lock(mutex);
            refuse = refuse_status;
            stalled = stall;
            handshakes.push_back(shake);
            changed.notify_all();
        }
        if (stalled) {
            hold(fd);
            return;
        }
        if (refuse != 0) {
            http::response<http::string_body> response{static_cast<http::status>(refuse), request.version()};
            response.set(http::field::content_type, "application/json");
            response.body() = R"({"detail":"refused"})";
            response.prepare_payload();
            http::write(stream, response, ec);
            return;
        }
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) note([&] { pongs.emplace_back(payload); });
        });
        ws.accept(request, ec);
        if (ec) return;
        for (;;) {
            beast::flat_buffer data;
            ws.read(data, ec);
            if (ec) return;
            Message message{ws.got_text(), beast::buffers_to_string(data.data())};
            // Recorded before any reply, so a client that has its echo can count on the message
            // being listed. Commands are recorded too.
            note([&] { messages.push_back(message); });
            const bool hang_up = message.text && message.data.starts_with("hangup:");
            if (message.text && (message.data.starts_with("close:") || hang_up)) {
                // For "close:4001:bye" the rest is "4001:bye", giving code 4001 and reason "bye".
                // Only the first colon splits, so a reason may hold colons itself; with no colon
                // the reason is empty.
                auto rest = message.data.substr(hang_up ? 7 : 6);
                auto colon = rest.find(':');
                int code = std::stoi(rest.substr(0, colon));
                std::string reason = colon == std::string::npos ? "" : rest.substr(colon + 1);
                // The close frame is written by hand (server frames are unmasked).
                asio::write(ws.next_layer(), asio::buffer(close_frame(code, reason)), ec);
                if (hang_up) {
                    // No waiting for the client's answer: what it still sends meets a closed socket.
                    ::shutdown(fd, SHUT_RDWR);
                    return;
                }
                // The client answers with its own close frame; then the server hangs up first.
                char sink[256];
                if (!ec) ws.next_layer().read_some(asio::buffer(sink), ec);
                return;
            }
            if (message.text && message.data.starts_with("ping:")) {
                std::string payload = message.data.substr(5);
                // The pong is picked up by the next ws.read, through the control callback; the
                // command itself is not echoed.
                ws.ping(websocket::ping_data(payload.begin(), payload.end()), ec);
                if (ec) return;
                continue;
            }
            ws.text(message.text);
            ws.write(asio::buffer(message.data), ec);
            if (ec) return;
        }
    }

    void handle(tcp::socket& socket) {
        int fd = socket.native_handle();
        if (tls) {
            websocket::stream<asio::ssl::stream<tcp::socket&>> ws(socket, *tls);
            beast::error_code ec;
            ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
            if (!ec) serve(ws, fd);
        } else {
            websocket::stream<tcp::socket&> ws(socket);
            serve(ws, fd);
        }
        // Reached after a failed TLS handshake or a refused upgrade as well, so the count covers
        // those too.
        note([&] { ++disconnects; });
    }

    void start() {
        listener.start([this](tcp::socket& socket) { handle(socket); });
    }
};

WsPeer::WsPeer() : impl_(std::make_unique<Impl>()) { impl_->start(); }

WsPeer::WsPeer(HttpPeer::Tls tls) : impl_(std::make_unique<Impl>()) {
    // The context must be in place before start, because handle reads tls without a lock.
    impl_->tls.emplace(server_tls(tls.cert_file, tls.key_file));
    impl_->start();
}

WsPeer::~WsPeer() { stop(); }

void WsPeer::stop() { impl_->listener.stop(); }

std::uint16_t WsPeer::port() const { return impl_->listener.port(); }

std::string WsPeer::url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "wss" : "ws", impl_->listener.port(), path);
}

void WsPeer::refuse_upgrades_with(int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse_status = status;
}

// Applies to later handshakes; a connection already in hold does not look at the flag again.
void WsPeer::stall_handshakes(bool stall) {
    std::lock_guard lock(impl_->mutex);
    impl_->stall = stall;
}

std::vector<WsPeer::Handshake> WsPeer::handshakes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->handshakes;
}

std::vector<WsPeer::Message> WsPeer::messages() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->messages;
}

std::vector<std::string> WsPeer::pongs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pongs;
}

std::size_t WsPeer::disconnects() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->disconnects;
}

// Counts are totals since construction and nothing resets them, so waiting for one more event
// needs a higher n.
bool WsPeer::wait_for_handshakes(std::size_t n, std::chrono::milliseconds deadline) const {
    return impl_->wait(deadline, [&] { return impl_->handshakes.size() >= n; });
}

bool WsPeer::wait_for_messages(std::size_t n, std::chrono::milliseconds deadline) const {
    return impl_->wait(deadline, [&] { return impl_->messages.size() >= n; });
}

bool WsPeer::wait_for_pongs(std::size_t n, std::chrono::milliseconds deadline) const {
    return impl_->wait(deadline, [&] { return impl_->pongs.size() >= n; });
}

bool WsPeer::wait_for_disconnects(std::size_t n, std::chrono::milliseconds deadline) const {
    return impl_->wait(deadline, [&] { return impl_->disconnects >= n; });
}

}  // namespace tolvarin::peers
