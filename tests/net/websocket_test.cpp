/*
 * Exercises parse_ws_url, WebSocket::connect and open connections against a scripted WsPeer, plain
 * and over TLS. connect returns either a socket or a WsConnectError; connect_ok and connect_error
 * each unpack one of the two and record a test failure on the other. Messages go out through the
 * socket's send methods, while texts, pings and the close come back through events(), which a test
 * reads with next or recv. Some texts, such as "ping:keep" or "close:4001:session expired", are
 * orders to the peer rather than messages to echo.
 */
#include "tolvarin_version.hpp"
#include "net/websocket.hpp"
#include "tests/peers/tls_identity.hpp"
#include "tests/peers/ws_peer.hpp"
#include "tests/support/test_timers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tolvarin::net {
namespace {

using namespace std::chrono_literals;
using peers::WsPeer;

// ADD_FAILURE is used because a fatal ASSERT cannot stand in a function that returns a value. A
// failed connect gives nullptr, so callers must check the pointer before using it.
std::unique_ptr<WebSocket> connect_ok(const std::string& url, const WsConnectOptions& options = {}) {
    auto connected = WebSocket::connect(url, options);
    if (auto* failure = std::get_if<WsConnectError>(&connected)) {
        ADD_FAILURE() << "connect failed: " << failure->error.display();
        return nullptr;
    }
    return std::move(std::get<0>(connected));
}

// If the connect succeeds after all, the test is marked as failed and a made-up error with status
// 0 is returned, so that the caller's checks can still run.
WsConnectError connect_error(const std::string& url, const WsConnectOptions& options = {},
                             const CancelToken& cancel = CancelToken::none()) {
    auto connected = WebSocket::connect(url, options, cancel);
    if (auto* failure = std::get_if<WsConnectError>(&connected)) return *failure;
    ADD_FAILURE() << "connected unexpectedly to " << url;
    return WsConnectError{0, AppError::other("connected")};
}

// Takes exactly one event, in arrival order. When none comes within 20 seconds or the stream has
// ended, it returns a Failed event, so a caller that checks for another kind fails there as well.
WsEvent next(WebSocket& ws) {
    auto event = ws.events().recv(CancelToken::none(), test_support::deadline_after(20s));
    if (!event.ok()) {
        ADD_FAILURE() << "no event: " << runtime::wait_error_name(event.error());
        return WsEvent{WsEvent::Kind::Failed, "no event", 0};
    }
    return std::move(event).value();
}

TEST(WsUrl, Parts) {
    auto t = parse_ws_url("wss://api.example.com/v1/speech-to-text/realtime?model_id=x&keyterms=a%20b");
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(t->secure);
    EXPECT_EQ(t->host, "api.example.com");
    // No port is given, so wss falls back to 443, and the Host header leaves the port out.
    EXPECT_EQ(t->port, "443");
    EXPECT_EQ(t->target, "/v1/speech-to-text/realtime?model_id=x&keyterms=a%20b");
    EXPECT_EQ(t->host_header, "api.example.com");

    auto local = parse_ws_url("ws://127.0.0.1:8080?x=1#frag");
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local->port, "8080");
    // The URL has no path: the query "?x=1" gets a "/" in front, and "#frag" is dropped because
    // fragments are not sent to a server.
    EXPECT_EQ(local->target, "/?x=1");
    EXPECT_EQ(local->host_header, "127.0.0.1:8080");

    auto v6 = parse_ws_url("ws://[::1]:9/a");
    ASSERT_TRUE(v6.ok());
    // The brackets only mark where the address ends. They are removed from the host to connect to
    // but kept in the Host header, where they separate the address from the port.
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->host_header, "[::1]:9");

    // Covers a wrong scheme, missing hosts, user info, a port above 65535, a port with a letter, a
    // space, a line break and an unclosed bracket. An accepted line break would let the URL add a
    // header line of its own to the upgrade request.
    for (std::string bad : {"https://x/", "ws://", "ws://:80/", "ws://user@host/", "ws://host:99999/", "ws://host:8a/",
                            "ws://host/a b", "ws://host/a\r\nX: 1", "ws://[::1/"}) {
        auto r = parse_ws_url(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().kind(), AppError::Kind::Invalid) << bad;
    }
}

