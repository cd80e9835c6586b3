/*
 * Checks what HttpClient puts on the wire and how it reports what comes back, against a local
 * HttpPeer that records requests and plays scripted replies. A test typically registers a reply,
 * calls send or stream, then looks at the result and at the peer's log. An answer with an error
 * status still counts as a result; broken connections, refused headers, passed limits and
 * cancellation come back as errors. Replies that stall leave it to the client to end the transfer,
 * and the peer's hang-up count shows that the connection was dropped.
 */
#include "tolvarin_version.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "tests/peers/http_peer.hpp"
#include "tests/peers/tls_identity.hpp"

#include <gtest/gtest.h>

#include <future>
#include <atomic>
#include <thread>

namespace tolvarin::net {
namespace {

using namespace std::chrono_literals;
using peers::Chunk;
using peers::Gate;
using peers::HttpPeer;
using peers::Reply;

HttpClient make_client(ClientOptions options = {}) {
    auto client = HttpClient::create(std::move(options));
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
}

// GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry
// over. The client is declared last and is therefore destroyed first, while the peer is still
// there.
class HttpClientTest : public ::testing::Test {
protected:
    HttpPeer peer;
    HttpClient client = make_client();
};

TEST_F(HttpClientTest, GetSendsUserAgentAndReturnsStatusHeadersAndBody) {
    peer.on("GET", "/v1/things", Reply::text(200, "hello").with_header("X-Trace", "abc"));
    auto res = client.send(Request::get(peer.url("/v1/things?x=1")));
    ASSERT_TRUE(res.ok()) << res.error().display();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hello");
    EXPECT_EQ(res->header("x-trace"), "abc");
    ASSERT_EQ(peer.request_count(), 1u);
    auto seen = peer.requests().at(0);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/v1/things");
    EXPECT_EQ(seen.query, "x=1");
    EXPECT_EQ(seen.header("User-Agent"), std::string(kProductUserAgent));
    EXPECT_FALSE(seen.header("Expect"));
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotFailures) {
    peer.on("GET", "/gone", Reply::json(404, {{"error", "no such page"}}));
    auto res = client.send(Request::get(peer.url("/gone")));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 404);
    EXPECT_FALSE(res->is_success());
    EXPECT_EQ(res->body, R"({"error":"no such page"})");
}

TEST_F(HttpClientTest, BodiesArriveExactlyAsSent) {
    peer.on("POST", "/json", Reply::empty(204));
    peer.on("PUT", "/raw", Reply::empty(204));
    peer.on("POST", "/empty", Reply::empty(201));

    json::Value body = {{"email", "a@b.c"}, {"lang", "ru"}};
    ASSERT_TRUE(client.send(Request::post(peer.url("/json")).bearer("tok-1").json_body(body)).ok());
    // The length is given because the first byte is NUL, at which a plain C string would end. The
    // line end and 0xFF, which is not valid UTF-8, would show up any treatment as text.
    std::string binary("\x00\x01\r\n\xFF", 5);
    ASSERT_TRUE(client.send(Request::put(peer.url("/raw")).raw_body(binary, "audio/mp4")).ok());
    auto empty = client.send(Request::post(peer.url("/empty")));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->status, 201);

    auto log = peer.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].body, R"({"email":"a@b.c","lang":"ru"})");
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(log[1].method, "PUT");
    EXPECT_EQ(log[1].body, binary);
    EXPECT_EQ(log[1].header("Content-Type"), "audio/mp4");
    EXPECT_EQ(log[2].body, "");
    EXPECT_EQ(log[2].header("Content-Length"), "0");
    // No form content type invented for a POST without a body.
    EXPECT_FALSE(log[2].header("Content-Type"));
}

TEST_F(HttpClientTest, UserAgentCanBeLeftOut) {
    peer.on("GET", "/", Reply::empty(200));
    ClientOptions options;
    options.user_agent.clear();
    ASSERT_TRUE(make_client(options).send(Request::get(peer.url("/"))).ok());
    EXPECT_FALSE(peer.requests().at(0).header("User-Agent"));
}

