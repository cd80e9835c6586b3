// tolvarin-bridge's loopback HTTP and WebSocket server, on Beast over one io_context.
//
// In this file:
//   connections        what every connection shares, the event queues of one server
//   WebSocket          one socket per window label carrying every event
//   HTTP               assets, POST /ipc/COMMAND and the upgrade to an event socket
//   answering a call   the plain response and the server-sent event stream
//   the server         starting, stopping and the query helper

#include "bridge/server.hpp"

#include "bridge/peer_check.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/thread_role.hpp"
#include "runtime/blocking_wait.hpp"
#include "runtime/cancel.hpp"
#include "shell/assets.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <unistd.h>
#include <thread>

namespace tolvarin::bridge {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr const char* kTarget = "tolvarin_bridge";

// Answers and events are written with invalid UTF-8 replaced, so writing them cannot throw.
std::string dump(const json::Value& value) { return json::compact(value); }

// What one queued event costs the bridge besides its text: the shared string's block, the
// allocator's headers, its entry among the events waiting and its slot in each socket's queue.
// A stream of small events (an answer's deltas one by one) costs several times its text.
constexpr std::size_t kEventOverhead = 128;
std::size_t cost_of(const shell::PushMessage& message) { return message->capacity() + kEventOverhead; }

// Unwritten bytes of a reader beyond which an answer that writes to it waits for it to take some
// (a reader that takes nothing then costs the answer's thread nothing), and at or below which the
// answer goes on.
constexpr std::size_t kPauseAt = 256 * 1024;
constexpr std::size_t kResumeAt = 128 * 1024;
// A reader that took something within this time counts as reading; idle readers are ranked in
// steps of kIdleStep up to it.
constexpr std::chrono::milliseconds kReading{1000};
constexpr std::chrono::milliseconds kIdleStep{250};

// ---- connections -----------------------------------------------------------------------------

class Connection;

// The server's connections, which outlive it: a call still running (an answer streaming from a
// provider) or an event on its way holds its connection after the server has stopped. Their
// sockets and executors belong to the server's io_context, so its stop drops every socket still
// alive, and from then on nothing posts to the gone context.
struct Connections {
    std::shared_mutex mutex;
    bool stopped = false;
    std::unordered_set<Connection*> live;
};

class Connection {
public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Under the registry's lock, once the connection threads have ended.
    virtual void drop_socket() = 0;

protected:
    explicit Connection(std::shared_ptr<Connections> registry) : registry_(std::move(registry)) {
        std::lock_guard lock(registry_->mutex);
        registry_->live.insert(this);
    }
    virtual ~Connection() = default;

    // The first thing a derived destructor does: its socket goes while the context is known alive.
    void leave() {
        std::lock_guard lock(registry_->mutex);
        registry_->live.erase(this);
        if (!registry_->stopped) drop_socket();
    }

    // Runs fn, which may post to this connection's executor, unless the server has stopped.
    template <class F>
    void while_serving(F&& fn) {
        std::shared_lock lock(registry_->mutex);
        if (!registry_->stopped) fn();
    }

private:
    std::shared_ptr<Connections> registry_;
};

class EventSocket;

// A reader whose unread bytes count in the server's shared bound: an event socket or an answer
// stream. Its fields and its detach() are guarded by the bound's mutex.
class Backlogged {
public:
    std::size_t backlog = 0;  // what waits for it, in bytes
    // Bytes given to it in all; the server's total given to every reader and its own when it last
    // took any: what the others were given while it took nothing.
    std::uint64_t given = 0;
    std::uint64_t moved_at_progress = 0;
    std::uint64_t given_at_progress = 0;
    std::chrono::steady_clock::time_point progress_time{};  // when it last took anything

    // How far behind it is: what waits for it (its weight), but no more than the others were
    // given since it last took anything. A reader that takes its stream is not behind by the burst
    // it was just handed (a large answer's last piece and its "done"); one that stopped falls
    // behind by all.
    std::size_t behind(std::uint64_t moved) const {
        const std::uint64_t others = (moved - moved_at_progress) - (given - given_at_progress);
        return static_cast<std::size_t>(std::min<std::uint64_t>(weight(), others));
    }
    // Under the mutex: what waits for it, which closing it would free: its backlog, and for an
    // event socket its share of the text its window's calls keep (it waits for that too).
    virtual std::size_t weight() const { return backlog; }
    // Under the mutex: leaves the bound, letting go of what waited.
    virtual void detach() = 0;
    // Under the mutex, once detached: what closes it (run after the mutex is let go), or nothing
    // when its last owner is already letting it go.
    virtual std::function<void()> closer(const char* why) = 0;

protected:
    ~Backlogged() = default;
};

// What the event sockets and answer streams of one server wait to send. An event is held once,
// however many sockets wait for it; an answer stream's bytes are its own. `held` counts both.
// Every socket's queue and every stream's waiting bytes are guarded by this mutex (held only to
// push, look or pop).
struct EventQueues {
    explicit EventQueues(std::size_t bound) : max_held(bound) {}

    // The event sockets of one window label, as the answers that send to the window see them.
    struct Window {
        std::atomic<std::size_t> sockets{0};  // open (changed under the mutex)
        std::size_t behind = 0;               // of them, holding more than kPauseAt unwritten
        std::atomic<bool> all_behind{false};  // every open socket is behind (and there is one)
        std::size_t kept = 0;                 // kept for plain calls' answers to the window
        std::string label;
        // Under the mutex, after sockets or behind changed.
        void settle() { all_behind.store(sockets.load() > 0 && behind == sockets.load(), std::memory_order_release); }
    };

    std::mutex mutex;
    // Signalled whenever a reader gets room again or goes: answers waiting for room look again.
    std::condition_variable room;
    std::unordered_map<std::string, std::shared_ptr<Window>> windows;
    const std::size_t max_held;
    std::size_t held = 0;
    // Bytes of held that readers already closed still hold until their last write fails.
    std::size_t releasing = 0;
    // Bytes of held kept for windows with no socket open: closing a reader frees none of them (the
    // answers they belong to stop, or are stored, on their own), so they do not make one close.
    std::size_t unreachable = 0;
    std::unordered_map<const std::string*, std::size_t> waiting;  // event -> sockets waiting for it
    std::vector<Backlogged*> open;
    std::unordered_map<std::string, std::size_t> per_window;
    std::uint64_t moved = 0;  // bytes given to readers in all

    // Under the mutex.
    void join(Backlogged& reader) {
        open.push_back(&reader);
        progressed(reader);
    }
    void give(Backlogged& reader, std::size_t bytes) {
        reader.backlog += bytes;
        reader.given += bytes;
        moved += bytes;
    }
    // The reader took some of what waits for it.
    void progressed(Backlogged& reader) const {
        reader.moved_at_progress = moved;
        reader.given_at_progress = reader.given;
        reader.progress_time = std::chrono::steady_clock::now();
    }