TEST(WebSocketClient, EchoesTextAndBinaryWithTheHandshakeHeaders) {
    WsPeer peer;
    WsConnectOptions options;
    options.headers = {{"xi-api-key", "sk-test"}};
    auto ws = connect_ok(peer.url("/v1/realtime?model_id=scribe&keyterms=a%20b"), options);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->send_text(R"({"message_type":"input_audio_chunk"})").ok());
    // The length is given explicitly because the data starts with a zero byte; taken as a plain
    // literal, the string would be empty.
    std::string bytes("\x00\x01\xFF\r\n", 5);
    ASSERT_TRUE(ws->send_binary(bytes).ok());

    auto first = next(*ws);
    EXPECT_EQ(first.kind, WsEvent::Kind::Text);
    EXPECT_EQ(first.data, R"({"message_type":"input_audio_chunk"})");
    auto second = next(*ws);
    EXPECT_EQ(second.kind, WsEvent::Kind::Binary);
    EXPECT_EQ(second.data, bytes);

    auto shake = peer.handshakes().at(0);
    // The target goes out as written: "a%20b" is neither decoded nor encoded again to "a%2520b".
    EXPECT_EQ(shake.target, "/v1/realtime?model_id=scribe&keyterms=a%20b");
    EXPECT_EQ(shake.header("xi-api-key"), "sk-test");
    EXPECT_EQ(shake.header("User-Agent"), std::string(kProductUserAgent));
    EXPECT_EQ(shake.header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
}

TEST(WebSocketClient, PingsAreAnsweredAndReported) {
    WsPeer peer;
    auto ws = connect_ok(peer.url());
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->send_text("ping:keep").ok());
    auto event = next(*ws);
    EXPECT_EQ(event.kind, WsEvent::Kind::Ping);
    EXPECT_EQ(event.data, "keep");
    // The test sends no pong itself, so the client has to answer on its own; the Ping event only
    // reports what happened.
    ASSERT_TRUE(peer.wait_for_pongs(1));
    EXPECT_EQ(peer.pongs().at(0), "keep");
}

TEST(WebSocketClient, PeerCloseCarriesCodeAndReasonThenTheStreamEnds) {
    WsPeer peer;
    auto ws = connect_ok(peer.url());
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->send_text("close:4001:session expired").ok());
    auto event = next(*ws);
    EXPECT_EQ(event.kind, WsEvent::Kind::Closed);
    EXPECT_EQ(event.code, 4001);
    EXPECT_EQ(event.data, "session expired");
    // After the Closed event the stream itself is closed: a further recv reports the end instead
    // of waiting out its 20 seconds.
    auto end = ws->events().recv(CancelToken::none(), test_support::deadline_after(20s));
    EXPECT_TRUE(end.closed());
    EXPECT_FALSE(ws->send_text("late").ok());
}