TEST_F(HttpClientTest, SequentialRequestsOnOneClient) {
    peer.on("GET", "/n/*", [](const peers::RecordedRequest& r) { return Reply::text(200, r.path); });
    for (int i = 0; i < 5; ++i) {
        auto res = client.send(Request::get(peer.url("/n/" + std::to_string(i))));
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(res->body, "/n/" + std::to_string(i));
    }
}

TEST_F(HttpClientTest, OneClientServesSeveralThreadsAtOnce) {
    peer.on("GET", "/n/*", [](const peers::RecordedRequest& r) { return Reply::text(200, r.path); });
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while the threads run; the rest is shared by
        // reference and outlives them through the join below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::string path = "/n/" + std::to_string(t) + "-" + std::to_string(i);
                auto res = client.send(Request::get(peer.url(path)));
                // An answer handed to the wrong thread carries another path and is not counted. 4
                // threads with 10 requests each make 40.
                if (res.ok() && res->body == path) ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 40);
}

TEST_F(HttpClientTest, EncodedPathSegmentStaysOneSegment) {
    peer.on("GET", "/pages/*", Reply::empty(200));
    // Unencoded, ../ would climb out of /pages, ?x=1 would become the query and #f would be
    // dropped as a fragment. Encoding the slash as %2F also keeps the two dots from being read as
    // a step up.
    auto res = client.send(Request::get(peer.url("/pages/" + encode_path_segment("../admin?x=1#f"))));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(peer.requests().at(0).path, "/pages/..%2Fadmin%3Fx%3D1%23f");
}

TEST_F(HttpClientTest, MultipartBodyBytesAsReceived) {
    peer.on("POST", "/upload", Reply::empty(200));
    // Twelve bytes, with the length given because of the NUL. They include a line end followed by
    // two dashes, which is how a delimiter begins, so only the full boundary can tell data from
    // delimiter.
    std::string audio("RIFF\x00\x01\r\n--x\xFF", 12);
    Request req = Request::post(peer.url("/upload"));
    req.part(MultipartPart::text("model_id", "scribe_v1"))
        .part(MultipartPart::bytes("file", audio, "meeting.wav", "audio/wav"));
    ASSERT_TRUE(client.send(req).ok());

    auto seen = peer.requests().at(0);
    auto type = seen.header("Content-Type").value_or("");
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    std::string boundary = type.substr(type.find('=') + 1);
    // Each part opens with two dashes and the boundary, which the client chose and the header
    // announced; the closing delimiter has two more dashes after it. The text part has no content
    // type of its own.
    std::string expected = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"model_id\"\r\n\r\nscribe_v1\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"meeting.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n" +
                           audio + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(seen.body, expected);
}

TEST_F(HttpClientTest, UnsafeHeadersAreRefusedBeforeSending) {
    peer.on("GET", "/", Reply::empty(200));
    // The values hold bytes that could end a header line or act as control codes: CR, LF, NUL, DEL
    // and ESC. The names hold a space, a colon or nothing at all, none of which HTTP permits.
    struct Case {
        std::string name, value;
    } cases[] = {
        {"X-Key", "abc\r\nX-Injected: 1"},
        {"X-Key", "abc\n"},
        {"X-Key", "abc\r"},
        {"X-Key", std::string("a\0b", 3)},
        {"X-Key", "a\x7f"},
        {"X-Key", "a\x1b[0m"},
        {"X Key", "SECRET"},
        {"X-Key:", "SECRET"},
        {"", "SECRET"},
    };
    for (const auto& c : cases) {
        auto res = client.send(Request::get(peer.url("/")).header(c.name, c.value));
        ASSERT_FALSE(res.ok()) << c.name;
        EXPECT_EQ(res.error().kind(), AppError::Kind::Invalid);
        // The error names the header but never repeats its value (it may be a secret).
        if (!c.value.empty()) {
            EXPECT_EQ(res.error().display().find(c.value), std::string::npos);
        }
    }
    // The file name ends up in a header line of its part, so the same rule holds for it.
    auto bad_part = client.send(Request::post(peer.url("/")).part(MultipartPart::bytes("f", "x", "a\r\n.txt", "text/plain")));
    EXPECT_FALSE(bad_part.ok());
    EXPECT_EQ(peer.request_count(), 0u);

    // A tab is allowed inside a value.
    ASSERT_TRUE(client.send(Request::get(peer.url("/")).header("X-Key", "a\tb")).ok());
    EXPECT_EQ(peer.requests().at(0).header("X-Key"), "a\tb");
}

