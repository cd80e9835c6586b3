// The WebSocket client on Beast: one I/O thread per connection, TLS with peer and host-name
// verification, events out on a channel, and writes whose failure waits for the close to be read.
//
// In this file:
//   the stream below     CloseFirstStream: a failed write is reported after the peer's close
//   URLs                 parse_ws_url
//   the connection       the I/O thread, the read loop, preparing and opening the handshake
//   connecting           connect and start_connect
//   writing and closing  sends, pings, close and abort on the I/O thread

#include "net/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace tolvarin::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// ---- the stream below ----

// How long a failed write waits for the reading side to reach the connection's end.
constexpr auto kReadEndGrace = std::chrono::seconds(1);

// The layer below the WebSocket protocol. A service that sends its close frame and hangs up while
// a message of ours is on its way makes that write fail, often before the frame was read; the
// protocol layer would then fail with the write's error and drop the frame unread. So a failed
// write is handed up only once the reading side has read a close frame or met the connection's
// end (or after a short grace): the close, with its code and reason, is what the connection saw.
template <class Next>
class CloseFirstStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit CloseFirstStream(Args&&... args) : next_(std::forward<Args>(args)...), grace_(next_.get_executor()) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // The protocol layer read the peer's close frame.
    void close_frame_read() { reading_ended(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                read_pending_ = true;
                next_.async_read_some(b, [this, handler = std::move(handler)](beast::error_code ec, std::size_t n) mutable {
                    read_pending_ = false;
                    if (!ec) return std::move(handler)(ec, n);
                    // The held write fails first, with its own error; then the read.
                    reading_ended();
                    asio::post(get_executor(), [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
                });
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                next_.async_write_some(b, [this, handler = std::move(handler)](beast::error_code ec, std::size_t n) mutable {
                    // Without a read under way (the upgrade, an answer to a ping) nothing is
                    // coming that could end the reading side: the failure goes up at once.
                    if (!ec || read_ended_ || !read_pending_) return std::move(handler)(ec, n);
                    held_ = std::make_unique<Held<decltype(handler)>>(std::move(handler), ec, n);
                    grace_.expires_after(kReadEndGrace);
                    grace_.async_wait([this](beast::error_code waited) {
                        if (!waited) release();
                    });
                });
            },
            token, buffers);
    }

private:
    struct HeldWrite {
        virtual ~HeldWrite() = default;
        virtual void complete() = 0;
    };
    template <class Handler>
    struct Held final : HeldWrite {
        Held(Handler h, beast::error_code e, std::size_t count) : handler(std::move(h)), ec(e), n(count) {}
        void complete() override { std::move(handler)(ec, n); }
        Handler handler;
        beast::error_code ec;
        std::size_t n;
    };

    void reading_ended() {
        if (read_ended_) return;
        read_ended_ = true;
        if (!held_) return;
        grace_.cancel();
        asio::post(get_executor(), [this] { release(); });
    }
    void release() {
        if (auto held = std::move(held_)) held->complete();
    }

    Next next_;
    asio::steady_timer grace_;
    bool read_ended_ = false;
    bool read_pending_ = false;
    std::unique_ptr<HeldWrite> held_;
};

template <class Next>
void teardown(beast::role_type role, CloseFirstStream<Next>& stream, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, CloseFirstStream<Next>& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<CloseFirstStream<beast::tcp_stream>>;
using SecureWs = websocket::stream<CloseFirstStream<beast::ssl_stream<beast::tcp_stream>>>;

bool is_ip_literal(const std::string& host) {
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

std::string error_text(const beast::error_code& ec) {
    std::string text = ec.message();
    // OpenSSL's own reason ("certificate verify failed") says more than the category's text.
    if (ec.category() == asio::error::get_ssl_category()) {
        char buffer[256];
        ::ERR_error_string_n(static_cast<unsigned long>(ec.value()), buffer, sizeof(buffer));
        text = fmt::format("{} ({})", text, buffer);
    }
    return text;
}

}  // namespace

// ---- URLs ----

Result<WsTarget> parse_ws_url(std::string_view url) {
    WsTarget t;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        t.secure = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return AppError::invalid("a WebSocket address must start with ws:// or wss://");
    }
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return AppError::invalid("the WebSocket address holds a space or control character");
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (authority.find('@') != std::string_view::npos)
        return AppError::invalid("the WebSocket address must not carry a user name");
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return AppError::invalid("the WebSocket address has a malformed host");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return AppError::invalid("the WebSocket address has a malformed host");
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return AppError::invalid("the WebSocket address has no host");
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(port)) > 65535)
            return AppError::invalid("the WebSocket address has a malformed port");
    }
    t.host = std::string(host);
    t.port = port.empty() ? (t.secure ? "443" : "80") : std::string(port);
    t.target = target.empty() ? "/" : (target.starts_with('?') ? "/" + std::string(target) : std::string(target));
    std::string shown = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    t.host_header = port.empty() ? shown : shown + ":" + std::string(port);
    return t;
}