// The peer closes and hangs up at once while our messages keep going out: some writes fail, often
// before the close frame was read. The connection still ends with that close, and by the time a
// write reports its failure the close is already on the events, plain and over TLS, waiting and
// non-waiting sends alike.
TEST(WebSocketClient, APeerThatClosesAndHangsUpWhileWeWriteEndsWithItsClose) {
    auto identity = peers::TlsIdentity::make_self_signed();
    WsPeer plain;
    WsPeer secure(peers::HttpPeer::Tls{identity.cert_file, identity.key_file});
    WsConnectOptions trusted;
    trusted.ca_file = identity.cert_file;
    const std::string payload(8'000, 'a');
    for (int round = 0; round < 24; ++round) {
        // The two conditions give four combinations: round 0 is plain and waiting, 1 is TLS and
        // waiting, 2 plain and non-waiting, 3 TLS and non-waiting. In 24 rounds each comes up six
        // times.
        const bool tls = round % 2 == 1, waiting = round % 4 < 2;
        SCOPED_TRACE(::testing::Message() << "round " << round << (tls ? " tls" : " plain")
                                          << (waiting ? " waiting" : " non-waiting"));
        auto ws = tls ? connect_ok(secure.url(), trusted) : connect_ok(plain.url());
        ASSERT_TRUE(ws);
        ASSERT_TRUE(ws->send_text("hangup:1013:overloaded").ok());
        Status sent;
        // Writes until the first failure. Early writes may still succeed, since the local socket
        // accepts bytes before it learns of the hang-up; the limit only keeps a broken client from
        // looping forever.
        for (int i = 0; i < 100'000 && sent.ok(); ++i) {
            if (waiting) {
                sent = ws->send_text(payload);
            } else {
                auto outcome = ws->start_send_text(payload);
                // start_send_text returns a receiver for the outcome. It is awaited here, so both
                // variants have one write under way at a time and stop at the first failure.
                auto got = outcome.recv(CancelToken::none(), test_support::deadline_after(20s));
                ASSERT_TRUE(got.ok());
                sent = std::move(*got);
            }
        }
        ASSERT_FALSE(sent.ok()) << "the peer hung up, yet every write went through";
        // try_recv does not wait, and that is the point: a blocking recv would also pass if the
        // close were reported only after the failed write.
        auto event = ws->events().try_recv();
        ASSERT_TRUE(event.ok()) << "the write failed before the connection's end was read";
        EXPECT_EQ(event->kind, WsEvent::Kind::Closed) << event->data;
        EXPECT_EQ(event->code, 1013);
        EXPECT_EQ(event->data, "overloaded");
        // Nothing may follow the close, in particular no Failed event for the write that broke.
        EXPECT_TRUE(ws->events().recv(CancelToken::none(), test_support::deadline_after(20s)).closed());
    }
}

TEST(WebSocketClient, ClientCloseEndsTheConnection) {
    WsPeer peer;
    auto ws = connect_ok(peer.url());
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->close(1000, "bye").ok());
    EXPECT_TRUE(peer.wait_for_disconnects(1));
    // Whatever the stream reports, it ends.
    for (int i = 0; i < 3; ++i) {
        auto event = ws->events().recv(CancelToken::none(), test_support::deadline_after(20s));
        if (event.closed()) break;
        // Neither an event nor the end means that the wait ran out, which fails the test.
        ASSERT_TRUE(event.ok());
    }
}

TEST(WebSocketClient, SendsFromSeveralThreadsArriveWhole) {
    WsPeer peer;
    auto ws = connect_ok(peer.url());
    ASSERT_TRUE(ws);
    auto sender = [&](char tag) {
        // Messages are 1,000 equal letters plus the index, 1,001 or 1,002 bytes long, so any
        // mixing of the two senders would show inside a message.
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(ws->send_text(std::string(1000, tag) + std::to_string(i)).ok());
    };
    std::thread a(sender, 'a'), b(sender, 'b');
    // Both threads use ws and the lambda by reference or copy from this scope, so they have to end
    // before the test goes on to check and leave.
    a.join();
    b.join();
    ASSERT_TRUE(peer.wait_for_messages(100));
    int a_seen = 0, b_seen = 0;
    for (const auto& m : peer.messages()) {
        // Must come before the next check: it guarantees that the first letter exists and that a
        // digit follows the 1,000 letters.
        ASSERT_GE(m.data.size(), 1001u);
        // Finds the first byte that differs from the first letter. In a whole message that is the
        // digit at index 1,000; a byte from the other sender would be found earlier.
        EXPECT_EQ(m.data.find_first_not_of(m.data[0]), 1000u);  // never interleaved
        (m.data[0] == 'a' ? a_seen : b_seen)++;
    }
    EXPECT_EQ(a_seen, 50);
    EXPECT_EQ(b_seen, 50);
}

TEST(WebSocketClient, RefusedUpgradeReportsTheStatus) {
    WsPeer peer;
    for (int status : {401, 403, 500}) {
        peer.refuse_upgrades_with(status);
        auto failure = connect_error(peer.url());
        // The status is the one from the peer's HTTP answer. Attempts that end without any answer
        // report 0 instead, as the time-out and refusal below do.
        EXPECT_EQ(failure.status, status);
        EXPECT_EQ(failure.error.kind(), AppError::Kind::Http);
        EXPECT_NE(failure.error.display().find(std::to_string(status)), std::string::npos) << failure.error.display();
    }
}

