#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: per-route replies, bodies streamed in
// chunks that wait for the test's go-ahead, replies that stall until the client hangs up, and
// a log of every request exactly as it arrived.
//
//   peers::HttpPeer peer;                                   // plain HTTP, any free port
//   auto go = std::make_shared<peers::Gate>();
//   peer.on("GET", "/v1/stream", peers::Reply::chunked(200, {"da", peers::Chunk{"ta: x\n\n", go}}));
//   ... client.send(Request::get(peer.url("/v1/stream"))) ...; go->open();
//   EXPECT_EQ(peer.requests().at(0).header("User-Agent"), "Tolvarin/<version>");

#include "core/json.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarin::peers {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query, still percent-encoded
    std::string path;    // the target before "?"
    std::string query;   // the target after "?", without it ("" when none)
    Headers headers;     // in arrival order, names as sent
    std::string body;    // the body's bytes (chunked transfer coding removed)

    std::optional<std::string> header(std::string_view name) const;
    // The bearer token of the Authorization header, if any.
    std::optional<std::string> bearer() const;
    json::Value json_body() const;  // throws when the body is not JSON
};

// A one-way latch the test opens to let a waiting reply go on.
class Gate {
public:
    void open();
    bool is_open() const;

private:
    friend class HttpPeer;
    mutable std::mutex mutex_;
    bool open_ = false;
};

struct Chunk {
    Chunk(std::string b) : bytes(std::move(b)) {}
    Chunk(const char* b) : bytes(b) {}
    Chunk(std::string b, std::shared_ptr<Gate> gate) : bytes(std::move(b)), wait_for(std::move(gate)) {}
    std::string bytes;
    std::shared_ptr<Gate> wait_for;  // written only once this gate is open
};

struct Reply {
    int status = 200;
    Headers headers;
    std::string body;           // sent with Content-Length, unless `chunked`
    bool chunked = false;       // Transfer-Encoding: chunked, one HTTP chunk per entry of `chunks`
    std::vector<Chunk> chunks;
    bool stall = false;         // after what is above, send nothing until the client hangs up
    bool stall_before_head = false;  // send nothing at all until the client hangs up
    bool cut = false;           // close the connection after `chunks`, leaving the body unfinished
    bool reset = false;         // reset the connection (TCP RST) after `chunks` and `generate`
    // Pieces of the body made while it is sent, after `chunks`: called until it answers false,
    // each piece one write (one HTTP chunk when chunked), so a body of any size is never held
    // whole. Without `chunked` the head declares `generated_length` as Content-Length.
    std::function<bool(std::string& piece)> generate;
    std::uint64_t generated_length = 0;
    std::chrono::milliseconds pace{0};  // a wait before each generated piece: a drip

    static Reply text(int status, std::string body, std::string content_type = "text/plain");
    static Reply json(int status, const json::Value& value);
    static Reply empty(int status);
    static Reply chunked_body(int status, std::vector<Chunk> chunks, std::string content_type = "text/event-stream");
    static Reply stalled_head();
    // A body of `total` bytes (at least) made of `unit` repeated, written `per_write` bytes at a
    // time; `written`, when given, counts the bytes that went out.
    static Reply generated(int status, std::string content_type, std::string unit, std::uint64_t total,
                           bool chunked, std::size_t per_write = 64 * 1024,
                           std::shared_ptr<std::atomic<std::uint64_t>> written = nullptr);
    Reply& with_header(std::string name, std::string value);
};

class HttpPeer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    struct Tls {
        std::filesystem::path cert_file;  // PEM chain
        std::filesystem::path key_file;   // PEM private key
    };

    HttpPeer();
    explicit HttpPeer(Tls tls);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" (https for a TLS peer) followed by `path`.
    std::string url(std::string_view path = "") const;

    // Routes match the method and the path; a "*" segment matches any one segment.
    // A later route for the same method and pattern replaces the earlier one.
    void on(std::string method, std::string pattern, Handler handler);
    void on(std::string method, std::string pattern, Reply reply);
    // Answers the next matching requests, once each, in order, before any route.
    void queue(std::string method, std::string pattern, Reply reply);
    // A reply that takes precedence over the route until unscripted.
    void script(std::string method, std::string pattern, Reply reply);
    void unscript(std::string method, std::string pattern);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view pattern) const;
    std::size_t request_count() const;
    void clear_log();
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    // Replies cut short because the client closed the connection (while stalled, waiting or written).
    std::size_t hangups() const;
    bool wait_for_hangups(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

    void stop();

    static bool pattern_matches(std::string_view pattern, std::string_view path);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace tolvarin::peers