// ---- the connection ----

struct WebSocket::Impl {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    std::optional<ssl::context> tls;
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<SecureWs> secure;
    tcp::resolver resolver{io};
    runtime::UnboundedSender<WsEvent> tx;
    runtime::Receiver<WsEvent> rx;
    std::mutex send_mutex;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> aborted{false};  // abort(): nothing more is queued on the stream
    beast::flat_buffer read_buffer;
    // I/O thread only. A failed write is reported once reading is over, so that the event that
    // ended the connection (the peer's close frame, above all) is already on events() by then.
    bool close_frame_read = false;
    bool reading_over = false;
    std::vector<std::function<void()>> after_reading;
    asio::steady_timer report_grace{io};

    Impl() {
        auto [sender, receiver] = runtime::unbounded_channel<WsEvent>();
        tx = std::move(sender);
        rx = std::move(receiver);
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        // Stopping (not draining) the loop: the stream's own timers may be minutes away.
        asio::post(io, [this] {
            drop_connection();
            io.stop();
        });
        thread.join();
    }

    template <class F>
    decltype(auto) with_ws(F&& f) {
        if (plain) return f(*plain);
        return f(*secure);
    }

    // On the I/O thread: ends every pending operation of the connection.
    void drop_connection() {
        resolver.cancel();
        beast::error_code ec;
        if (plain) beast::get_lowest_layer(*plain).socket().close(ec);
        if (secure) beast::get_lowest_layer(*secure).socket().close(ec);
    }

    void emit(WsEvent event) { tx.send(std::move(event)); }

    void when_reading_over(std::function<void()> report) {
        if (reading_over) {
            report();
            return;
        }
        after_reading.push_back(std::move(report));
        report_grace.expires_after(kReadEndGrace);
        report_grace.async_wait([this](beast::error_code waited) {
            if (!waited) report_failed_writes();
        });
    }
    void report_failed_writes() {
        for (auto& report : std::exchange(after_reading, {})) report();
    }

    template <class Ws>
    asio::awaitable<void> read_loop(Ws& ws) {
        for (;;) {
            beast::error_code ec;
            co_await ws.async_read(read_buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // Once the peer's close frame was read, the connection ended with that close, even
                // when answering it or tearing down failed afterwards (the peer hung up first).
                if (ec == websocket::error::closed || close_frame_read) {
                    const auto& reason = ws.reason();
                    emit({WsEvent::Kind::Closed, std::string(reason.reason.c_str()), static_cast<int>(reason.code)});
                } else {
                    emit({WsEvent::Kind::Failed, error_text(ec), 0});
                }
                tx = runtime::UnboundedSender<WsEvent>();  // ends the stream of events
                reading_over = true;
                report_grace.cancel();
                report_failed_writes();
                co_return;
            }
            std::string data = beast::buffers_to_string(read_buffer.data());
            read_buffer.consume(read_buffer.size());
            emit({ws.got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary, std::move(data), 0});
        }
    }