    // Under the mutex.
    void hold(const shell::PushMessage& message) {
        if (waiting[message.get()]++ == 0) held += cost_of(message);
    }
    void release(const shell::PushMessage& message) {
        auto it = waiting.find(message.get());
        if (it == waiting.end()) return;
        if (--it->second == 0) {
            held -= cost_of(message);
            waiting.erase(it);
        }
    }
    // Under the mutex: a window's sockets open and close; what its calls keep is charged to them.
    void socket_opened(Window& window) {
        if (window.sockets.fetch_add(1) == 0) unreachable -= window.kept;
        window.settle();
    }
    void socket_closed(Window& window) {
        if (window.sockets.fetch_sub(1) == 1) unreachable += window.kept;
        window.settle();
        forget_if_unused(window);
    }
    // Under the mutex: `bytes` kept for a plain call's answer to the window, or let go.
    void keep(Window& window, std::size_t bytes) {
        window.kept += bytes;
        held += bytes;
        if (window.sockets.load() == 0) unreachable += bytes;
    }
    void let_go(Window& window, std::size_t bytes) {
        window.kept -= bytes;
        held -= bytes;
        if (window.sockets.load() == 0) unreachable -= bytes;
        forget_if_unused(window);
    }
    // Under the mutex: a window with no socket and nothing kept leaves the map (labels come from
    // the pages, so the map would otherwise grow with every label ever seen). Calls that still
    // hold it see a window without sockets, as they would after its page went.
    void forget_if_unused(Window& window) {
        if (window.sockets.load() != 0 || window.kept != 0) return;
        if (auto it = windows.find(window.label); it != windows.end() && it->second.get() == &window) windows.erase(it);
    }

    // Under the mutex: while what waits for all readers passes the bound, the reader furthest
    // behind leaves it; `closers` close them once the mutex is let go. The last socket of a window
    // takes what its window's calls keep with it: those answers stop once nobody reads them.
    void make_room(std::vector<std::function<void()>>& closers) {
        const auto now = std::chrono::steady_clock::now();
        // A reader that took something a moment ago is reading: the longer one has taken nothing
        // (in steps, up to kReading), the sooner it goes, however the bytes compare (a fast reader
        // of a large answer can hold more for a moment than one that stopped at its pause).
        auto rank = [&](const Backlogged* reader) {
            const std::size_t weight = reader->weight();
            const auto idle = std::min(now - reader->progress_time, std::chrono::steady_clock::duration(kReading));
            return std::tuple(weight > 0 ? idle / kIdleStep : 0, reader->behind(moved), weight);
        };
        while (held - releasing - unreachable > max_held && !open.empty()) {
            Backlogged* furthest =
                *std::max_element(open.begin(), open.end(), [&](auto* a, auto* b) { return rank(a) < rank(b); });
            if (furthest->weight() == 0) break;  // closing any would free nothing
            furthest->detach();
            if (auto close = furthest->closer("it is furthest behind and what waits for all pages passed its bound"))
                closers.push_back(std::move(close));
        }
    }
    // Under the mutex: the window of a label, made at its first use.
    std::shared_ptr<Window> window(const std::string& label) {
        auto& slot = windows[label];
        if (!slot) {
            slot = std::make_shared<Window>();
            slot->label = label;
        }
        return slot;
    }
    // Takes one of the window's places, unless it has none left.
    bool reserve(const std::string& label, std::size_t limit) {
        std::lock_guard lock(mutex);
        auto& count = per_window[label];
        if (count >= limit) return false;
        ++count;
        return true;
    }
};

// What every connection of one server shares.
struct Shared {
    shell::App& app;
    std::uint16_t port = 0;
    Limits limits;
    net::thread_pool parse_pool{1};  // reads large bodies away from the connection threads
    std::shared_ptr<Connections> connections = std::make_shared<Connections>();
    std::shared_ptr<EventQueues> event_queues = std::make_shared<EventQueues>(limits.max_queued_events);
};

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find_first_of("?#"));
}

// ---- WebSocket: every event of one window label -------------------------------------------

class SocketPage : public shell::Page {
public:
    SocketPage(std::string label, std::weak_ptr<EventSocket> socket)
        : label_(std::move(label)), socket_(std::move(socket)) {}
    const std::string& window_label() const override { return label_; }
    bool wants(const std::string&) const override { return true; }
    bool takes_text() const override { return true; }
    void push_message(const std::string& event, const json::Value& payload, const shell::PushMessage& message) override;

private:
    std::string label_;
    std::weak_ptr<EventSocket> socket_;
};

class EventSocket : public Connection, public Backlogged, public std::enable_shared_from_this<EventSocket> {
public:
    // Takes a place of the label already reserved in `queues`.
    EventSocket(tcp::socket&& socket, shell::App& app, std::string label, std::shared_ptr<Connections> registry,
                std::shared_ptr<EventQueues> queues, const Limits& limits)
        : Connection(std::move(registry)), ws_(std::in_place, std::move(socket)), stall_(std::in_place, ws_->get_executor()),
          ping_(std::in_place, ws_->get_executor()), app_(app), label_(std::move(label)), queues_(std::move(queues)),
          limits_(limits) {
        std::lock_guard lock(queues_->mutex);
        queues_->join(*this);
        window_ = queues_->window(label_);
        queues_->socket_opened(*window_);
    }
    ~EventSocket() override {
        leave();
        std::lock_guard lock(queues_->mutex);
        detach();
    }

    void drop_socket() override {
        stall_.reset();
        ping_.reset();
        ws_.reset();
    }

    // The page is registered before the handshake answer goes out, so a client that has its
    // handshake back misses no event; messages wait in the queue until the socket is accepted.
    void run(http::request<http::string_body> request) {
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        // Pings and a page's silence are ours (see ping()): the stream's own would cut the
        // connection without a word.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_->set_option(timeouts);
        ws_->control_callback([this](websocket::frame_type, beast::string_view) { heard_ = true; });
        page_ = std::make_shared<SocketPage>(label_, weak_from_this());
        app_.add_page(page_);
        ws_->async_accept(request, beast::bind_front_handler(&EventSocket::on_accept, shared_from_this()));
    }

    // Any thread. The bytes count from here, so events still on their way to the connection's
    // thread are part of the bounds as well.
    void send(const shell::PushMessage& message) {
        std::vector<std::function<void()>> closers;
        bool kick = false;
        {
            std::lock_guard lock(queues_->mutex);
            if (detached_) return;
            queue_.push_back(message);
            queues_->give(*this, cost_of(message));
            queues_->hold(message);
            // The event at the front is the one the page is taking (or takes next): only what waits
            // behind it counts, so one large event does not close a page that reads.
            if (queue_.size() > 1 && backlog - cost_of(queue_.front()) > limits_.max_event_backlog) {
                detach();
                closers.push_back(closer("its page reads too slowly or not at all"));
            } else {
                settle_behind();
                if (!armed_) armed_ = kick = true;
            }
            queues_->make_room(closers);
        }
        for (auto& close : closers)
            if (close) close();
        if (kick) {
            while_serving([&] {
                net::post(ws_->get_executor(), [self = shared_from_this()] { self->kick(); });
            });
        }
    }

private:
    // Events leave in frames of this size, so a page that takes a large event slowly still
    // shows progress, and one that takes nothing shows none.
    static constexpr std::size_t kFrame = 64 * 1024;

