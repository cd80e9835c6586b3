// The WebSocket client's awaitable connect, send and close: no worker is held while they wait,
// and each wait ends on its cancel token or its deadline (here on a fake clock).
#include "net/websocket_async.hpp"
#include "tests/peers/realtime_stt_peer.hpp"
#include "tests/peers/ws_peer.hpp"
#include "tests/support/test_timers.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tolvarin::net {
namespace {

using namespace std::chrono_literals;
namespace asio = runtime::asio;

// Time for deadlines that moves only when a test says so. The clock is declared first because the
// timer service is built on it.
struct FakeTime {
    FakeClock clock;
    runtime::TimerService timers{clock};
    // The clock moves before the service is told, so that the service already finds the new time
    // when it looks for expired timers.
    void advance(std::chrono::milliseconds by) {
        clock.advance(by);
        timers.clock_changed();
    }
    // Waits until at least n timers are registered. The guard uses the real clock, since the fake
    // one stands still and could never end this loop; false means 30 real seconds went by.
    bool wait_pending(std::size_t n) {
        auto until = std::chrono::steady_clock::now() + 30s;
        while (timers.pending() < n)
            if (std::chrono::steady_clock::now() > until) return false;
            else std::this_thread::yield();
        return true;
    }
};

// Takes one result with a real time limit. On a time-out it records a failure and returns T{}, so
// the test goes on to its comparison instead of hanging; T must be default-constructible.
template <class T>
T wait_for(runtime::Receiver<T>& rx) {
    auto got = rx.recv(CancelToken::none(), test_support::deadline_after(30s));
    EXPECT_TRUE(got.ok());
    return got.ok() ? std::move(*got) : T{};
}

// The text of a failed connect, or "connected".
asio::awaitable<std::string> connect_text(std::string url, CancelToken cancel, runtime::Deadline deadline) {
    WsConnectOptions options;
    // The URL, token and deadline are parameters taken by value, so they live in the coroutine
    // frame. The caller's temporaries are gone by the time this wait ends.
    auto connected = co_await async_connect(std::move(url), std::move(options), cancel, deadline);
    if (auto* failure = std::get_if<WsConnectError>(&connected)) co_return failure->error.display();
    co_return "connected";
}

TEST(WebSocketAsync, AStalledUpgradeEndsOnTheDeadlineOrTheCancel) {
    runtime::Runtime rt(runtime::Runtime::Options{.workers = 1});
    FakeTime time;
    peers::WsPeer peer;
    peer.stall_handshakes(true);
    // One worker only: the wait must not hold it, or this second task could not run.
    auto timed = runtime::co_spawn_with_result(rt, connect_text(peer.url(), CancelToken(), runtime::Deadline::after(10s, time.timers)));
    auto [ping_tx, ping] = runtime::oneshot<int>();
    // The sender is a parameter, not a capture: the lambda object dies at the end of this
    // statement, while the coroutine's parameters last as long as its frame.
    runtime::co_spawn(rt, [](runtime::OneshotSender<int> tx) -> asio::awaitable<void> {
        tx.send(1);
        co_return;
    }(std::move(ping_tx)));
    EXPECT_EQ(wait_for(ping), 1);
    ASSERT_TRUE(peer.wait_for_handshakes(1));
    // Time may move only once the deadline's timer is registered, so that the advance finds a wait
    // to end.
    ASSERT_TRUE(time.wait_pending(1));
    // Exactly the limit given above: reaching the deadline is enough, it need not be passed.
    time.advance(10s);
    EXPECT_EQ(wait_for(timed), "timed out");
    ASSERT_TRUE(peer.wait_for_disconnects(1));  // the attempt was abandoned

    // The second attempt has no deadline, so the cancel is what has to end it.
    CancelToken stop;
    auto cancelled = runtime::co_spawn_with_result(rt, connect_text(peer.url(), stop, runtime::Deadline::never()));
    // The peer's counts add up over the whole test: the timed-out attempt was the first handshake,
    // this is the second.
    ASSERT_TRUE(peer.wait_for_handshakes(2));
    stop.cancel();
    EXPECT_EQ(wait_for(cancelled), "cancelled");
    ASSERT_TRUE(peer.wait_for_disconnects(2));
}

TEST(WebSocketAsync, SendsCloseAndAStuckSendDropsTheConnection) {
    runtime::Runtime rt(runtime::Runtime::Options{.workers = 1});
    FakeTime time;
    peers::RealtimeSttPeer peer;
    peer.script({peers::RealtimeSttPeer::Script{}.after(2, peers::RealtimeSttPeer::Action::stop_reading())});
    auto result = runtime::co_spawn_with_result(rt, [](std::string url, FakeTime& time) -> asio::awaitable<std::string> {
        WsConnectOptions options;
        CancelToken cancel;
        auto connected = co_await async_connect(url, std::move(options), cancel, runtime::Deadline::never());
        // Alternative 0 of the result holds the open socket; the other one holds the
        // WsConnectError.
        if (connected.index() != 0) co_return "not connected";
        auto ws = std::move(std::get<0>(connected));
        // Up to 2,000 sends of 200,000 bytes make 400 MB, far more than socket buffers take in, so
        // one send has to get stuck.
        std::string message(200'000, 'x');
        // The peer stops reading after two messages; the sends pile up in the socket buffers
        // until one cannot be handed over within its limit.
        for (int i = 0; i < 2'000; ++i) {
            // Each send gets a new limit, counted from the fake time at which it starts. Earlier
            // sends don't use up the time of later ones.
            Status sent = co_await async_send_text(*ws, message, runtime::Deadline::after(10s, time.timers));
            if (!sent.ok()) {
                std::string more = "more", no_reason;
                // Neither this send nor the close has a deadline. Both must fail at once because
                // the timed-out send dropped the connection; if they waited for the peer, the
                // coroutine would never finish.
                Status after = co_await async_send_text(*ws, std::move(more), runtime::Deadline::never());
                Status closed = co_await async_close(*ws, 1000, std::move(no_reason), runtime::Deadline::never());
                co_return sent.error().display() + " | " + (after.ok() ? "sent" : after.error().display()) + " | " +
                          (closed.ok() ? "closed" : closed.error().display());
            }
        }
        // Reached only if no send failed; the text then shows up in the final comparison.
        co_return "every send went through";
    }(peer.url(), time));
    // Time moves only once the peer has read its two messages: on a busy machine the limit of a
    // send could otherwise pass before the peer read anything.
    std::string text;
    auto until = std::chrono::steady_clock::now() + 30s;
    // Checks for an empty list first, because at(0) throws while the peer has not yet recorded the
    // connection.
    auto peer_read_two = [&] {
        auto connections = peer.connections();
        return !connections.empty() && connections.at(0).audio.size() >= 2;
    };
    while (!peer_read_two() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // One fake second passes per real millisecond or so, so a 10-second limit runs out after about
    // ten steps. Stepping goes on until the result is there, since it is not known which send gets
    // stuck or when it began.
    while (!result.ready() && std::chrono::steady_clock::now() < until) {
        time.advance(1s);
        std::this_thread::sleep_for(1ms);
    }
    text = wait_for(result);
    EXPECT_EQ(text, "timed out | the connection was dropped | the connection was dropped");
    // The peer took its two scripted messages and nothing after them, although many more bytes had
    // been handed to the socket.
    EXPECT_EQ(peer.connections().at(0).audio.size(), 2u);
}

TEST(WebSocketAsync, AnOrderlyCloseIsAnsweredByThePeer) {
    runtime::Runtime rt(runtime::Runtime::Options{.workers = 1});
    peers::WsPeer peer;
    auto result = runtime::co_spawn_with_result(rt, [](std::string url) -> asio::awaitable<std::string> {
        WsConnectOptions options;
        CancelToken cancel;
        auto connected = co_await async_connect(url, std::move(options), cancel, runtime::Deadline::never());
        if (connected.index() != 0) co_return "not connected";
        auto ws = std::move(std::get<0>(connected));
        std::string hello = "hello", reason = "done";
        Status sent = co_await async_send_text(*ws, std::move(hello), runtime::Deadline::never());
        // The echo is awaited before closing, which proves that the text made the round trip on a
        // connection that was still open.
        auto echo = co_await runtime::async_recv(ws->events());
        Status closed = co_await async_close(*ws, 1000, std::move(reason), runtime::Deadline::never());
        co_return std::string(sent.ok() ? "sent" : "not sent") + "," + (echo.ok() ? echo->data : "no echo") + "," +
            (closed.ok() ? "closed" : closed.error().display());
    }(peer.url()));
    EXPECT_EQ(wait_for(result), "sent,hello,closed");
    EXPECT_TRUE(peer.wait_for_disconnects(1));
}

}  // namespace
}  // namespace tolvarin::net