TEST_F(HttpClientTest, StreamDeliversHeadFirstThenEachChunkAsItArrives) {
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<Chunk> chunks;
    for (int i = 0; i < 3; ++i) {
        gates.push_back(std::make_shared<Gate>());
        chunks.emplace_back("part" + std::to_string(i), i == 0 ? nullptr : gates[i]);
    }
    peer.on("GET", "/stream", Reply::chunked_body(200, chunks).with_header("X-Model", "m1"));

    std::vector<std::string> order;
    StreamHandler handler;
    handler.on_head = [&](const ResponseHead& head) -> Status {
        order.push_back("head " + std::to_string(head.status) + " " + head.header("X-Model").value_or("?"));
        return {};
    };
    handler.on_body = [&](std::string_view bytes) -> Result<bool> {
        // order holds the head and the chunks so far. After part0, which has no gate, its size is
        // 2; that opens gates[1] and releases part1. After part2 it is 4, and index 3 is past the
        // last gate. The sum relies on on_head having added exactly one entry.
        order.emplace_back(bytes);
        // The next chunk is sent only once this one has been seen: a client that waited
        // for the whole body would never get it (and fail on the time-out below).
        if (order.size() - 1 < gates.size()) gates[order.size() - 1]->open();
        return true;
    };
    auto end = client.stream(Request::get(peer.url("/stream")).time_limit(20s), handler);
    ASSERT_TRUE(end.ok()) << end.error().display();
    EXPECT_FALSE(end->stopped);
    EXPECT_EQ(end->head.status, 200);
    EXPECT_EQ(order, (std::vector<std::string>{"head 200 m1", "part0", "part1", "part2"}));
}

TEST_F(HttpClientTest, HeadIsDeliveredForBodilessAnswers) {
    peer.on("POST", "/x", Reply::empty(204));
    // A 204 has no body, so a client that reported the head along with the first body bytes would
    // never report it.
    int heads = 0;
    StreamHandler handler;
    handler.on_head = [&](const ResponseHead& head) -> Status {
        ++heads;
        EXPECT_EQ(head.status, 204);
        return {};
    };
    ASSERT_TRUE(client.stream(Request::post(peer.url("/x")), handler).ok());
    EXPECT_EQ(heads, 1);
}

TEST_F(HttpClientTest, ReceiverCanStopAStreamThatGoesOn) {
    Reply reply = Reply::chunked_body(200, {"first"});
    // The connection stays open after the first chunk, so it is the receiver's false that ends the
    // transfer. That is a normal end, with stopped set, and not an error.
    reply.stall = true;
    peer.on("GET", "/endless", reply);
    StreamHandler handler;
    handler.on_body = [](std::string_view) -> Result<bool> { return false; };
    auto end = client.stream(Request::get(peer.url("/endless")), handler);
    ASSERT_TRUE(end.ok());
    EXPECT_TRUE(end->stopped);
    EXPECT_TRUE(peer.wait_for_hangups(1));
}