    // Under the queues' mutex: leaves the queues; what it waited for is let go.
    void detach() override {
        if (detached_) return;
        detached_ = true;
        for (const auto& message : queue_) queues_->release(message);
        queue_.clear();
        backlog = 0;
        std::erase(queues_->open, this);
        if (auto it = queues_->per_window.find(label_); it != queues_->per_window.end() && it->second > 0) {
            if (--it->second == 0) queues_->per_window.erase(it);
        }
        if (behind_) --window_->behind;
        behind_ = false;
        queues_->socket_closed(*window_);
        queues_->room.notify_all();
    }

    std::size_t weight() const override { return backlog + window_->kept / std::max<std::size_t>(1, window_->sockets.load()); }

    // Under the queues' mutex: whether the socket is behind (answers to its window may wait for
    // it), told to its window when that changes.
    void settle_behind() {
        const bool now = behind_ ? backlog > kResumeAt : backlog > kPauseAt;
        if (now == behind_) return;
        behind_ = now;
        if (now) ++window_->behind;
        else --window_->behind;
        window_->settle();
        if (!now) queues_->room.notify_all();
    }

    void on_accept(beast::error_code ec) {
        if (ec) return closed();
        accepted_ = true;
        // Given up on while the handshake was ending: the page is told now.
        if (close_after_accept_) return send_close(close_after_accept_);
        kick();
        read();
        ping();
    }

    void read() {
        ws_->async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->closed();
            self->heard_ = true;
            self->buffer_.consume(self->buffer_.size());  // pages send nothing we need
            self->read();
        });
    }

    // Connection's thread, every half of the ping time: a page heard from since the last look is
    // pinged again; one that answered nothing for the whole ping time is closed, with a word.
    void ping() {
        if (!ping_) return;
        ping_->expires_after(limits_.ping_timeout / 2);
        ping_->async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->ws_ || self->closing_) return;
            if (self->heard_) {
                self->heard_ = false;
                self->unanswered_ = 0;
            } else if (++self->unanswered_ >= 2) {
                return self->give_up("its page answered no ping for too long");
            }
            if (!self->pinging_) {
                self->pinging_ = true;
                self->ws_->async_ping({}, [self](beast::error_code) { self->pinging_ = false; });
            }
            self->ping();
        });
    }

    // Connection's thread: starts writing unless a write is under way (its end goes on).
    void kick() {
        if (!accepted_) {
            std::lock_guard lock(queues_->mutex);
            armed_ = false;  // the accept starts the writing
            return;
        }
        if (!writing_) write_next();
    }

    void write_next() {
        if (!page_ || !ws_) return;
        if (!current_) {
            std::lock_guard lock(queues_->mutex);
            if (detached_ || queue_.empty()) {
                armed_ = false;
                writing_ = false;
                stall_->cancel();
                return;
            }
            current_ = queue_.front();
            sent_ = 0;
        }
        writing_ = true;
        const std::string& text = *current_;
        const std::size_t piece = std::min(kFrame, text.size() - sent_);
        const bool last = sent_ + piece == text.size();
        if (sent_ == 0) ws_->text(true);
        watch();
        ws_->async_write_some(last, net::buffer(text.data() + sent_, piece),
                              [self = shared_from_this()](beast::error_code ec, std::size_t written) {
                                  if (ec || !self->page_) {
                                      self->writing_ = false;
                                      self->current_.reset();
                                      return self->closed();
                                  }
                                  self->sent_ += written;
                                  if (self->sent_ >= self->current_->size()) {
                                      self->written();
                                  } else {
                                      std::lock_guard lock(self->queues_->mutex);
                                      self->queues_->progressed(*self);
                                  }
                                  self->write_next();
                              });
    }

    // The event being written has gone out whole.
    void written() {
        {
            std::lock_guard lock(queues_->mutex);
            queues_->progressed(*this);
            if (!detached_ && !queue_.empty() && queue_.front() == current_) {
                backlog -= cost_of(current_);
                queues_->release(current_);
                queue_.pop_front();
                settle_behind();
            }
        }
        current_.reset();
        sent_ = 0;
    }

    // The stall clock starts again at every frame written.
    void watch() {
        stall_->expires_after(limits_.idle_timeout);
        stall_->async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && self->writing_) self->give_up("its page took nothing of its events for too long");
        });
    }

    std::function<void()> closer(const char* why) override {
        // A socket whose last owner is already letting it go needs no closing.
        auto self = weak_from_this().lock();
        if (!self) return {};
        return [self = std::move(self), why] { self->give_up(why); };
    }

    // Any thread: the socket is closed on the connection's thread. The page is told why in a close
    // frame, which leaves once the frame under way has; a page that takes nothing even then is cut
    // off after the idle time, and waiting writes fail there.
    void give_up(const char* why) {
        if (closing_.exchange(true)) return;
        log::warn(kTarget, "closed an event socket of {}: {}", label_, why);
        while_serving([&] {
            net::post(ws_->get_executor(), [self = shared_from_this(), why] {
                self->closed();
                if (!self->ws_) return;
                // The handshake's answer may be on its way: the close frame follows it.
                if (!self->accepted_) {
                    self->close_after_accept_ = why;
                    return;
                }
                self->send_close(why);
            });
        });
    }

    // Connection's thread: the close frame with its reason; a page that does not answer it within
    // the idle time is cut off.
    void send_close(const char* why) {
        room_for_close();
        ws_->async_close(websocket::close_reason(websocket::close_code::policy_error, why),
                         [self = shared_from_this()](beast::error_code) { self->shut(); });
        stall_->expires_after(limits_.idle_timeout);
        stall_->async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->shut();
        });
    }

    // Connection's thread: a page that stopped taking anything has filled the kernel's buffer, so the
    // rest of the frame under way and the close frame could never leave; the buffer grows by what
    // they need (the kernel's own cap permitting). It goes once the page reads or the socket is shut.
    void room_for_close() {
        // Only a buffer of our own size: one the kernel grew itself may be past what may be asked.
        if (limits_.send_buffer == 0 && limits_.stream_send_buffer == 0) return;
        auto& socket = beast::get_lowest_layer(*ws_).socket();
        net::socket_base::send_buffer_size size;
        beast::error_code ec;
        socket.get_option(size, ec);
        if (ec) return;
        // Asio gives the size as it was asked (the kernel keeps twice it, for its bookkeeping). A
        // write goes on only once the room left is half of what is queued: the new size holds what
        // is queued again besides the frames.
        int queued = 0;
        if (::ioctl(socket.native_handle(), TIOCOUTQ, &queued) != 0) queued = 0;
        const std::size_t asked = static_cast<std::size_t>(size.value()) + static_cast<std::size_t>(std::max(queued, 0)) +
                                  2 * kFrame + 4096;
        socket.set_option(net::socket_base::send_buffer_size(static_cast<int>(asked)), ec);
    }

    // Connection's thread: the connection ends without a word.
    void shut() {
        if (!ws_) return;
        auto& stream = beast::get_lowest_layer(*ws_);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
    }

    // Connection's thread; once: later calls (a write under way ending) leave the closing's own
    // timer be.
    void closed() {
        closing_ = true;
        if (std::exchange(closed_, true)) return;
        if (page_) app_.remove_page(page_.get());
        page_.reset();
        {
            std::lock_guard lock(queues_->mutex);
            detach();
        }
        if (stall_) stall_->cancel();
        if (ping_) ping_->cancel();
    }

    std::optional<websocket::stream<beast::tcp_stream>> ws_;  // empty once the server has stopped
    std::optional<net::steady_timer> stall_;                    // runs while a write is under way
    std::optional<net::steady_timer> ping_;                     // the page's silence
    shell::App& app_;
    std::string label_;
    std::shared_ptr<EventQueues> queues_;
    Limits limits_;
    beast::flat_buffer buffer_;
    // Guarded by the queues' mutex.
    std::deque<shell::PushMessage> queue_;  // its cost is `backlog`
    std::shared_ptr<EventQueues::Window> window_;
    bool behind_ = false;  // counted in its window's `behind`
    bool detached_ = false;
    bool armed_ = false;  // the connection's thread will look at the queue again without being asked
    // The connection's thread only.
    shell::PushMessage current_;  // the event being written
    std::size_t sent_ = 0;        // its bytes already written
    std::atomic<bool> closing_{false};
    bool closed_ = false;  // the connection's thread only
    const char* close_after_accept_ = nullptr;  // why, when given up on before the handshake ended
    std::shared_ptr<SocketPage> page_;
    bool accepted_ = false;
    bool writing_ = false;
    bool heard_ = false;  // the page sent something (a frame, a pong) since the last ping time
    int unanswered_ = 0;  // ping times in a row it sent nothing
    bool pinging_ = false;
};