    template <class Ws>
    void prepare(Ws& ws, const WsTarget& target, const WsConnectOptions& options) {
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws.set_option(websocket::stream_base::decorator([options](websocket::request_type& req) {
            if (!options.user_agent.empty()) req.set(http::field::user_agent, options.user_agent);
            for (const auto& [name, value] : options.headers) req.insert(name, value);
        }));
        ws.control_callback([this, &ws](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) emit({WsEvent::Kind::Ping, std::string(payload), 0});
            if (kind == websocket::frame_type::close) {
                close_frame_read = true;
                ws.next_layer().close_frame_read();
            }
        });
        ws.auto_fragment(false);
        (void)target;
    }

    struct Handshake {
        beast::error_code ec;
        int status = 0;
        std::string step;
    };

    template <class Ws>
    asio::awaitable<Handshake> open(Ws& ws, WsTarget target, WsConnectOptions options) {
        Handshake out;
        auto& lowest = beast::get_lowest_layer(ws);
        if (options.connect_timeout) lowest.expires_after(*options.connect_timeout);
        auto results = co_await resolver.async_resolve(target.host, target.port,
                                                       asio::redirect_error(asio::use_awaitable, out.ec));
        if (out.ec) {
            out.step = "resolve";
            co_return out;
        }
        co_await lowest.async_connect(results, asio::redirect_error(asio::use_awaitable, out.ec));
        if (out.ec) {
            out.step = "connect";
            co_return out;
        }
        if constexpr (std::is_same_v<Ws, SecureWs>) {
            auto& stream = ws.next_layer().next_layer();
            if (!is_ip_literal(target.host)) SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str());
            stream.set_verify_mode(ssl::verify_peer);
            stream.set_verify_callback(ssl::host_name_verification(target.host));
            co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, out.ec));
            if (out.ec) {
                out.step = "tls";
                co_return out;
            }
        }
        lowest.expires_never();
        if (options.connect_timeout) ws.set_option(websocket::stream_base::timeout{*options.connect_timeout, websocket::stream_base::none(), false});
        websocket::response_type response;
        co_await ws.async_handshake(response, target.host_header, target.target,
                                    asio::redirect_error(asio::use_awaitable, out.ec));
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        if (out.ec) {
            out.step = "handshake";
            if (out.ec == websocket::error::upgrade_declined) out.status = response.result_int();
            co_return out;
        }
        co_return out;
    }
};

// ---- connecting ----

WsConnectResult WebSocket::connect(std::string_view url, const WsConnectOptions& options,
                                   const CancelToken& cancel) {
    auto target = parse_ws_url(url);
    if (!target.ok()) return WsConnectError{0, target.error()};
    Request check;
    check.headers = options.headers;
    if (auto valid = validate_request(check); !valid.ok()) return WsConnectError{0, valid.error()};
    if (cancel.is_cancelled()) return WsConnectError{0, AppError::cancelled()};

    auto impl = std::make_unique<Impl>();
    Impl* self = impl.get();
    if (target->secure) {
        self->tls.emplace(ssl::context::tls_client);
        beast::error_code ec;
        if (options.ca_file) {
            self->tls->load_verify_file(options.ca_file->string(), ec);
        } else {
            self->tls->set_default_verify_paths(ec);
        }
        if (ec) return WsConnectError{0, AppError::http(fmt::format("TLS trust store: {}", error_text(ec)))};
        self->secure = std::make_unique<SecureWs>(self->io, *self->tls);
        self->prepare(*self->secure, *target, options);
    } else {
        self->plain = std::make_unique<PlainWs>(self->io);
        self->prepare(*self->plain, *target, options);
    }

    auto registration = cancel.on_cancel([self] {
        self->cancelled.store(true);
        asio::post(self->io, [self] { self->drop_connection(); });
    });

    std::future<Impl::Handshake> done = self->with_ws([&](auto& ws) {
        return asio::co_spawn(self->io, self->open(ws, *target, options), asio::use_future);
    });
    Impl::Handshake result = done.get();
    registration.reset();

    if (self->cancelled.load()) return WsConnectError{0, AppError::cancelled()};
    if (result.ec) {
        std::string text = result.status != 0
                               ? fmt::format("the server answered {} instead of switching protocols", result.status)
                               : fmt::format("{} failed: {}", result.step, error_text(result.ec));
        return WsConnectError{result.status, AppError::http(std::move(text))};
    }
    self->with_ws([&](auto& ws) { asio::co_spawn(self->io, self->read_loop(ws), asio::detached); });
    return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

runtime::OneshotReceiver<WsConnectResult> WebSocket::start_connect(std::string url, WsConnectOptions options,
                                                                   CancelToken cancel) {
    auto [tx, rx] = runtime::oneshot<WsConnectResult>();
    // The thread owns everything it reads; a connection made after the receiver left is dropped
    // here, off the connection's own I/O thread.
    std::thread([url = std::move(url), options = std::move(options), cancel = std::move(cancel),
                 tx = std::move(tx)]() mutable { tx.send(connect(url, options, cancel)); })
        .detach();
    return std::move(rx);
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

runtime::Receiver<WsEvent>& WebSocket::events() { return impl_->rx; }

// ---- writing and closing ----

namespace {

// Runs op on the I/O thread and waits; op calls done(ec) once.
template <class Op>
Status run_write(WebSocket::Impl& self, std::mutex& mutex, Op op) {
    std::lock_guard lock(mutex);
    std::promise<beast::error_code> promise;
    auto future = promise.get_future();
    auto done = [&self, &promise](beast::error_code ec) {
        if (!ec) return promise.set_value(ec);
        self.when_reading_over([&promise, ec] { promise.set_value(ec); });
    };
    asio::post(self.io, [&] { op(done); });
    beast::error_code ec = future.get();
    if (ec) return AppError::http(error_text(ec));
    return {};
}

// Queues op on the I/O thread; op calls done(ec) once; the receiver gets the outcome.
template <class Op>
runtime::OneshotReceiver<Status> start_write(WebSocket::Impl& self, Op op) {
    auto [tx, rx] = runtime::oneshot<Status>();
    // A write may still be stuck on an aborted stream; queueing another would break Beast's rule
    // of one write at a time.
    if (self.aborted.load()) {
        tx.send(AppError::http("the connection was dropped"));
        return std::move(rx);
    }
    auto out = std::make_shared<runtime::OneshotSender<Status>>(std::move(tx));
    asio::post(self.io, [&self, op = std::move(op), out]() mutable {
        op([&self, out](beast::error_code ec) {
            if (!ec) {
                out->send(Status{});
                return;
            }
            self.when_reading_over([out, text = error_text(ec)] { out->send(AppError::http(text)); });
        });
    });
    return std::move(rx);
}

}  // namespace

runtime::OneshotReceiver<Status> WebSocket::start_send_text(std::string text) {
    auto data = std::make_shared<std::string>(std::move(text));
    Impl* self = impl_.get();
    return start_write(*self, [self, data](auto done) {
        self->with_ws([&](auto& ws) {
            ws.text(true);
            ws.async_write(asio::buffer(*data), [data, done](beast::error_code ec, std::size_t) { done(ec); });
        });
    });
}

runtime::OneshotReceiver<Status> WebSocket::start_close(int code, std::string reason) {
    if (reason.size() > 123) reason.resize(123);  // a close frame carries 125 bytes
    websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason));
    Impl* self = impl_.get();
    return start_write(*self, [self, why](auto done) {
        self->with_ws([&](auto& ws) { ws.async_close(why, [done](beast::error_code ec) { done(ec); }); });
    });
}

