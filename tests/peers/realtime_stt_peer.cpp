/*
 * Runs a scripted WebSocket server on loopback that plays a speech-to-text service and records
 * what the client does. The listener hands each accepted socket to Impl::handle(), which adds TLS
 * if configured and calls serve(); that reads the upgrade, takes the next script, then loops over
 * audio messages and lets act() carry out the actions that fall due. Handlers and the test share
 * scripts, records and queued sends under one mutex, and a condition variable wakes the wait_for_
 * methods after changes. TLS has to be set before the listener starts, while scripts and the token
 * check can be set while it runs.
 */
#include "tests/peers/realtime_stt_peer.hpp"

#include "tests/peers/listener.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace tolvarin::peers {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Strict decoder: the length must be a multiple of 4, and '=' may stand only in the last two
// places of the last group. Anything else, line breaks included, gives nullopt; empty text gives
// an empty string. "TWE=" has the values 19, 22, 4 and one pad, so n is 0x4D6100 and the output is
// "Ma".
std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // Once a pad was seen, a further ordinary character such as the last one in "TW=E" is
            // an error.
            if (pad > 0 || (v[k] = value(c)) < 0) return std::nullopt;
        }
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

// Fills in as much as the message allows and returns early at the first obstacle, so a test can
// still look at `raw`, the keys or the commit flag of a bad message. `well_formed` is set last,
// after the samples; a commit with an empty audio string therefore counts as well formed with no
// samples.
RealtimeSttPeer::AudioMessage decode_audio(std::string raw) {
    RealtimeSttPeer::AudioMessage m;
    m.raw = std::move(raw);
    // The ordered type keeps the keys as the client wrote them, where plain nlohmann::json would
    // sort them. With exceptions off, text that is not JSON gives a discarded value, which fails
    // the is_object() test below.
    auto parsed = nlohmann::ordered_json::parse(m.raw, nullptr, false);
    if (!parsed.is_object()) return m;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) m.keys.push_back(it.key());
    m.commit = parsed.value("commit", false);
    m.message_type = parsed.value("message_type", "");
    m.sample_rate = parsed.value("sample_rate", std::int64_t{0});
    auto audio = parsed.find("audio_base_64");
    if (audio == parsed.end() || !audio->is_string()) return m;
    auto bytes = decode_base64(audio->get<std::string>());
    // Samples are 16 bits wide, so an odd byte count cannot be whole samples.
    if (!bytes || bytes->size() % 2 != 0) return m;
    for (std::size_t i = 0; i < bytes->size(); i += 2) {
        auto lo = static_cast<std::uint8_t>((*bytes)[i]);
        auto hi = static_cast<std::uint8_t>((*bytes)[i + 1]);
        // Low byte first: 0x34 0x12 becomes 0x1234 = 4660, and 0xFF 0xFF becomes -1. The casts to
        // unsigned bytes above keep a negative char from spreading its sign into the high byte.
        m.samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
    }
    m.well_formed = true;
    return m;
}

}  // namespace

std::string close_frame(int code, std::string_view reason) {
    // Server frames are unmasked; a close payload holds at most 125 bytes.
    reason = reason.substr(0, 123);
    std::string frame;
    // 0x88 is the FIN bit plus opcode 8, close. The length that follows fits its 7-bit field
    // because of the cut above, and its clear top bit says unmasked. Code 1000 is sent high byte
    // first as 0x03 0xE8, so with the reason "bye" the frame is 88 05 03 E8 62 79 65.
    frame.push_back(static_cast<char>(0x88));
    frame.push_back(static_cast<char>(2 + reason.size()));
    frame.push_back(static_cast<char>((code >> 8) & 0xFF));
    frame.push_back(static_cast<char>(code & 0xFF));
    frame += reason;
    return frame;
}

std::string RealtimeSttPeer::partial(std::string_view text) {
    return nlohmann::json{{"message_type", "partial_transcript"}, {"text", text}}.dump();
}
std::string RealtimeSttPeer::committed(std::string_view text) {
    return nlohmann::json{{"message_type", "committed_transcript"}, {"text", text}}.dump();
}
std::string RealtimeSttPeer::error(std::string_view type, std::string_view detail) {
    nlohmann::json message{{"message_type", type}};
    // The key is left out entirely when there is no detail.
    if (!detail.empty()) message["error"] = detail;
    return message.dump();
}

// HTTP header names ignore case, so the comparison does too; of repeated headers the first one
// wins.
std::optional<std::string> RealtimeSttPeer::Connection::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (beast::iequals(key, name)) return value;
    return std::nullopt;
}

// Returns a count, not the samples; a message that failed to decode has none and adds 0.
std::size_t total_samples(const std::vector<RealtimeSttPeer::AudioMessage>& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) n += m.samples.size();
    return n;
}