void SocketPage::push_message(const std::string&, const json::Value&, const shell::PushMessage& message) {
    if (auto socket = socket_.lock()) socket->send(message);
}

// ---- HTTP ------------------------------------------------------------------------------------

class HttpSession : public Connection, public Backlogged, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, Shared& shared)
        : Connection(shared.connections), stream_(std::in_place, std::move(socket)), shared_(shared),
          app_(shared.app), port_(shared.port), max_backlog_(shared.limits.max_event_backlog),
          queues_(shared.event_queues) {}
    ~HttpSession() override {
        leave();
        std::lock_guard lock(queues_->mutex);
        detach();
        settle_written();
        let_go_call_kept_locked();
    }

    // The server has stopped: an answer waiting for this reader goes on without it.
    void drop_socket() override {
        {
            std::lock_guard lock(queues_->mutex);
            detach();
        }
        stream_.reset();
    }

    void run() {
        net::dispatch(stream_->get_executor(), beast::bind_front_handler(&HttpSession::read, shared_from_this()));
    }

    // Raw writes of a streamed (server-sent events) answer, in order; closes after the last.
    // Callable from any thread. Bytes given while the connection's thread is busy writing, or
    // before it has taken the earlier ones, join them: a fast stream costs one hand-over (one
    // wake-up) and one write per batch rather than per message.
    //
    // Small messages share pieces of at most kPiece bytes; a larger one is a piece of its own, so
    // a piece's capacity is close to its size and each leaves as soon as it has been written.
    // What the pieces hold (their capacity) counts in the bound shared with the event sockets, from
    // here until written: a stream that passes its own bound, or is furthest behind when all that
    // waits passes the shared one, is closed.
    void stream_write(std::initializer_list<std::string_view> pieces, bool last) {
        std::size_t bytes = 0;
        for (std::string_view piece : pieces) bytes += piece.size();
        hand_over(bytes, last, false, [&](std::string& into) {
            for (std::string_view piece : pieces) into += piece;
        });
    }
    // The same with the whole text given: a large message is taken as it is, never copied.
    void stream_write(std::string text, bool last) {
        const bool whole = text.size() >= kPiece;
        hand_over(text.size(), last, whole, [&](std::string& into) {
            if (whole) into = std::move(text);
            else into += text;
        });
    }

    // Whether the stream takes no more (closed, or its reader gone).
    bool stream_gone() const { return gone_.load(std::memory_order_acquire); }

    // Any thread: see CallSink::wait_for_room. A stream waits while it holds more than kPauseAt
    // unwritten, until it is down to kResumeAt.
    void wait_for_room(const runtime::CancelToken& cancel) {
        if (!full_.load(std::memory_order_acquire)) return;
        wait_until(cancel, [this] { return !full_.load() || handover_closed_; });
    }

    // Any thread: the same for a plain call, whose messages go to its window's event sockets: it
    // waits while every one of them is behind.
    void wait_for_window(const std::shared_ptr<EventQueues::Window>& window, const runtime::CancelToken& cancel) {
        if (!window->all_behind.load(std::memory_order_acquire)) return;
        wait_until(cancel, [&] { return !window->all_behind.load() || handover_closed_; });
    }

    // Any thread: the window of a label, as answers to it see its event sockets.
    std::shared_ptr<EventQueues::Window> window_of(const std::string& label) {
        std::lock_guard lock(queues_->mutex);
        return queues_->window(label);
    }
    // Any thread: a call is done with the window it watched.
    void done_with(EventQueues::Window& window) {
        std::lock_guard lock(queues_->mutex);
        queues_->forget_if_unused(window);
    }

    // Any thread: `bytes` more kept for a plain call's answer (its text, for its "done" to the
    // window's sockets) count in the shared bound as waiting for the window's sockets, until let
    // go. false once the call's connection is gone.
    bool keep_for_call(const std::shared_ptr<EventQueues::Window>& window, std::size_t bytes) {
        std::vector<std::function<void()>> closers;
        {
            std::lock_guard lock(queues_->mutex);
            if (handover_closed_) return false;
            if (call_window_ != window) let_go_call_kept_locked();
            call_window_ = window;
            call_kept_ += bytes;
            queues_->keep(*window, bytes);
            queues_->make_room(closers);
        }
        for (auto& close : closers)
            if (close) close();
        return true;
    }
    void let_go_call_kept() {
        std::lock_guard lock(queues_->mutex);
        let_go_call_kept_locked();
    }

    // Any thread: `bytes` more kept elsewhere for this reader (an answer's text for its "done")
    // count in the shared bound as waiting for it, until let go. false once the stream is closed.
    bool keep_for_reader(std::size_t bytes) {
        std::vector<std::function<void()>> closers;
        bool open = false;
        {
            std::lock_guard lock(queues_->mutex);
            if (handover_closed_) return false;
            list_once();
            kept_ += bytes;
            queues_->held += bytes;
            queues_->give(*this, bytes);
            queues_->make_room(closers);
            open = !handover_closed_;
        }
        for (auto& close : closers)
            if (close) close();
        return open;
    }
    void let_go_kept() {
        std::lock_guard lock(queues_->mutex);
        if (handover_closed_) return;
        queues_->held -= kept_;
        backlog -= kept_;
        kept_ = 0;
    }

    // Any thread, before a large message is made: whether `bytes` more would leave the stream open.
    // A stream they would close (past its own bound, or the one furthest behind once all that
    // waits passes the shared bound) is closed now, so the message is never made; streams further
    // behind are closed to make room, as they would be when it comes.
    bool admits(std::size_t bytes) {
        if (bytes < kPiece) return !stream_gone();
        std::vector<std::function<void()>> closers;
        bool open = false;
        {
            std::lock_guard lock(queues_->mutex);
            if (handover_closed_) return false;
            if (handover_held_ + bytes > max_backlog_) {
                detach();
                closers.push_back(closer("its reader takes too little of it"));
            } else {
                list_once();
                // Counted from now, while the message is made; hand_over counts what it really
                // holds in their place.
                queues_->give(*this, bytes);
                queues_->held += bytes;
                handover_held_ += bytes;
                reserved_ += bytes;
                queues_->make_room(closers);
                open = !handover_closed_;
            }
        }
        for (auto& close : closers)
            if (close) close();
        return open;
    }

    // Under the queues' mutex: the stream takes no more; what waited goes at once, what is being
    // written counts until its write ends.
    void detach() override {
        if (handover_closed_ && !listed_) return;
        handover_closed_ = true;
        gone_.store(true, std::memory_order_release);
        full_.store(false, std::memory_order_release);
        queues_->room.notify_all();
        queues_->held -= handover_held_ + kept_;
        handover_held_ = 0;
        reserved_ = 0;
        kept_ = 0;
        queues_->releasing += in_flight_;
        backlog = in_flight_;
        std::deque<std::string>().swap(handover_);
        if (listed_) {
            listed_ = false;
            std::erase(queues_->open, static_cast<Backlogged*>(this));
        }
    }

    std::function<void()> closer(const char* why) override {
        auto self = weak_from_this().lock();
        if (!self) return {};
        return [self = std::move(self), why] {
            log::warn(kTarget, "closed an answer stream: {}", why);
            self->post([self] { self->close(); });
        };
    }