void WebSocket::abort() {
    Impl* self = impl_.get();
    self->aborted.store(true);
    asio::post(self->io, [self] { self->drop_connection(); });
}

Status WebSocket::send_text(std::string_view text) {
    std::string data(text);
    return run_write(*impl_, impl_->send_mutex, [&](auto done) {
        impl_->with_ws([&](auto& ws) {
            ws.text(true);
            ws.async_write(asio::buffer(data), [done](beast::error_code ec, std::size_t) { done(ec); });
        });
    });
}

Status WebSocket::send_binary(std::string_view bytes) {
    std::string data(bytes);
    return run_write(*impl_, impl_->send_mutex, [&](auto done) {
        impl_->with_ws([&](auto& ws) {
            ws.binary(true);
            ws.async_write(asio::buffer(data), [done](beast::error_code ec, std::size_t) { done(ec); });
        });
    });
}

Status WebSocket::ping(std::string_view payload) {
    if (payload.size() > 125) return AppError::invalid("a ping payload holds at most 125 bytes");
    websocket::ping_data data(payload.begin(), payload.end());
    return run_write(*impl_, impl_->send_mutex, [&](auto done) {
        impl_->with_ws([&](auto& ws) { ws.async_ping(data, [done](beast::error_code ec) { done(ec); }); });
    });
}

Status WebSocket::close(int code, std::string_view reason, std::chrono::milliseconds wait) {
    if (reason.size() > 123) reason = reason.substr(0, 123);  // a close frame carries 125 bytes
    websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
    std::lock_guard lock(impl_->send_mutex);
    auto promise = std::make_shared<std::promise<beast::error_code>>();
    auto future = promise->get_future();
    Impl* self = impl_.get();
    // The pending read sees the peer's close frame; the close completes with it.
    asio::post(self->io, [self, why, promise] {
        self->with_ws([&](auto& ws) { ws.async_close(why, [promise](beast::error_code ec) { promise->set_value(ec); }); });
    });
    bool answered = future.wait_for(wait) == std::future_status::ready;
    asio::post(self->io, [self] { self->drop_connection(); });
    beast::error_code ec = future.get();
    if (answered && ec && ec != asio::error::operation_aborted) return AppError::http(error_text(ec));
    return {};
}

}  // namespace tolvarin::net