// The percent-decoded value of `name` in a request target's query.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        std::string_view pair = query.substr(0, query.find('&'));
        // Drops the pair and its '&'; the min() covers the last pair, which has no '&' after it.
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        auto eq = pair.find('=');
        // Names are compared as sent, undecoded, and a pair without '=' is skipped. "token=" is
        // still a match and gives an empty string, distinct from nullopt.
        if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
        std::string out;
        std::string_view raw = pair.substr(eq + 1);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Needs two characters after the '%'; a cut-off "%4" at the end is copied literally.
            // '+' is not turned into a space. "a%2Fb" gives "a/b".
            if (raw[i] == '%' && i + 2 < raw.size()) {
                out.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
                i += 2;
            } else {
                out.push_back(raw[i]);
            }
        }
        return out;
    }
    return std::nullopt;
}

// State shared by the connection handlers and the test's calls. `mutex` guards everything between
// `tls` and `listener`; `tls` itself is read without it, which works because it is set before
// start() and not changed afterwards. Indexes into `connections` stay valid because entries are
// only appended.
struct RealtimeSttPeer::Impl {
    std::optional<asio::ssl::context> tls;
    std::function<bool(const std::string&)> token_valid;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Script> scripts;
    std::vector<Connection> connections;
    // An entry may be created before its connection exists, so a test can queue ahead.
    std::map<std::size_t, std::deque<Action>> sends;  // by connection
    Listener listener;  // last: its connections use everything above

    template <class Pred>
    bool wait(std::chrono::milliseconds deadline, Pred pred) const {
        // The predicate runs with the lock held, so it must read the fields directly and not call
        // a public method that locks again. The result is false if it still does not hold at the
        // deadline.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, pred);
    }
    // Changes that a waiter may be looking for go through here, so that the wake-up is not
    // forgotten. `fn` runs under the non-recursive mutex and must not call note() or lock it
    // itself.
    void note(auto fn) {
        std::lock_guard lock(mutex);
        fn();
        changed.notify_all();
    }

    // Until the client goes away or the peer stops.
    void hold(int fd) {
        // The 10 ms poll timeout bounds how long a stop goes unnoticed. POLLIN is not requested,
        // so audio piling up unread neither wakes the loop nor gets consumed; only a hang-up or an
        // error ends the wait early.
        while (!listener.stopping()) {
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
        }
    }

    // False when the connection is over after it.
    template <class Ws>
    bool act(Ws& ws, int fd, const Action& action, std::optional<std::size_t> index = std::nullopt,
             bool timestamps = false) {
        beast::error_code ec;
        switch (action.kind) {
        case Action::Kind::Text:
            ws.text(true);
            ws.write(asio::buffer(action.data), ec);
            // Recorded only after a successful write. Without an index, as for session_started,
            // the text is sent but not recorded.
            if (!ec && index) {
                // Taken before the lock, so waiting for the mutex does not shift the time.
                const auto at = std::chrono::steady_clock::now();
                note([&] { connections[*index].sent.push_back({action.data, at}); });
            }
            // Sends the second message that follows a committed text. "good day" gives two word
            // entries, split at white space; an empty commit, a partial or non-JSON text gets no
            // follow-up. It is not added to `sent`, and if writing it fails the connection ends.
            if (!ec && timestamps) {
                auto message = nlohmann::json::parse(action.data, nullptr, false);
                if (message.is_object() && message.value("message_type", "") == "committed_transcript" &&
                    !message.value("text", "").empty()) {
                    nlohmann::json words = nlohmann::json::array();
                    std::istringstream in(message.value("text", ""));
                    for (std::string w; in >> w;) words.push_back({{"text", w}, {"type", "word"}, {"logprob", -0.05}});
                    const std::string follow = nlohmann::json{{"message_type", "committed_transcript_with_timestamps"},
                                                              {"text", message["text"]},
                                                              {"words", words}}
                                                   .dump();
                    ws.write(asio::buffer(follow), ec);
                }
            }
            return !ec;
        case Action::Kind::Wait:
            // Blocks this connection's handler, so messages arriving meanwhile are read, and
            // time-stamped, only afterwards.
            std::this_thread::sleep_for(action.wait);
            return true;
        case Action::Kind::Ping:
            // The client's pong is noticed later, during a ws.read() in serve(), and reaches
            // `pongs` through the control callback.
            ws.ping(websocket::ping_data(action.data.begin(), action.data.end()), ec);
            return !ec;
        case Action::Kind::Close:
            // This performs the closing handshake, so it waits for the client's own close frame
            // before returning.
            ws.close(websocket::close_reason(static_cast<websocket::close_code>(action.code), action.data), ec);
            return false;
        case Action::Kind::HangUp:
            // Writes the frame below the WebSocket layer, because ws.close() would wait for the
            // client's answer. With TLS the next layer is the TLS stream, so the bytes are still
            // encrypted.
            asio::write(ws.next_layer(), asio::buffer(close_frame(action.code, action.data)), ec);
            ::shutdown(fd, SHUT_RDWR);
            return false;
        case Action::Kind::Drop:
            ::shutdown(fd, SHUT_RDWR);
            return false;
        case Action::Kind::StopReading:
            // Keeps the socket open but unread, so the client's writes eventually stall once the
            // buffers are full.
            hold(fd);
            return false;
        }
        return false;
    }