private:
    // Under the queues' mutex.
    void let_go_call_kept_locked() {
        if (call_window_) queues_->let_go(*call_window_, std::exchange(call_kept_, 0));
        call_window_.reset();
    }

    // Any thread: waits, giving the blocking pool's place to others, until `ready` (checked under
    // the queues' mutex) or the cancel.
    template <class Ready>
    void wait_until(const runtime::CancelToken& cancel, Ready ready) {
        // Registered before the lock is taken: a cancel that came already runs it at once, here.
        auto wake = cancel.on_cancel([queues = queues_] {
            std::lock_guard lock(queues->mutex);
            queues->room.notify_all();
        });
        std::unique_lock lock(queues_->mutex);
        auto done = [&] { return ready() || cancel.is_cancelled(); };
        if (done()) return;
        runtime::BlockingWait aside;
        queues_->room.wait(lock, done);
    }

public:

    template <class Body>
    void send_from_any_thread(http::response<Body> response) {
        post([self = shared_from_this(), response = std::move(response)]() mutable { self->send(std::move(response)); });
    }

    // Runs fn on the connection's thread; from any thread, and a no-op once the server has stopped.
    template <class F>
    void post(F&& fn) {
        while_serving([&] { net::post(stream_->get_executor(), std::forward<F>(fn)); });
    }

    http::response<http::string_body> text_response(http::status status, std::string body, std::string type) {
        http::response<http::string_body> response{status, version_};
        response.set(http::field::content_type, type);
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.keep_alive(keep_alive_);
        response.body() = std::move(body);
        response.prepare_payload();
        return response;
    }

