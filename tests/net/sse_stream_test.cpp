/*
 * Checks read_events from the HTTP request to the handler, against a peer that sends scripted
 * replies. A test sets the reply, passes a handler, and compares the result and usually the
 * payloads gathered in events. A finished body, a stop by the handler and an error status all come
 * back as an ok result, told apart by its fields; a broken body, a handler error and a cancel come
 * back as errors. Gates, stalled replies and a promise fix the order of steps between peer and
 * reader, so the tests don't rely on sleeping.
 */
#include "net/sse.hpp"
#include "tests/peers/http_peer.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tolvarin::net::sse {
namespace {

using namespace std::chrono_literals;
using peers::Chunk;
using peers::Gate;
using peers::HttpPeer;
using peers::Reply;

// gtest builds a new fixture for each test, so peer routes and gathered events don't carry over.
// Members are destroyed in reverse order, which means the client goes before the peer it talks to.
class SseStreamTest : public ::testing::Test {
protected:
    HttpPeer peer;
    HttpClient client = HttpClient::create().value();
    std::vector<std::string> events;
    // Captures this and appends to the fixture's events, so it must not be used after the fixture
    // is gone.
    EventHandler collect = [this](std::string_view data) -> Result<bool> {
        if (data == "[DONE]") return false;
        events.emplace_back(data);
        return true;
    };
};

TEST_F(SseStreamTest, EventsSplitInsideCharactersAndFramesArriveWhole) {
    // "é" is C3 A9 and "👋" F0 9F 91 8B: both are cut between chunks, as is the CRLF.
    auto go = std::make_shared<Gate>();
    peer.on("POST", "/v1/chat/completions",
            Reply::chunked_body(200, {"data: caf\xC3", Chunk{"\xA9 \xF0\x9F", go}, "\x91\x8B\r", "\n\r\ndata: next\r\n\r\n"}));
    // The later chunks go out only after the request has been answered with the first one.
    std::thread opener([&] {
        // read_events blocks the test's own thread until the body ends, so a second thread has to
        // wait for the request and open the gate.
        peer.wait_for_requests(1);
        go->open();
    });
    auto end = read_events(client, Request::post(peer.url("/v1/chat/completions")).time_limit(20s), nullptr, collect);
    // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    opener.join();
    ASSERT_TRUE(end.ok()) << end.error().display();
    EXPECT_EQ(end->head.status, 200);
    EXPECT_FALSE(end->ended_by_handler);
    EXPECT_EQ(events, (std::vector<std::string>{"café 👋", "next"}));
}

TEST_F(SseStreamTest, EachEventReachesTheHandlerBeforeTheNextIsSent) {
    // The peer holds "two" back until the handler has seen "one". If read_events gathered events
    // until the end of the body, the gate would stay shut and the 20-second limit would fail the
    // call.
    auto second = std::make_shared<Gate>();
    peer.on("GET", "/s", Reply::chunked_body(200, {"data: one\n\n", Chunk{"data: two\n\n", second}}));
    EventHandler handler = [&](std::string_view data) -> Result<bool> {
        events.emplace_back(data);
        second->open();
        return true;
    };
    auto end = read_events(client, Request::get(peer.url("/s")).time_limit(20s), nullptr, handler);
    ASSERT_TRUE(end.ok()) << end.error().display();
    EXPECT_EQ(events, (std::vector<std::string>{"one", "two"}));
}

TEST_F(SseStreamTest, DoneEndsTheAnswerWhileTheServerGoesOn) {
    Reply reply = Reply::chunked_body(200, {"data: a\n\ndata: [DONE]\n\ndata: after\n\n"});
    reply.stall = true;  // the server keeps the connection open afterwards
    peer.on("GET", "/s", reply);
    // The reply stalls after its chunk, so the body never ends by itself; the call can return an
    // ok result only because the handler stopped it.
    auto end = read_events(client, Request::get(peer.url("/s")), nullptr, collect);
    ASSERT_TRUE(end.ok());
    EXPECT_TRUE(end->ended_by_handler);
    // "after" was sent in the same chunk as the marker, yet it must not be delivered.
    EXPECT_EQ(events, std::vector<std::string>{"a"});
    // Stopping early also has to drop the connection, or the peer would go on holding it open.
    EXPECT_TRUE(peer.wait_for_hangups(1));
}

// "tail" has neither a blank line nor a line break after it; the regular end of the body is what
// completes it.
TEST_F(SseStreamTest, LastEventWithoutBlankLineIsDelivered) {
    peer.on("GET", "/s", Reply::chunked_body(200, {"data: a\n\n", "data: tail"}));
    auto end = read_events(client, Request::get(peer.url("/s")), nullptr, collect);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(events, (std::vector<std::string>{"a", "tail"}));
}

TEST_F(SseStreamTest, ErrorStatusBodyIsReadAsTextNotAsEvents) {
    peer.on("GET", "/s", Reply::json(429, {{"error", {{"message", "slow down"}}}}));
    auto end = read_events(client, Request::get(peer.url("/s")), nullptr, collect);
    // The exchange itself worked, so a 429 is not an error here. Callers have to look at
    // head.status before they treat the answer as complete.
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end->head.status, 429);
    EXPECT_EQ(end->error_body, R"({"error":{"message":"slow down"}})");
    EXPECT_TRUE(events.empty());
}

TEST_F(SseStreamTest, BrokenBodyIsAStreamReadError) {
    Reply reply = Reply::chunked_body(200, {"data: a\n\n"});
    reply.cut = true;
    peer.on("GET", "/s", reply);
    auto end = read_events(client, Request::get(peer.url("/s")), nullptr, collect);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind(), AppError::Kind::Provider);
    EXPECT_TRUE(end.error().text().starts_with("stream read: ")) << end.error().display();
    // The event before the break was already handed over, so a caller must be ready for payloads
    // followed by an error.
    EXPECT_EQ(events, std::vector<std::string>{"a"});
}

TEST_F(SseStreamTest, HandlerErrorIsReturnedUnchanged) {
    peer.on("GET", "/s", Reply::chunked_body(200, {"data: boom\n\n"}));
    EventHandler failing = [](std::string_view) -> Result<bool> { return AppError::http("made by the handler"); };
    auto end = read_events(client, Request::get(peer.url("/s")), nullptr, failing);
    ASSERT_FALSE(end.ok());
    // The error keeps its kind and text and gets no "stream read: " prefix, so callers can tell
    // their own errors from transport ones.
    EXPECT_EQ(end.error(), AppError::http("made by the handler"));
}

TEST_F(SseStreamTest, CancelWhileTheServerIsSilent) {
    Reply reply = Reply::chunked_body(200, {"data: a\n\n"});
    reply.stall = true;
    peer.on("GET", "/s", reply);
    CancelToken cancel;
    std::promise<void> first_event;
    EventHandler handler = [&](std::string_view data) -> Result<bool> {
        events.emplace_back(data);
        // A promise can be set only once; a second call would throw. The reply carries a single
        // event, so this runs once.
        first_event.set_value();
        return true;
    };
    auto call = std::async(std::launch::async, [&] { return read_events(client, Request::get(peer.url("/s")), &cancel, handler); });
    ASSERT_EQ(first_event.get_future().wait_for(30s), std::future_status::ready);
    // Cancelled only after the first event, when the call is past connecting and has nothing left
    // to read but a silent body.
    cancel.cancel();
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    auto end = call.get();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().is_cancelled());
    EXPECT_EQ(events, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace tolvarin::net::sse