    // Runs one connection from the upgrade request to its end. `recorded` is set as soon as the
    // connection has an index, so that handle() can mark the end whichever return is taken.
    template <class Ws>
    void serve(Ws& ws, int fd, std::optional<std::size_t>& recorded) {
        auto& stream = ws.next_layer();
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        beast::error_code ec;
        // The request is read by hand, not by ws.accept(), so that it can be recorded, refused or
        // left unanswered first.
        http::read(stream, buffer, request, ec);
        if (ec) return;
        Connection record;
        record.target = std::string(request.target());
        for (const auto& field : request.base())
            record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        Script script;
        std::size_t index = 0;
        {
            // Script and index are taken under one lock, so simultaneous connections cannot swap
            // them. Their order is that in which upgrade requests were read, and a refused
            // connection uses up its script too.
            std::lock_guard lock(mutex);
            if (!scripts.empty()) {
                script = std::move(scripts.front());
                scripts.pop_front();
            }
            index = connections.size();
            recorded = index;
            if (token_valid) {
                auto token = query_value(record.target, "token");
                // The check runs under the lock, so it must not call back into the peer. A failure
                // overrides the script's own status, but a stalling script still stalls, since
                // that is tested first.
                if (!token || !token_valid(*token)) script.refuse_status = 401;
            }
            connections.push_back(record);
            changed.notify_all();
        }
        if (script.stall) {
            hold(fd);
            return;
        }
        if (script.refuse_status != 0) {
            http::response<http::string_body> response{static_cast<http::status>(script.refuse_status), request.version()};
            response.set(http::field::content_type, "application/json");
            response.body() = R"({"detail":{"status":"refused"}})";
            response.prepare_payload();
            http::write(stream, response, ec);
            return;
        }
        // Beast calls this from inside ws.read() on this thread, when the mutex is not held, so
        // note() can lock it.
        ws.control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) note([&] { connections[index].pongs.emplace_back(payload); });
        });
        ws.accept(request, ec);
        if (ec) return;
        if (script.session_started) {
            Action hello = Action::text(fmt::format(
                R"({{"message_type":"session_started","session_id":"fake-{}","config":{{"sample_rate":16000}}}})", index));
            // No index is passed, which keeps this greeting out of `sent`. The first connection
            // gets the session id "fake-0".
            if (!act(ws, fd, hello)) return;
        }
        std::vector<bool> done(script.steps.size(), false);
        std::size_t audio = 0;
        // Runs the steps now due, each at most once and in the order listed, not by threshold.
        // With after(2, A), on_commit(B) and after(1, C), a first plain message runs C, and a
        // second one that commits runs A, then B. False means the connection is over and later
        // steps are dropped.
        auto run_due = [&](bool commit) {
            for (std::size_t i = 0; i < script.steps.size(); ++i) {
                const auto& step = script.steps[i];
                if (done[i]) continue;
                bool due = step.on_commit ? commit : step.after_audio <= audio;
                if (!due) continue;
                done[i] = true;
                if (!act(ws, fd, step.action, index, script.timestamps)) return false;
            }
            return true;
        };
        // Steps with after_audio 0 go out here, before the first read.
        if (!run_due(false)) return;
        for (;;) {
            beast::flat_buffer data;
            ws.read(data, ec);
            if (ec) return;
            // Taken before decoding, so the cost of that is not counted in the arrival time.
            const auto received = std::chrono::steady_clock::now();
            AudioMessage message;
            if (script.record_audio) {
                message = decode_audio(beast::buffers_to_string(data.data()));
            } else {
                // A cheap text search replaces parsing and matches only this exact spelling,
                // without a space after the colon. The message is still appended below, with just
                // its commit flag and time, so wait_for_audio() keeps counting.
                std::string_view raw(static_cast<const char*>(data.data().data()), data.size());
                message.commit = raw.find(R"("commit":true)") != std::string_view::npos;
            }
            message.received_at = received;
            // Copied now because `message` is moved away before run_due() needs the flag.
            bool commit = message.commit;
            std::vector<Action> answered;
            // Called without the lock, so the callback may use the peer's methods; connections()
            // does not show this message yet.
            if (script.respond) answered = script.respond(record.target, message);
            std::deque<Action> now;
            // Storing the message and taking the queued sends is one step under the lock. A test
            // that sees this message and then calls send() therefore has its action carried out
            // with the next message, not this one.
            note([&] {
                connections[index].audio.push_back(std::move(message));
                now.swap(sends[index]);
            });
            ++audio;
            // The order is fixed: script steps, then the callback's answers, then actions from
            // send(). The first one that ends the connection discards the rest.
            if (!run_due(commit)) return;
            for (const auto& action : answered)
                if (!act(ws, fd, action, index, script.timestamps)) return;
            for (const auto& action : now)
                if (!act(ws, fd, action, index, script.timestamps)) return;
        }
    }

    void handle(tcp::socket& socket) {
        int fd = socket.native_handle();
        std::optional<std::size_t> recorded;
        if (tls) {
            // The stream only refers to the socket, which belongs to the caller and has to outlive
            // it.
            websocket::stream<asio::ssl::stream<tcp::socket&>> ws(socket, *tls);
            beast::error_code ec;
            ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
            // After a failed handshake `recorded` stays empty, so such a client does not appear in
            // connections().
            if (!ec) serve(ws, fd, recorded);
        } else {
            websocket::stream<tcp::socket&> ws(socket);
            serve(ws, fd, recorded);
        }
        // Refused and stalled upgrades are marked as ended too, so wait_for_end() works for them.
        if (recorded) note([&] { connections[*recorded].ended = true; });
    }

    void start() {
        listener.start([this](tcp::socket& socket) { handle(socket); });
    }
};

