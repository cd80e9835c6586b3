#pragma once
// tolvarin-bridge's loopback server: the asset table over HTTP, IPC calls as POST /ipc/COMMAND,
// channel streams as server-sent events, and events over a WebSocket per window label.
// Listens on 127.0.0.1 only.

#include "net/url.hpp"
#include "shell/app.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace tolvarin::bridge {

// The event name under which pages receive channel messages on the event socket.
inline constexpr const char* kChannelEvent = "tolvarin://channel";

// What one connection may take from the server.
struct Limits {
    // A connection that sends nothing, or takes nothing of our answer, for this long is closed.
    // An event socket with events waiting that takes none of them for this long is closed too.
    std::chrono::milliseconds idle_timeout{30'000};
    // An event socket whose page answers no ping for this long is closed. Every socket the bridge
    // closes is told why in a close frame (code 1008 and the reason) once what was under way has
    // gone, and the log says so.
    std::chrono::milliseconds ping_timeout{30'000};
    // Events waiting for one event socket beyond this many bytes, besides the one it is taking:
    // the page has stopped reading, and the socket is closed rather than holding them (a page that
    // reconnects loads afresh). An answer stream is closed past the same bound.
    std::size_t max_event_backlog = 16 * 1024 * 1024;
    // Events waiting for all event sockets together (each event held once, however many sockets
    // wait for it) and the unread bytes of every answer stream (?channel=), counted together. Past
    // it the sockets and streams furthest behind are closed first. What is counted costs the
    // process two to three times as much (allocator and string slack, what the answers behind
    // them hold), so this is about a third of what the bridge may grow by for them. Still above
    // what one reader's largest answer keeps and queues (4 MiB of text each way).
    std::size_t max_queued_events = 24 * 1024 * 1024;
    // Event sockets one window label may hold open; the next is refused (429).
    std::size_t max_event_sockets_per_window = 16;
    // A request body above this is answered 413.
    std::size_t max_body = 64 * 1024 * 1024;
    // Bodies above this are read as JSON off the connection threads.
    std::size_t large_body = 64 * 1024;
    // Pause before accepting again when the process is out of descriptors.
    std::chrono::milliseconds accept_backoff{250};
    // The kernel's send buffer of each accepted connection, in bytes; 0 leaves the system's own
    // (grown as it sees fit). Tests set a small one so that what a reader does not take stays
    // in the bridge's queues instead of the kernel's.
    std::size_t send_buffer = 0;
    // The kernel's send buffer of an answer stream (?channel=) and of an event socket. Left to
    // grow, it takes megabytes of a reader that takes nothing before the stream looks behind in
    // the bounds above. Kept well under the kernel's usual cap on what may be asked (208 KiB),
    // so that a socket being closed can still be given room for its close frame.
    std::size_t stream_send_buffer = 64 * 1024;
};

class Server {
public:
    // Binds 127.0.0.1:port (0: any free port) and starts serving on its own threads.
    static Result<std::unique_ptr<Server>> start(shell::App& app, std::uint16_t port, int threads = 2);
    static Result<std::unique_ptr<Server>> start(shell::App& app, std::uint16_t port, int threads, Limits limits);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // Connections open now: callers', pages' event sockets and answer streams.
    std::size_t open_connections() const;
    // Stops accepting and serving; idempotent.
    void stop();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Percent-decodes a URL component ('+' stays '+').
using net::percent_decode;
// The decoded value of one query parameter of a request target, if present.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

}  // namespace tolvarin::bridge