TEST_F(HttpClientTest, HandlerErrorsEndTheTransferUnchanged) {
    Reply reply = Reply::chunked_body(200, {"first"});
    reply.stall = true;
    peer.on("GET", "/endless", reply);
    StreamHandler handler;
    // libcurl reports an aborted receive callback as a write error of its own. The comparison
    // below makes sure the caller gets the handler's error instead.
    handler.on_body = [](std::string_view) -> Result<bool> { return AppError::provider("bad chunk"); };
    auto end = client.stream(Request::get(peer.url("/endless")), handler);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error(), AppError::provider("bad chunk"));

    StreamHandler refuse_head;
    refuse_head.on_head = [](const ResponseHead&) -> Status { return AppError::message("no thanks"); };
    auto refused = client.stream(Request::get(peer.url("/endless")), refuse_head);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AppError::message("no thanks"));
}

TEST_F(HttpClientTest, TotalTimeOutEndsAStalledRequestWithCurlsText) {
    peer.on("GET", "/stall", Reply::stalled_head());
    auto res = client.send(Request::get(peer.url("/stall")).time_limit(300ms));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().kind(), AppError::Kind::Http);
    EXPECT_NE(res.error().display().find("timed out"), std::string::npos) << res.error().display();

    ClientOptions options;
    options.timeout = 300ms;
    auto by_client = make_client(options).send(Request::get(peer.url("/stall")));
    ASSERT_FALSE(by_client.ok());
    EXPECT_NE(by_client.error().display().find("timed out"), std::string::npos);
}

// Bytes that keep coming do not keep a request alive past its overall limit, and `send` holds no
// more of a body than its caps: a 2xx body up to max_body_bytes, an error body's first 64 KiB.
TEST_F(HttpClientTest, DeadlinesAndBodyCapsHoldAgainstPeersThatNeverStop) {
    constexpr std::uint64_t kGiB = 1ull << 30;
    // Data trickles in every 20 ms, so the 10-second idle limit is not reached and the 300 ms
    // overall limit must end the call.
    Reply drip = Reply::generated(200, "text/plain", "x", kGiB, true, 1);
    drip.pace = 20ms;
    peer.queue("GET", "/drip", drip);
    ClientOptions idle_never_fires;
    idle_never_fires.idle_timeout = 10s;
    auto dripped = make_client(idle_never_fires).send(Request::get(peer.url("/drip")).time_limit(300ms));
    ASSERT_FALSE(dripped.ok());
    EXPECT_TRUE(is_past_deadline(dripped.error())) << dripped.error().display();

    ClientOptions capped;
    capped.max_body_bytes = 1 << 20;
    // A chunked answer announces no total length, so the cap there has to count bytes as they
    // arrive.
    for (bool chunked : {true, false}) {
        peer.queue("GET", "/big", Reply::generated(200, "text/plain", "y", kGiB, chunked));
        auto big = make_client(capped).send(Request::get(peer.url("/big")));
        ASSERT_FALSE(big.ok());
        EXPECT_TRUE(is_body_too_large(big.error())) << big.error().display();
    }
    // Exactly 1,048,576 bytes, the cap itself, still passes: the limit is inclusive.
    peer.queue("GET", "/small", Reply::text(200, std::string(1 << 20, 'z')));
    auto small = make_client(capped).send(Request::get(peer.url("/small")));
    ASSERT_TRUE(small.ok()) << small.error().display();
    EXPECT_EQ(small->body.size(), 1u << 20);

    const std::size_t hangups = peer.hangups();
    peer.queue("GET", "/error", Reply::generated(502, "text/html", "<p>bad gateway</p>", kGiB, false));
    auto failed = client.send(Request::get(peer.url("/error")));
    // An overlong error body does not fail the call: the caller gets the start of it with
    // truncated set. The 18-byte text repeats, so 65,536 bytes hold 3,640 copies and 16 bytes of
    // the next.
    ASSERT_TRUE(failed.ok()) << failed.error().display();
    EXPECT_EQ(failed->status, 502);
    EXPECT_EQ(failed->body.size(), kErrorBodyPrefixBytes);
    EXPECT_TRUE(failed->body.starts_with("<p>bad gateway</p><p>"));
    EXPECT_TRUE(failed->truncated);
    EXPECT_TRUE(peer.wait_for_hangups(hangups + 1));
}