private:
    void read() {
        parser_.emplace();
        parser_->body_limit(shared_.limits.max_body);
        // An idle keep-alive connection, or a request that trickles in, is closed at the limit.
        stream_->expires_after(shared_.limits.idle_timeout);
        http::async_read(*stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) {
            keep_alive_ = false;
            version_ = parser_->get().version();
            return send(text_response(http::status::payload_too_large, "request body too large", "text/plain"));
        }
        if (ec) return close();
        stream_->expires_never();  // the call may take long; our answer restarts the clock
        try {
            handle(parser_->release());
        } catch (const std::exception& e) {
            fail_request(e.what());
        } catch (...) {
            fail_request("unknown failure");
        }
    }

    // A request that threw on a connection thread: answered 500, the process goes on.
    void fail_request(const std::string& what) {
        log::error(kTarget, "request failed: {}", what);
        keep_alive_ = false;
        send(text_response(http::status::internal_server_error, "internal error", "text/plain"));
    }

    void close() {
        beast::error_code ignored;
        stream_closed_ = true;
        std::deque<std::string> out;
        {
            std::lock_guard lock(queues_->mutex);
            detach();
            if (!raw_writing_) {
                settle_written();
                out.swap(out_);  // freed outside the lock
            }
        }
        stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_->close();
    }

    // Under the queues' mutex: what admits() counted for a message no longer counts, as the
    // message is handed over and counts itself.
    void unreserve() {
        const std::size_t bytes = std::exchange(reserved_, 0);
        handover_held_ -= bytes;
        queues_->held -= bytes;
        backlog -= bytes;
        given -= bytes;
        queues_->moved -= bytes;
    }

    // Under the queues' mutex: the stream joins the bound's open readers with its first bytes.
    void list_once() {
        if (listed_) return;
        listed_ = true;
        queues_->join(*this);
    }

    // Under the queues' mutex, once no write is under way: what was being written no longer
    // counts.
    void settle_written() { let_go(in_flight_); }

    // Under the queues' mutex: `bytes` of what was being written no longer count.
    void let_go(std::size_t bytes) {
        if (bytes == 0) return;
        queues_->held -= bytes;
        if (handover_closed_) queues_->releasing -= bytes;
        backlog -= bytes;
        in_flight_ -= bytes;
    }

    // Any thread: `bytes` more for the stream, written into its pieces by `fill`.
    template <class Fill>
    void hand_over(std::size_t bytes, bool last, bool moved_in, Fill&& fill) {
        std::vector<std::function<void()>> closers;
        bool kick = false;
        {
            std::lock_guard lock(queues_->mutex);
            if (handover_closed_) return;
            list_once();
            unreserve();
            const bool joins = !handover_.empty() && handover_.back().size() + bytes <= kPiece;
            if (!joins) handover_.emplace_back();
            std::string& into = handover_.back();
            const std::size_t before = joins ? into.capacity() : 0;
            if (!joins && !moved_in) into.reserve(bytes < kPiece ? std::max<std::size_t>(bytes, 256) : bytes);
            fill(into);
            const std::size_t held = into.capacity() - before;
            handover_held_ += held;
            queues_->give(*this, held);
            queues_->held += held;
            handover_last_ = handover_last_ || last;
            if (handover_held_ + in_flight_ > kPauseAt) full_.store(true, std::memory_order_release);
            // A reader that has stopped taking the stream does not make the bridge hold it.
            if (handover_held_ > max_backlog_) {
                detach();
                closers.push_back(closer("its reader takes too little of it"));
            } else if (!handover_armed_) {
                handover_armed_ = kick = true;
            }
            queues_->make_room(closers);
        }
        for (auto& close : closers)
            if (close) close();
        if (kick) {
            post([self = shared_from_this()] {
                if (!self->raw_writing_) self->raw_write_next();
            });
        }
    }

    bool trusted_host(const http::request<http::string_body>& request) const {
        auto host = std::string(request[http::field::host]);
        auto port = std::to_string(port_);
        return host == "127.0.0.1:" + port || host == "localhost:" + port;
    }

    bool trusted_origin(const http::request<http::string_body>& request) const {
        auto origin = request[http::field::origin];
        if (origin.empty()) return true;  // not a browser page: a test or a tool
        auto port = std::to_string(port_);
        return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
    }

    void handle(http::request<http::string_body> request) {
        version_ = request.version();
        keep_alive_ = request.keep_alive();
        std::string target(request.target());
        std::string_view path = path_of(target);

        // Only pages of this server may drive it: a foreign Host (DNS rebinding) or Origin is refused.
        if (!trusted_host(request) || !trusted_origin(request)) {
            return send(text_response(http::status::forbidden, "forbidden", "text/plain"));
        }
        if (websocket::is_upgrade(request)) {
            if (path != "/events") return send(text_response(http::status::not_found, "not found", "text/plain"));
            auto label = query_param(target, "window").value_or("overlay");
            if (!shared_.event_queues->reserve(label, shared_.limits.max_event_sockets_per_window)) {
                log::warn(kTarget, "refused an event socket of {}: it has {} open already", label,
                          shared_.limits.max_event_sockets_per_window);
                return send(text_response(http::status::too_many_requests,
                                          "too many event sockets are open for this window", "text/plain"));
            }
            // As an answer stream's: left to grow, the kernel takes megabytes of a page that
            // takes nothing before the socket looks behind.
            limit_send_buffer();
            std::make_shared<EventSocket>(stream_->release_socket(), app_, std::move(label), shared_.connections,
                                          shared_.event_queues, shared_.limits)
                ->run(std::move(request));
            return;
        }
        if (path.starts_with("/ipc/")) {
            if (request.method() != http::verb::post) {
                return send(text_response(http::status::method_not_allowed, "use POST", "text/plain"));
            }
            return handle_ipc(std::move(request), target);
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            return send(text_response(http::status::method_not_allowed, "method not allowed", "text/plain"));
        }
        serve_asset(request, target);
    }

    void serve_asset(const http::request<http::string_body>& request, const std::string& target) {
        const auto& context = app_.context();
        auto served = shell::serve_asset(*context.assets, target, context.csp);
        if (!served.ok()) return send(text_response(http::status::not_found, "not found", "text/plain"));
        auto response = text_response(http::status::ok, std::string(*served->body), served->mime_type);
        if (!served->csp.empty()) response.set("Content-Security-Policy", served->csp);
        if (request.method() == http::verb::head) response.body().clear();
        send(std::move(response));
    }

    void handle_ipc(http::request<http::string_body> request, const std::string& target);

    // The kernel's send buffer of a connection that carries a stream of events.
    void limit_send_buffer() {
        if (stream_ && shared_.limits.stream_send_buffer > 0 &&
            (shared_.limits.send_buffer == 0 || shared_.limits.stream_send_buffer < shared_.limits.send_buffer)) {
            beast::error_code ignored;
            stream_->socket().set_option(
                net::socket_base::send_buffer_size(static_cast<int>(shared_.limits.stream_send_buffer)), ignored);
        }
    }
    void dispatch_ipc(shell::Request call, const std::string& target);

    template <class Body>
    void send(http::response<Body> response) {
        if (stream_closed_) return;
        auto held = std::make_shared<http::response<Body>>(std::move(response));
        bool close = held->need_eof();
        // A client that stops taking our answer is closed like an idle one.
        stream_->expires_after(shared_.limits.idle_timeout);
        http::async_write(*stream_, *held, [self = shared_from_this(), held, close](beast::error_code ec, std::size_t) {
            if (ec == beast::error::timeout)
                log::warn(kTarget, "closed a connection: its client took nothing of the answer for too long");
            if (ec || close) return self->close();
            self->read();
        });
    }

    // Everything queued while the previous write was under way leaves in one write (its pieces
    // gathered): a fast answer stream costs a system call per batch of events, not per event.
    // Each piece goes, and stops counting, as soon as it has been written.
    void raw_write_next() {
        {
            std::lock_guard lock(queues_->mutex);
            if (handover_closed_) {
                handover_armed_ = false;
                raw_writing_ = false;
                return;
            }
            for (auto& piece : handover_) out_.push_back(std::move(piece));
            handover_.clear();
            in_flight_ += handover_held_;
            handover_held_ = 0;
            out_last_ = out_last_ || handover_last_;
            if (out_.empty()) {
                handover_armed_ = false;
                raw_writing_ = false;
                stream_->expires_never();
                return;
            }
        }
        gather_.clear();
        for (auto it = out_.begin(); it != out_.end() && gather_.size() < kGather; ++it) {
            const std::size_t skip = gather_.empty() ? out_offset_ : 0;
            gather_.emplace_back(it->data() + skip, it->size() - skip);
        }
        raw_writing_ = true;
        stream_->expires_after(shared_.limits.idle_timeout);
        stream_->async_write_some(gather_, [self = shared_from_this()](beast::error_code ec, std::size_t written) {
            if (ec) {
                if (ec == beast::error::timeout)
                    log::warn(kTarget, "closed an answer stream: its reader took nothing of it for too long");
                self->raw_writing_ = false;
                return self->close();
            }
            self->wrote(written);
        });
    }

    // Connection's thread, after a write took `written` bytes: the pieces written whole go.
    void wrote(std::size_t written) {
        std::size_t done = 0;
        std::deque<std::string> gone;
        while (written > 0 && !out_.empty()) {
            std::string& front = out_.front();
            const std::size_t rest = front.size() - out_offset_;
            if (written < rest) {
                out_offset_ += written;
                break;
            }
            written -= rest;
            out_offset_ = 0;
            done += front.capacity();
            gone.push_back(std::move(front));
            out_.pop_front();
        }
        const bool finished = out_.empty() && out_last_;
        {
            std::lock_guard lock(queues_->mutex);
            let_go(done);
            queues_->progressed(*this);
            if (full_.load() && handover_held_ + in_flight_ <= kResumeAt) {
                full_.store(false, std::memory_order_release);
                queues_->room.notify_all();
            }
        }
        gone.clear();
        if (finished) {
            raw_writing_ = false;
            return close();
        }
        raw_write_next();
    }

    std::optional<beast::tcp_stream> stream_;  // empty once the server has stopped
    Shared& shared_;
    shell::App& app_;
    std::uint16_t port_;
    std::size_t max_backlog_;  // kept here: calls still answering outlive the server's shared state
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    unsigned version_ = 11;
    bool keep_alive_ = true;
    // Pieces the stream leaves in, about this size; writes gather this many at most.
    static constexpr std::size_t kPiece = 64 * 1024;
    static constexpr std::size_t kGather = 64;
    // The connection's thread only.
    std::deque<std::string> out_;  // being written, in order
    std::size_t out_offset_ = 0;   // of the first piece, already written
    std::vector<net::const_buffer> gather_;
    bool out_last_ = false;  // out_ ends the stream
    std::atomic<bool> gone_{false};
    std::atomic<bool> full_{false};  // the stream holds too much unwritten: answers wait (kPauseAt)
    std::shared_ptr<EventQueues> queues_;  // its mutex guards what follows
    std::size_t call_kept_ = 0;            // kept for a plain call's answer (keep_for_call)
    std::shared_ptr<EventQueues::Window> call_window_;  // the window it is kept for
    std::deque<std::string> handover_;  // pieces given by any thread, not yet taken by the connection's
    std::size_t handover_held_ = 0;     // what they hold
    std::size_t kept_ = 0;              // kept elsewhere for a message to come (keep_for_reader)
    std::size_t reserved_ = 0;          // of handover_held_: a large message being made (admits)
    std::size_t in_flight_ = 0;  // what out_ holds, still counted in the bound
    bool listed_ = false;        // among the bound's open readers
    bool handover_last_ = false;
    // The connection's thread will look at handover_ again without being asked (a hand-over is
    // posted or a write is under way).
    bool handover_armed_ = false;
    bool handover_closed_ = false;
    bool raw_writing_ = false;
    bool stream_closed_ = false;
};

