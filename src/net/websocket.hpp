#pragma once
// A WebSocket client (Boost.Beast) for ws:// and wss:// addresses. TLS peers are verified:
// certificate chain and host name (or IP address), always.
//
//   auto connected = net::WebSocket::connect(url, options, cancel);
//   if (auto* failure = std::get_if<net::WsConnectError>(&connected)) ...  // status 401/403...
//   auto ws = std::move(std::get<0>(connected));
//   ws->send_text(R"({"message_type":"input_audio_chunk",...})");
//   auto event = ws->events().recv(cancel);   // or select over it with on_ready()
//
// Each connection runs its I/O on a thread of its own. Incoming messages arrive, in order, on
// events(); after a Closed or Failed event the channel ends. Pings from the peer are answered
// with a pong automatically. Sends may come from any thread; each waits until its frame has
// been handed to the connection.

#include "core/error.hpp"
#include "net/cancel.hpp"
#include "net/http.hpp"
#include "runtime/channel.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvarin::net {

struct WsEvent {
    enum class Kind {
        Text,    // a text message: `data`
        Binary,  // a binary message: `data`
        Ping,    // the peer pinged (already answered): `data` is its payload
        Closed,  // the peer closed the connection: `code` and `data` (the reason, may be empty)
        Failed,  // the connection broke: `data` is the error's text
    };
    Kind kind = Kind::Text;
    std::string data;
    int code = 0;
};

struct WsConnectOptions {
    std::string user_agent{kUserAgent};  // empty: no User-Agent header
    Headers headers;                      // extra handshake headers (checked like HTTP headers)
    // Connection and handshake together; none: wait until cancelled.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Trust exactly these certificates instead of the system's (verification stays on).
    std::optional<std::filesystem::path> ca_file;
};

struct WsConnectError {
    int status = 0;  // the HTTP status of a refused upgrade, else 0
    // Invalid: bad address or header; Cancelled; Http: the connection, TLS or handshake failed.
    AppError error;
};

class WebSocket;
using WsConnectResult = std::variant<std::unique_ptr<WebSocket>, WsConnectError>;

class WebSocket {
public:
    struct Impl;

    static WsConnectResult connect(std::string_view url, const WsConnectOptions& options = {},
                                   const CancelToken& cancel = CancelToken::none());
    // The same connect on a helper thread of its own: the result arrives on the receiver (a
    // connection nobody receives any more is closed). Cancel the token to end the attempt early.
    // Awaitable form: net/websocket_async.hpp.
    static runtime::OneshotReceiver<WsConnectResult> start_connect(std::string url, WsConnectOptions options,
                                                                   CancelToken cancel);

    // Closes the connection at once (no closing handshake) when still open.
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    runtime::Receiver<WsEvent>& events();

    // Failures are AppError::http with the connection's text.
    Status send_text(std::string_view text);
    Status send_binary(std::string_view bytes);
    Status ping(std::string_view payload = "");
    // Sends a close frame and waits (at most `wait`) for the peer's; the connection is closed
    // afterwards either way.
    Status close(int code = 1000, std::string_view reason = "",
                 std::chrono::milliseconds wait = std::chrono::seconds(2));

    // Non-waiting forms: the frame is queued on the connection and the receiver gets the outcome
    // once it was handed over (a close: once the peer's close frame came). Only one of them may be
    // outstanding at a time, and no blocking send meanwhile. Awaitable forms: net/websocket_async.hpp.
    runtime::OneshotReceiver<Status> start_send_text(std::string text);
    runtime::OneshotReceiver<Status> start_close(int code = 1000, std::string reason = "");
    // Drops the connection at once (no closing handshake): outstanding operations fail, events end.
    void abort();

private:
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The parts of a ws:// or wss:// address; AppError::invalid for anything else.
struct WsTarget {
    bool secure = false;
    std::string host;  // without brackets for IPv6
    std::string port;
    std::string target;  // path and query, "/" at least
    std::string host_header;
};
Result<WsTarget> parse_ws_url(std::string_view url);

}  // namespace tolvarin::net