TEST_F(HttpClientTest, ConnectionFailuresCarryCurlsText) {
    // Starting a peer and stopping it yields a port where nobody listens any more. The URL is
    // taken first, while the peer still has its port.
    HttpPeer closed;
    std::string url = closed.url("/");
    closed.stop();
    auto res = client.send(Request::get(url));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().kind(), AppError::Kind::Http);
    EXPECT_NE(res.error().display().find("127.0.0.1"), std::string::npos) << res.error().display();

    // A missing host and schemes other than HTTP fail with the same kind as a lost connection.
    // libcurl commonly supports ftp and file by itself, so the client has to keep them out.
    for (std::string bad : {"", "/api/v1/devices", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
        auto r = client.send(Request::get(bad));
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().kind(), AppError::Kind::Http) << bad;
        EXPECT_FALSE(r.error().display().empty());
    }
}

TEST_F(HttpClientTest, CancelEndsAStalledTransferPromptly) {
    for (bool before_head : {true, false}) {
        HttpPeer stalling;
        Reply reply = before_head ? Reply::stalled_head() : Reply::chunked_body(200, {"data: a\n\n"});
        reply.stall = true;
        stalling.on("GET", "/stall", reply);

        CancelToken cancel;
        // send blocks, so it runs on its own thread. The future is declared after stalling and
        // cancel, and its destructor waits for the call, so both outlive it even when an ASSERT
        // leaves early.
        auto call = std::async(std::launch::async, [&] { return client.send(Request::get(stalling.url("/stall")), &cancel); });
        // Cancelling before the request has arrived could end the call before it was sent, which
        // CancelledTokenSendsNothing covers.
        ASSERT_TRUE(stalling.wait_for_requests(1));
        cancel.cancel();
        // Generous: the poll interval is a second; a working wake-up returns far sooner.
        ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
        auto res = call.get();
        ASSERT_FALSE(res.ok());
        EXPECT_TRUE(res.error().is_cancelled()) << res.error().display();
        EXPECT_TRUE(stalling.wait_for_hangups(1));
    }
}

TEST_F(HttpClientTest, CancelledTokenSendsNothing) {
    peer.on("GET", "/", Reply::empty(200));
    CancelToken cancel;
    // The token is checked before anything is sent, so an early cancel does not reach the peer.
    cancel.cancel();
    auto res = client.send(Request::get(peer.url("/")), &cancel);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().is_cancelled());
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST(HttpClientTls, VerificationIsAlwaysOn) {
    auto identity = peers::TlsIdentity::make_self_signed();
    HttpPeer peer(HttpPeer::Tls{identity.cert_file, identity.key_file});
    peer.on("GET", "/me", Reply::text(200, "secure"));

    // Default options do not accept a self-signed certificate. The handshake breaks off before any
    // HTTP is sent, hence the request count of 0.
    auto refused = make_client().send(Request::get(peer.url("/me")));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Http);
    EXPECT_NE(refused.error().display().find("certificate"), std::string::npos) << refused.error().display();
    EXPECT_EQ(peer.request_count(), 0u);

    // Trusting that certificate explicitly works, with verification still on.
    ClientOptions options;
    // A self-signed certificate is its own issuer, so it can serve as the CA file.
    options.ca_file = identity.cert_file;
    auto trusted = make_client(options).send(Request::get(peer.url("/me")));
    ASSERT_TRUE(trusted.ok()) << trusted.error().display();
    EXPECT_EQ(trusted->body, "secure");

    // The host name is checked too: the certificate names 127.0.0.1, not localhost.
    auto wrong_name = make_client(options).send(Request::get("https://localhost:" + std::to_string(peer.port()) + "/me"));
    ASSERT_FALSE(wrong_name.ok());
}

}  // namespace
}  // namespace tolvarin::net