RealtimeSttPeer::RealtimeSttPeer() : impl_(std::make_unique<Impl>()) { impl_->start(); }

RealtimeSttPeer::RealtimeSttPeer(HttpPeer::Tls tls) : impl_(std::make_unique<Impl>()) {
    // Must come before start(): a handler reads `tls` without a lock and would otherwise speak
    // plain TCP to an early client.
    impl_->tls.emplace(server_tls(tls.cert_file, tls.key_file));
    impl_->start();
}

// Stops the listener while Impl is still whole, before its members are destroyed.
RealtimeSttPeer::~RealtimeSttPeer() { stop(); }

void RealtimeSttPeer::stop() { impl_->listener.stop(); }

std::string RealtimeSttPeer::origin() const {
    return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->listener.port());
}

std::string RealtimeSttPeer::url() const {
    return fmt::format("{}://127.0.0.1:{}/v1/speech-to-text/realtime", impl_->tls ? "wss" : "ws", impl_->listener.port());
}

void RealtimeSttPeer::require_token(std::function<bool(const std::string&)> valid) {
    // Handlers may already be running, hence the lock; upgrades checked earlier are not affected.
    std::lock_guard lock(impl_->mutex);
    impl_->token_valid = std::move(valid);
}

void RealtimeSttPeer::send(std::size_t connection, Action action) {
    // `connection` counts from 0 in the order of recorded upgrades. If no further audio message
    // arrives there, the action is not carried out.
    impl_->note([&] { impl_->sends[connection].push_back(std::move(action)); });
}

void RealtimeSttPeer::script(std::vector<Script> scripts) {
    std::lock_guard lock(impl_->mutex);
    for (auto& s : scripts) impl_->scripts.push_back(std::move(s));
}

std::vector<RealtimeSttPeer::Connection> RealtimeSttPeer::connections() const {
    std::lock_guard lock(impl_->mutex);
    // A copy, audio included, that does not follow later changes; connection_count() avoids the
    // copying when the number is enough.
    return impl_->connections;
}

std::size_t RealtimeSttPeer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}

bool RealtimeSttPeer::wait_for_connections(std::size_t n, std::chrono::milliseconds deadline) const {
    return impl_->wait(deadline, [&] { return impl_->connections.size() >= n; });
}

bool RealtimeSttPeer::wait_for_audio(std::size_t connection, std::size_t n, std::chrono::milliseconds deadline) const {
    return impl_->wait(deadline, [&] {
        // The size test comes first because the connection may not exist yet; until then the wait
        // simply goes on.
        return impl_->connections.size() > connection && impl_->connections[connection].audio.size() >= n;
    });
}

bool RealtimeSttPeer::wait_for_end(std::size_t connection, std::chrono::milliseconds deadline) const {
    return impl_->wait(deadline, [&] {
        return impl_->connections.size() > connection && impl_->connections[connection].ended;
    });
}

}  // namespace tolvarin::peers
