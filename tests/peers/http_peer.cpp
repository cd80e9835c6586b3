/*
 * Runs an HTTP/1.1 server on a loopback port, plain or over TLS, that records requests and answers
 * them with prepared replies. The listener passes each connection to Impl::handle, whose serve
 * loop reads a request, logs it, gets a Reply from reply_for and writes it as the Reply's flags
 * demand, including stalls, cuts and resets. One mutex guards the routes, prepared replies, log
 * and hangup count. The condition variable is notified when the log or the hangup count grows,
 * which wakes the waiting methods.
 */
#include "tests/peers/http_peer.hpp"

#include "tests/peers/listener.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <poll.h>

namespace tolvarin::peers {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Splits at each slash and keeps empty parts: "/a/" gives "", "a" and "". A trailing slash
// therefore makes a different path. The views point into the argument, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Equality is allowed so that the empty part after a trailing slash is still added.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

const char* reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 413: return "Payload Too Large";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Names are compared without regard to case, and the first of several equal headers wins.
    for (const auto& [key, value] : headers)
        if (iequal(key, name)) return value;
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::bearer() const {
    auto value = header("Authorization");
    if (!value || !value->starts_with("Bearer ")) return std::nullopt;
    // Seven is the length of "Bearer " with its space. The scheme must match in exactly that case.
    return value->substr(7);
}

json::Value RecordedRequest::json_body() const { return json::Value::parse(body); }

void Gate::open() {
    // Nobody is notified here: a waiting connection asks is_open again about every 10 ms.
    std::lock_guard lock(mutex_);
    open_ = true;
}

bool Gate::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

Reply Reply::json(int status, const json::Value& value) { return text(status, value.dump(), "application/json"); }

Reply Reply::empty(int status) {
    Reply r;
    r.status = status;
    return r;
}

Reply Reply::chunked_body(int status, std::vector<Chunk> chunks, std::string content_type) {
    Reply r;
    r.status = status;
    r.chunked = true;
    r.chunks = std::move(chunks);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

Reply Reply::stalled_head() {
    Reply r;
    // serve then writes nothing, not even a status line, and holds the connection until the client
    // leaves or the peer stops.
    r.stall_before_head = true;
    return r;
}

Reply Reply::generated(int status, std::string content_type, std::string unit, std::uint64_t total, bool chunked,
                       std::size_t per_write, std::shared_ptr<std::atomic<std::uint64_t>> written) {
    Reply r;
    r.status = status;
    r.chunked = chunked;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    // A block holds as many whole units as fit into per_write, and at least one even when the unit
    // is larger.
    const std::size_t units = std::max<std::size_t>(1, per_write / std::max<std::size_t>(unit.size(), 1));
    std::string block;
    for (std::size_t i = 0; i < units; ++i) block += unit;
    // Rounds up to whole blocks. A unit of 100 bytes with per_write 1000 makes blocks of 1000, so
    // a total of 2500 becomes 3000, sent in three pieces.
    r.generated_length = (total + block.size() - 1) / block.size() * block.size();
    // Copies of this Reply share the counter, so the total is spent once among them all.
    auto left = std::make_shared<std::uint64_t>(r.generated_length);
    r.generate = [block = std::move(block), left, written](std::string& piece) {
        // The length is a multiple of the block size, so the count reaches exactly zero and cannot
        // wrap below it.
        if (*left == 0) return false;
        piece = block;
        *left -= block.size();
        // Counted when a block is handed out, before it is written to the socket.
        if (written) *written += block.size();
        return true;
    };
    return r;
}

Reply& Reply::with_header(std::string name, std::string value) {
    // Appends without looking for the same name, so a repeated header is sent twice.
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

bool HttpPeer::pattern_matches(std::string_view pattern, std::string_view path) {
    auto want = segments(pattern);
    auto have = segments(path);
    if (want.size() != have.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (want[i] != "*" && want[i] != have[i]) return false;
    return true;
}

struct HttpPeer::Impl {
    struct Route {
        std::string method;
        std::string pattern;
        Handler handler;
    };
    struct Scripted {
        std::string method;
        std::string pattern;
        Reply reply;
    };
    std::optional<asio::ssl::context> tls;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Route> routes;
    std::vector<Scripted> queued;
    std::vector<Scripted> scripted;
    std::vector<RecordedRequest> log;
    std::size_t hangups = 0;
    Listener listener;  // last: its connections use everything above

    bool stopping() const { return listener.stopping(); }

    Reply reply_for(const RecordedRequest& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            // Queued replies come first. The oldest one that matches is used once and removed, so
            // several for one route are given in the order they were queued.
            for (auto it = queued.begin(); it != queued.end(); ++it) {
                if (it->method == request.method && pattern_matches(it->pattern, request.path)) {
                    Reply reply = std::move(it->reply);
                    queued.erase(it);
                    return reply;
                }
            }
            // A scripted reply is copied and stays in place, hiding any route it matches until
            // unscript removes it.
            for (const auto& s : scripted)
                if (s.method == request.method && pattern_matches(s.pattern, request.path)) return s.reply;
            for (const auto& route : routes)
                if (route.method == request.method && pattern_matches(route.pattern, request.path)) {
                    // The handler is copied out and called after the lock is released, so it can
                    // take its time or use the peer's own methods without a deadlock.
                    handler = route.handler;
                    break;
                }
        }
        if (!handler) return Reply::text(404, "no route");
        return handler(request);
    }

    void note_hangup() {
        std::lock_guard lock(mutex);
        ++hangups;
        changed.notify_all();
    }

    // Waits until the gate opens (true), or the client hangs up or the peer stops (false).
    bool wait_gate(int fd, const Gate* gate) {
        // With a null gate this waits only for a hangup or for the peer to stop, which is how
        // stalled replies are held open.
        while (!stopping()) {
            if (gate && gate->is_open()) return true;
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            // The 10 ms timeout bounds how long an opened gate or a stop goes unnoticed.
            int n = ::poll(&p, 1, 10);
            if (n > 0) {
                // A client that awaits the reply sends nothing: readable means it went away.
                note_hangup();
                return false;
            }
        }
        return false;
    }

    // Waits `pace` unless the client hangs up or the peer stops first (false).
    bool pause(int fd, std::chrono::milliseconds pace) {
        const auto until = std::chrono::steady_clock::now() + pace;
        while (!stopping()) {
            // Cut to whole milliseconds, so less than one millisecond left counts as done. Each
            // poll lasts at most 10 ms, to notice a stop during a long pace.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 10))) > 0) {
                note_hangup();
                return false;
            }
        }
        return false;
    }

    template <class Stream>
    bool write_generated(Stream& stream, int fd, Reply& reply) {
        if (!reply.generate) return true;
        std::string piece;
        for (;;) {
            // The pace comes before each piece, and also before the call that finds nothing left.
            if (reply.pace.count() > 0 && !pause(fd, reply.pace)) return false;
            piece.clear();
            if (!reply.generate(piece)) return true;
            // An empty piece is skipped, because in a chunked body a chunk of size zero would mark
            // the end.
            if (piece.empty()) continue;
            if (reply.chunked && !write_all(stream, fmt::format("{:x}\r\n", piece.size()))) return false;
            if (!write_all(stream, piece)) return false;
            if (reply.chunked && !write_all(stream, "\r\n")) return false;
        }
    }

    template <class Stream>
    bool write_all(Stream& stream, std::string_view bytes) {
        beast::error_code ec;
        asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
        // Stopping the peer can also make a write fail, and that must not count as a client
        // hanging up.
        if (ec && !stopping()) note_hangup();  // the client went away while being answered
        return !ec;
    }

    // Serves requests on one connection until it closes; true when a reply asked for a reset.
    template <class Stream>
    bool serve(Stream& stream, int fd) {
        // Kept across requests, since a read may already have taken in the first bytes of the next
        // one.
        beast::flat_buffer buffer;
        while (!stopping()) {
            http::request_parser<http::string_body> parser;
            // Beast's default limit for request bodies is 1 MB, too small for large uploads. A
            // body over this limit fails the read and ends the connection with no reply and no log
            // entry.
            parser.body_limit(256 * 1024 * 1024);
            beast::error_code ec;
            // The header is read on its own so that a client expecting 100-continue gets its
            // go-ahead. Reading the whole request at once would leave both sides waiting.
            http::read_header(stream, buffer, parser, ec);
            // A client closing an idle kept-alive connection ends here too, and is not counted as
            // a hangup.
            if (ec) return false;
            if (iequal(parser.get()[http::field::expect], "100-continue"))
                if (!write_all(stream, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
            http::read(stream, buffer, parser, ec);
            if (ec) return false;
            auto& req = parser.get();

            RecordedRequest recorded;
            recorded.method = std::string(req.method_string());
            recorded.target = std::string(req.target());
            auto q = recorded.target.find('?');
            // Without a question mark q is npos and the whole target is the path. "/a?x=1" gives
            // path "/a" and query "x=1".
            recorded.path = recorded.target.substr(0, q);
            recorded.query = q == std::string::npos ? "" : recorded.target.substr(q + 1);
            for (const auto& field : req.base())
                recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            recorded.body = req.body();
            {
                // Logged before the reply is chosen, so waiting callers see the request even if
                // its reply stalls or is never sent.
                std::lock_guard lock(mutex);
                log.push_back(recorded);
                changed.notify_all();
            }

            Reply reply = reply_for(recorded);
            if (reply.stall_before_head) {
                wait_gate(fd, nullptr);
                return false;
            }
            std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_of(reply.status));
            for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
            // The body's end is marked by chunks, by the generated length or by the body's size. A
            // stalled reply with a plain body gets no length at all, so the client keeps waiting
            // for more.
            if (reply.chunked) {
                head += "Transfer-Encoding: chunked\r\n";
            } else if (reply.generate) {
                head += fmt::format("Content-Length: {}\r\n", reply.generated_length);
            } else if (!reply.stall) {
                head += fmt::format("Content-Length: {}\r\n", reply.body.size());
            }
            bool keep_alive = req.keep_alive() && !reply.stall;
            if (!keep_alive) head += "Connection: close\r\n";
            head += "\r\n";
            // A plain body goes out in the same write as the head. Clearing it makes the later
            // write of reply.body send nothing.
            if (!reply.chunked) {
                head += reply.body;
                reply.body.clear();
            }
            if (!write_all(stream, head)) return false;
            if (reply.chunked) {
                for (const auto& chunk : reply.chunks) {
                    // A gated chunk is held back until its gate opens, while everything before it
                    // has already been written.
                    if (chunk.wait_for && !wait_gate(fd, chunk.wait_for.get())) return false;
                    if (chunk.bytes.empty()) continue;  // an empty chunk would end the body
                    // The size is in hexadecimal: "Hi" goes out as 2, a line break, Hi and a line
                    // break.
                    if (!write_all(stream, fmt::format("{:x}\r\n", chunk.bytes.size()))) return false;
                    if (!write_all(stream, chunk.bytes)) return false;
                    if (!write_all(stream, "\r\n")) return false;
                }
                if (!write_generated(stream, fd, reply)) return false;
                // Reset, stall and cut are tested in this order, before the closing chunk is
                // written, so each of them leaves the client with an unfinished body.
                if (reply.reset) return true;
                if (reply.stall) {
                    wait_gate(fd, nullptr);
                    return false;
                }
                if (reply.cut) return false;
                if (!write_all(stream, "0\r\n\r\n")) return false;
            } else {
                if (!write_all(stream, reply.body)) return false;
                if (!write_generated(stream, fd, reply)) return false;
                if (reply.reset) return true;
                if (reply.stall) {
                    wait_gate(fd, nullptr);
                    return false;
                }
            }
            if (!keep_alive) return false;
        }
        return false;
    }

    void handle(tcp::socket& socket) {
        int fd = socket.native_handle();
        beast::error_code ec;
        bool reset = false;
        if (tls) {
            // The TLS stream only refers to the socket, so the linger option can still be set on
            // it below.
            asio::ssl::stream<tcp::socket&> stream(socket, *tls);
            stream.handshake(asio::ssl::stream_base::server, ec);
            // A failed handshake ends the connection with nothing logged and no hangup counted.
            if (ec) return;
            reset = serve(stream, fd);
            // Skipped for a reset, because an orderly shutdown would tell the client that the
            // stream had ended normally.
            if (!reset) stream.shutdown(ec);
        } else {
            reset = serve(socket, fd);
            if (!reset) socket.shutdown(tcp::socket::shutdown_both, ec);
        }
        // With a zero linger time the listener's close sends RST instead of FIN.
        if (reset) socket.set_option(asio::socket_base::linger(true, 0), ec);
    }
};

HttpPeer::HttpPeer() : impl_(std::make_unique<Impl>()) {
    port_ = impl_->listener.port();
    impl_->listener.start([impl = impl_.get()](tcp::socket& socket) { impl->handle(socket); });
}

HttpPeer::HttpPeer(Tls tls) : impl_(std::make_unique<Impl>()) {
    // Must be set before the listener starts, since handle reads it without a lock to choose
    // between TLS and plain.
    impl_->tls.emplace(server_tls(tls.cert_file, tls.key_file));
    port_ = impl_->listener.port();
    impl_->listener.start([impl = impl_.get()](tcp::socket& socket) { impl->handle(socket); });
}

HttpPeer::~HttpPeer() { stop(); }

void HttpPeer::stop() {
    // The destructor calls this as well, so after an explicit stop the listener's stop runs again.
    if (impl_) impl_->listener.stop();
}

std::string HttpPeer::url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "https" : "http", port_, path);
}

void HttpPeer::on(std::string method, std::string pattern, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // Patterns are compared as text here, and a replaced route keeps its place. reply_for takes
    // the first match, so a specific pattern has to be added before a wildcard that also covers
    // it.
    for (auto& route : impl_->routes) {
        if (route.method == method && route.pattern == pattern) {
            route.handler = std::move(handler);
            return;
        }
    }
    impl_->routes.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

void HttpPeer::on(std::string method, std::string pattern, Reply reply) {
    // The stored Reply is copied for each request, so the route can answer any number of times.
    on(std::move(method), std::move(pattern), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void HttpPeer::queue(std::string method, std::string pattern, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->queued.push_back({std::move(method), std::move(pattern), std::move(reply)});
}

void HttpPeer::script(std::string method, std::string pattern, Reply reply) {
    // Must come before the lock, because unscript takes the same mutex and it is not recursive.
    // The names are passed as copies, since they are moved from below.
    unscript(method, pattern);
    std::lock_guard lock(impl_->mutex);
    impl_->scripted.push_back({std::move(method), std::move(pattern), std::move(reply)});
}

void HttpPeer::unscript(std::string method, std::string pattern) {
    std::lock_guard lock(impl_->mutex);
    // Removes entries with exactly this pattern text; a star is not a wildcard here.
    std::erase_if(impl_->scripted, [&](const Impl::Scripted& s) { return s.method == method && s.pattern == pattern; });
}

std::vector<RecordedRequest> HttpPeer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<RecordedRequest> HttpPeer::requests_to(std::string_view method, std::string_view pattern) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->log)
        if (r.method == method && pattern_matches(pattern, r.path)) out.push_back(r);
    return out;
}

std::size_t HttpPeer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log.size();
}

void HttpPeer::clear_log() {
    std::lock_guard lock(impl_->mutex);
    // Later calls to wait_for_requests count from zero again, while the hangup count stays.
    impl_->log.clear();
}

bool HttpPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(impl_->mutex);
    // Requests already in the log count, so this may return at once. It gives false if the
    // deadline passes first.
    return impl_->changed.wait_for(lock, deadline, [&] { return impl_->log.size() >= count; });
}

std::size_t HttpPeer::hangups() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->hangups;
}

bool HttpPeer::wait_for_hangups(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(impl_->mutex);
    // The count runs over the peer's whole life, so to wait for one more hangup a caller passes
    // the earlier count plus one.
    return impl_->changed.wait_for(lock, deadline, [&] { return impl_->hangups >= count; });
}

}  // namespace tolvarin::peers
