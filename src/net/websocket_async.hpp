#pragma once
// Awaitable forms of the WebSocket client's connect, send and close: a coroutine waits for them
// without holding a runtime worker, and every wait ends on a cancel token or a deadline (which
// may run on a fake clock in tests).
//
// Pass class-type arguments as named values (std::move(name)): see docs/threads.md, "Coroutines
// and GCC 12".

#include "net/websocket.hpp"
#include "runtime/asio.hpp"

#include <string>

namespace tolvarin::net {

// Connects (TCP, TLS and the upgrade) unless `cancel` fires first (error Cancelled) or the
// deadline passes (error Http "timed out"); either ends the attempt.
inline runtime::asio::awaitable<WsConnectResult> async_connect(std::string url, WsConnectOptions options,
                                                              CancelToken cancel, runtime::Deadline deadline) {
    CancelToken attempt = cancel.child();
    auto rx = WebSocket::start_connect(std::move(url), std::move(options), attempt);
    // However this coroutine ends, an attempt still running is abandoned.
    struct EndAttempt {
        CancelToken token;
        ~EndAttempt() { token.cancel(); }
    } end{attempt};
    auto got = co_await runtime::async_recv(rx, cancel, deadline);
    if (got.ok()) co_return std::move(*got);
    if (got.cancelled()) co_return WsConnectError{0, AppError::cancelled()};
    if (got.timed_out()) co_return WsConnectError{0, AppError::http("timed out")};
    co_return WsConnectError{0, AppError::http("the connection attempt ended")};
}

namespace detail {

inline runtime::asio::awaitable<Status> await_write(WebSocket& ws, runtime::OneshotReceiver<Status> rx,
                                                    runtime::Deadline deadline) {
    auto got = co_await runtime::async_recv(rx, CancelToken::none(), deadline);
    if (got.ok()) co_return std::move(*got);
    // A frame that could not be handed over in time leaves the connection unusable: drop it, so
    // the stuck write ends and nothing else is queued behind it.
    ws.abort();
    if (got.timed_out()) co_return AppError::http("timed out");
    co_return AppError::http("the connection ended");
}

}  // namespace detail

// Sends one text message; fails (and drops the connection) when it was not handed over by the
// deadline.
inline runtime::asio::awaitable<Status> async_send_text(WebSocket& ws, std::string text,
                                                        runtime::Deadline deadline) {
    auto outcome = ws.start_send_text(std::move(text));
    co_return co_await detail::await_write(ws, std::move(outcome), deadline);
}

// Sends a close frame and waits for the peer's until the deadline; the connection is dropped
// when the deadline passes.
inline runtime::asio::awaitable<Status> async_close(WebSocket& ws, int code, std::string reason,
                                                    runtime::Deadline deadline) {
    auto outcome = ws.start_close(code, std::move(reason));
    co_return co_await detail::await_write(ws, std::move(outcome), deadline);
}

}  // namespace tolvarin::net