// ---- answering a call ------------------------------------------------------------------------

// A plain call from a page: channel messages go to the window's event sockets, the answer is the
// HTTP response, which names how many messages each channel got so the page can wait for them.
class ResponseSink : public shell::CallSink {
public:
    ResponseSink(std::shared_ptr<HttpSession> session, shell::App& app, std::string label)
        : session_(std::move(session)), app_(app), label_(std::move(label)), window_(session_->window_of(label_)),
          had_sockets_(window_->sockets.load() > 0) {}
    ~ResponseSink() override { session_->done_with(*window_); }

    void channel_message(std::uint64_t id, std::uint64_t index, json::Value message) override {
        app_.emit_to(label_, kChannelEvent, {{"id", id}, {"index", index}, {"message", std::move(message)}});
    }
    // Made as text (an answer's deltas): into the event as it is, never read back.
    void channel_text(std::uint64_t id, std::uint64_t index, std::string message) override {
        app_.emit_text_to(label_, kChannelEvent, shell::channel_event_text(id, index, message));
    }

    // Gone once the call's connection is, or once every event socket its window had when the call
    // came has been closed: a page that opens a new one loads afresh, so nothing sent from now on
    // would be read.
    bool receiver_gone() const override {
        return session_->stream_gone() || (had_sockets_ && window_->sockets.load(std::memory_order_acquire) == 0);
    }
    bool keep_for_reader(std::size_t bytes) override { return !receiver_gone() && session_->keep_for_call(window_, bytes); }
    void let_go_kept() override { session_->let_go_call_kept(); }
    void wait_for_room(const runtime::CancelToken& cancel) override { session_->wait_for_window(window_, cancel); }

    // The value's text is the response body as it is.
    void answer_text(std::string value, std::map<std::uint64_t, std::uint64_t> sent) override {
        auto response = session_->text_response(http::status::ok, std::move(value), "application/json");
        send(std::move(response), sent);
    }

    void answer(shell::Answer answer, std::map<std::uint64_t, std::uint64_t> sent) override {
        auto& session = session_;
        http::response<http::string_body> response;
        switch (answer.kind) {
            case shell::Answer::Kind::Json:
                response = session->text_response(http::status::ok, dump(answer.value), "application/json");
                break;
            case shell::Answer::Kind::Bytes:
                response = session->text_response(
                    http::status::ok, std::string(answer.bytes.begin(), answer.bytes.end()), "application/octet-stream");
                break;
            case shell::Answer::Kind::Error:
                if (answer.unknown_command) {
                    response = session->text_response(http::status::not_found, answer.value.get<std::string>(),
                                                      "text/plain; charset=utf-8");
                } else {
                    response = session->text_response(http::status::bad_request, dump(answer.value), "application/json");
                }
                break;
        }
        send(std::move(response), sent);
    }

private:
    void send(http::response<http::string_body> response, const std::map<std::uint64_t, std::uint64_t>& sent) {
        std::string counts;
        for (auto [id, count] : sent) {
            if (!counts.empty()) counts += ',';
            counts += std::to_string(id) + "=" + std::to_string(count);
        }
        if (!counts.empty()) response.set("X-Tolvarin-Channels", counts);
        session_->send_from_any_thread(std::move(response));
    }

private:
    std::shared_ptr<HttpSession> session_;  // keeps the connection until the call is answered
    shell::App& app_;
    std::string label_;
    std::shared_ptr<EventQueues::Window> window_;
    bool had_sockets_;
};

// A call with ?channel=KEY: one server-sent event per channel message, then the result.
class EventStreamSink : public shell::CallSink {
public:
    explicit EventStreamSink(std::shared_ptr<HttpSession> session) : session_(std::move(session)) {}

    void channel_message(std::uint64_t, std::uint64_t, json::Value message) override {
        write_event(message, false);
    }

    bool receiver_gone() const override { return session_->stream_gone(); }
    bool keep_for_reader(std::size_t bytes) override { return session_->keep_for_reader(bytes); }
    void let_go_kept() override { session_->let_go_kept(); }
    void wait_for_room(const runtime::CancelToken& cancel) override { session_->wait_for_room(cancel); }

    // The message's text goes into the event as it is.
    void channel_text(std::uint64_t, std::uint64_t, std::string message) override {
        write({"data: ", message, "\n\n"}, false);
    }

    void answer(shell::Answer answer, std::map<std::uint64_t, std::uint64_t>) override {
        auto& session = session_;
        if (!started_ && answer.kind == shell::Answer::Kind::Error && answer.unknown_command) {
            auto response = session->text_response(http::status::not_found, answer.value.get<std::string>(),
                                                   "text/plain; charset=utf-8");
            response.keep_alive(false);
            response.prepare_payload();
            session->send_from_any_thread(std::move(response));
            return;
        }
        json::Value last;
        if (answer.kind == shell::Answer::Kind::Error) {
            last = {{"error", std::move(answer.value)}};
        } else if (answer.kind == shell::Answer::Kind::Bytes) {
            last = {{"result", json::Value(answer.bytes)}};
        } else {
            last = {{"result", std::move(answer.value)}};
        }
        write_event(last, true);
    }

private:
    // One event, the value serialised straight into it. A large one (an answer's "done" with its
    // whole text) is first weighed against the bounds: a stream it would close is closed before
    // the text is made.
    void write_event(const json::Value& value, bool last) {
        constexpr std::string_view kHead = "data: ", kTail = "\n\n";
        const std::size_t size = kHead.size() + json::compact_size(value) + kTail.size();
        if (!session_->admits(size)) return;
        std::string out;
        out.reserve(size);  // made once, at the size the bounds counted
        out += kHead;
        json::append_compact(out, value);
        out += kTail;
        write(std::move(out), last);
    }