TEST(WebSocketClient, UnsafeHeaderIsRefusedBeforeConnecting) {
    WsPeer peer;
    WsConnectOptions options;
    // Written out as it stands, this value would end its header line and start a second header,
    // "X-Evil: 1".
    options.headers = {{"xi-api-key", "sk\r\nX-Evil: 1"}};
    auto failure = connect_error(peer.url(), options);
    EXPECT_EQ(failure.error.kind(), AppError::Kind::Invalid);
    // The message must not quote the value, because headers like this one carry API keys and error
    // texts may end up in logs.
    EXPECT_EQ(failure.error.display().find("sk"), std::string::npos);
    EXPECT_EQ(peer.handshakes().size(), 0u);
}

TEST(WebSocketClient, CancelEndsAStalledHandshakePromptly) {
    WsPeer peer;
    peer.stall_handshakes(true);
    CancelToken cancel;
    auto call = std::async(std::launch::async, [&] { return WebSocket::connect(peer.url(), {}, cancel); });
    // Once the peer has the upgrade request, the client is waiting for the answer, so the cancel
    // hits that wait and not a connect that has yet to start.
    ASSERT_TRUE(peer.wait_for_handshakes(1));
    cancel.cancel();
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    auto connected = call.get();
    ASSERT_TRUE(std::holds_alternative<WsConnectError>(connected));
    EXPECT_TRUE(std::get<WsConnectError>(connected).error.is_cancelled());
    // Cancelling must also close the socket, or the stalled attempt would stay open on the peer.
    EXPECT_TRUE(peer.wait_for_disconnects(1));
}

TEST(WebSocketClient, ConnectTimeOutAndRefusedConnection) {
    WsPeer peer;
    peer.stall_handshakes(true);
    WsConnectOptions options;
    // A real 300 milliseconds. The peer never answers the upgrade, so this limit is what ends the
    // attempt, and it is reported as an Http error rather than as a cancel.
    options.connect_timeout = 300ms;
    auto timed_out = connect_error(peer.url(), options);
    EXPECT_EQ(timed_out.error.kind(), AppError::Kind::Http);
    EXPECT_EQ(timed_out.status, 0);

    // The URL is taken while the peer is still running. Once it has stopped, the same address
    // refuses connections.
    std::string url = peer.url();
    peer.stop();
    auto refused = connect_error(url);
    EXPECT_EQ(refused.error.kind(), AppError::Kind::Http);
    EXPECT_EQ(refused.status, 0);
    EXPECT_NE(refused.error.display().find("connect"), std::string::npos) << refused.error.display();
}

TEST(WebSocketClient, TlsPeerIsVerified) {
    auto identity = peers::TlsIdentity::make_self_signed();
    WsPeer peer(peers::HttpPeer::Tls{identity.cert_file, identity.key_file});

    auto untrusted = connect_error(peer.url());
    EXPECT_EQ(untrusted.error.kind(), AppError::Kind::Http);
    EXPECT_NE(untrusted.error.display().find("certificate verify failed"), std::string::npos) << untrusted.error.display();
    // Verification fails during the TLS handshake, before the upgrade request is sent, so the
    // request and its headers never reach an unverified peer.
    EXPECT_EQ(peer.handshakes().size(), 0u);

    WsConnectOptions trusted;
    // The certificate is self-signed and therefore its own issuer, so the same file serves as the
    // list of trusted authorities.
    trusted.ca_file = identity.cert_file;
    auto ws = connect_ok(peer.url("/secure"), trusted);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->send_text("over tls").ok());
    EXPECT_EQ(next(*ws).data, "over tls");

    // The certificate names 127.0.0.1: another name for the same host is refused.
    auto wrong_name = connect_error("wss://localhost:" + std::to_string(peer.port()) + "/", trusted);
    // Port and trusted file are the same as in the successful connect, so the name in the URL is
    // what makes the difference.
    EXPECT_EQ(wrong_name.error.kind(), AppError::Kind::Http);
}

}  // namespace
}  // namespace tolvarin::net
