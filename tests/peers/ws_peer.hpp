#pragma once
// A WebSocket server on 127.0.0.1 for tests. It echoes every message with its type and obeys
// a few text commands: "close:CODE:REASON" closes with that code and reason, "hangup:CODE:REASON"
// closes the same way and shuts the connection at once, without waiting for an answer, "ping:PAYLOAD"
// pings the client. It can refuse the upgrade with an HTTP status or never answer it, and it
// records handshakes, messages, pongs and disconnects.

#include "tests/peers/http_peer.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tolvarin::peers {

class WsPeer {
public:
    struct Handshake {
        std::string target;
        Headers headers;
        std::optional<std::string> header(std::string_view name) const;
    };
    struct Message {
        bool text = true;
        std::string data;
    };

    WsPeer();
    explicit WsPeer(HttpPeer::Tls tls);
    ~WsPeer();
    WsPeer(const WsPeer&) = delete;
    WsPeer& operator=(const WsPeer&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:PORT" (wss for TLS) followed by `path`.
    std::string url(std::string_view path = "/") const;

    void refuse_upgrades_with(int status);  // 0: accept again
    void stall_handshakes(bool stall);

    std::vector<Handshake> handshakes() const;
    std::vector<Message> messages() const;
    std::vector<std::string> pongs() const;
    std::size_t disconnects() const;
    bool wait_for_handshakes(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    bool wait_for_messages(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    bool wait_for_pongs(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    bool wait_for_disconnects(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvarin::peers