    template <class Text>
    void write(Text&& text, bool last) {
        if (!started_) {
            started_ = true;
            session_->stream_write({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                                    "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"},
                                   false);
        }
        session_->stream_write(std::forward<Text>(text), last);
    }
    void write(std::initializer_list<std::string_view> pieces, bool last) { write<decltype(pieces)>(std::move(pieces), last); }

    std::shared_ptr<HttpSession> session_;
    bool started_ = false;  // guarded by the call's lock: sinks are called one at a time
};

void HttpSession::handle_ipc(http::request<http::string_body> request, const std::string& target) {
    shell::Request call;
    call.command = percent_decode(path_of(target).substr(std::string_view("/ipc/").size()));
    auto label = request["X-Tolvarin-Window"];
    call.window = label.empty() ? "overlay" : std::string(label);

    auto type = request[http::field::content_type];
    if (type.starts_with("application/octet-stream")) {
        const auto& body = request.body();
        call.bytes = std::vector<std::uint8_t>(body.begin(), body.end());
        return dispatch_ipc(std::move(call), target);
    }
    if (request.body().empty()) return dispatch_ipc(std::move(call), target);

    // Reading the arguments of a large body would hold a connection thread; it goes to the pool.
    const bool large = request.body().size() > shared_.limits.large_body;
    auto parse = [self = shared_from_this(), call = std::move(call), body = std::move(request.body()),
                  target]() mutable {
        auto args = json::parse(body);
        body = std::string();
        if (!args.ok()) {
            auto text = dump(json::Value("invalid JSON arguments: " + args.error().display()));
            return self->send_from_any_thread(self->text_response(http::status::bad_request, std::move(text),
                                                                  "application/json"));
        }
        call.args = std::move(args).value();
        self->post([self, call = std::move(call), target]() mutable {
            try {
                self->dispatch_ipc(std::move(call), target);
            } catch (const std::exception& e) {
                self->fail_request(e.what());
            }
        });
    };
    if (large) return net::post(shared_.parse_pool, std::move(parse));
    parse();
}

void HttpSession::dispatch_ipc(shell::Request call, const std::string& target) {
    std::shared_ptr<shell::CallSink> sink;
    if (auto key = query_param(target, "channel")) {
        if (!call.args.is_object()) call.args = json::Value::object();
        auto& slot = call.args[*key];
        if (!slot.is_string() || !slot.get<std::string>().starts_with(shell::kChannelPrefix)) {
            slot = std::string(shell::kChannelPrefix) + "0";
        }
        limit_send_buffer();
        sink = std::make_shared<EventStreamSink>(shared_from_this());
    } else {
        sink = std::make_shared<ResponseSink>(shared_from_this(), app_, call.window);
    }
    // The call is moved to the main thread, never copied: its argument tree can be large.
    auto invoke = std::make_shared<shell::Invoke>(shell::make_invoke(std::move(call), std::move(sink)));
    auto& app = app_;
    auto queued = shell::run_on_main([&app, invoke] { app.dispatch(std::move(*invoke), true); });
    if (!queued.ok()) {
        send(text_response(http::status::service_unavailable, "shutting down", "text/plain"));
    }
}

}  // namespace

// ---- the server ------------------------------------------------------------------------------

struct Server::Impl {
    Shared shared;
    net::io_context ioc;
    tcp::acceptor acceptor;
    net::steady_timer backoff;
    std::vector<std::thread> threads;
    bool stopped = false;

    Impl(shell::App& a, Limits limits) : shared{a, 0, limits}, acceptor(ioc), backoff(ioc) {}

    void accept() {
        acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted) return;
            if (ec) {
                log::warn(kTarget, "accept failed: {}", ec.message());
                // Out of descriptors or memory: the pending connection stays queued, so accepting
                // again at once would fail again at once. Wait a little instead of spinning.
                backoff.expires_after(shared.limits.accept_backoff);
                backoff.async_wait([this](beast::error_code wait) {
                    if (wait != net::error::operation_aborted) accept();
                });
                return;
            }
            if (same_user(socket)) {
                if (shared.limits.send_buffer > 0) {
                    beast::error_code ignored;
                    socket.set_option(net::socket_base::send_buffer_size(static_cast<int>(shared.limits.send_buffer)), ignored);
                }
                std::make_shared<HttpSession>(std::move(socket), shared)->run();
            } else {
                beast::error_code ignored;
                socket.close(ignored);
            }
            accept();
        });
    }

    // Only processes of the account that runs the bridge may use it.
    static bool same_user(const tcp::socket& socket) {
        beast::error_code ec;
        auto remote = socket.remote_endpoint(ec);
        if (ec) return false;
        auto local = socket.local_endpoint(ec);
        if (ec || !remote.address().is_v4() || !local.address().is_v4()) return false;
        auto ip_of = [](const tcp::endpoint& endpoint) {
            auto bytes = endpoint.address().to_v4().to_bytes();
            std::uint32_t ip = 0;
            std::memcpy(&ip, bytes.data(), sizeof ip);
            return ip;
        };
        auto owner = peer_uid(ip_of(remote), remote.port(), ip_of(local), local.port());
        if (!owner.ok()) {
            log::warn(kTarget, "refused a connection whose owner could not be checked: {}", owner.error().display());
            return false;
        }
        if (*owner && **owner == ::geteuid()) return true;
        log::warn(kTarget, "refused a connection from another user's process");
        return false;
    }

    // A handler that throws must not end the process: log it and keep serving.
    void run_thread() {
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& e) {
                log::error(kTarget, "connection thread caught: {}", e.what());
            } catch (...) {
                log::error(kTarget, "connection thread caught an unknown failure");
            }
        }
    }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::start(shell::App& app, std::uint16_t port, int threads) {
    return start(app, port, threads, Limits{});
}

Result<std::unique_ptr<Server>> Server::start(shell::App& app, std::uint16_t port, int threads, Limits limits) {
    auto impl = std::make_unique<Impl>(app, limits);
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return AppError::io_message("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    impl->shared.port = impl->acceptor.local_endpoint().port();
    impl->accept();
    for (int i = 0; i < std::max(1, threads); ++i) {
        impl->threads.emplace_back([raw = impl.get()] {
            threads::set_role(threads::Role::System);
            raw->run_thread();
        });
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->shared.port; }

std::size_t Server::open_connections() const {
    std::shared_lock lock(impl_->shared.connections->mutex);
    return impl_->shared.connections->live.size();
}

void Server::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    impl_->ioc.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->shared.parse_pool.join();
    impl_->threads.clear();
    // Connections held by calls still running lose their sockets now, while the context lives.
    auto& connections = *impl_->shared.connections;
    std::lock_guard lock(connections.mutex);
    connections.stopped = true;
    for (auto* connection : connections.live) connection->drop_socket();
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        std::string key = percent_decode(pair.substr(0, eq));
        if (key == name) return percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace tolvarin::bridge
