/*
 * Checks the Anthropic streaming client and the cloud model service at three levels. Single events
 * are fed to the parser against a shared stream state, request bodies are built and inspected as
 * JSON, and whole calls go through `llm::send` to a local HTTP peer. The peer plays back scripted
 * replies and records what it was sent, while a recording sink keeps the text deltas and the
 * closing metadata. Tests that call the peer therefore script a reply first, then send, then
 * compare outcome, sink and recorded request.
 */
#include "tolvarin_version.hpp"
#include "llm/anthropic.hpp"
#include "llm/sse.hpp"
#include "llm/tolvarin.hpp"
#include "tests/llm/support.hpp"
#include "tests/peers/anthropic_peer.hpp"
#include "tests/peers/cloud_llm_peer.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tolvarin::llm::anthropic {
namespace {

using namespace std::chrono_literals;
using llm::testing::RecordingSink;
using peers::Chunk;
using peers::HttpPeer;
using peers::Reply;
using settings::ProviderKind;
namespace wire = peers::anthropic;

// The bool inside the result says whether to go on reading: true after an ordinary or ignored
// event, false once the message has stopped. A provider error comes back as the error side
// instead.
Result<bool> feed(std::string_view data, sse::StreamState& state) { return handle_event(data, state); }

// Mixes useful events with a ping, a tool-input delta, a negative count, broken JSON and an object
// without a type. The odd ones must neither end the stream nor alter what was collected.
TEST(AnthropicEvents, AWholeAnswerGivesTextUsageAndModel) {
    RecordingSink sink;
    sse::StreamState state(sink);
    state.usage = TokenUsage{};
    const std::vector<std::string> events = {
        R"({"type":"message_start","message":{"model":"m","usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":2}}})",
        R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}})",
        R"({"type":"ping"})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{}"}})",
        R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}})",
        R"({"type":"message_delta","usage":{"output_tokens":7}})",
        R"({"type":"message_delta","usage":{"output_tokens":-3}})",
        "not json",
        R"({"no_type":1})",
    };
    for (const auto& e : events) ASSERT_EQ(feed(e, state).value(), true) << e;
    EXPECT_EQ(feed(R"({"type":"message_stop"})", state).value(), false);
    EXPECT_EQ(state.text, "Hello");
    EXPECT_EQ(sink.deltas, (std::vector<std::string>{"Hel", "lo"}));
    EXPECT_EQ(state.model, "m");
    // Input is the sum of fresh and cached tokens, 10 + 5 + 2 = 17. Output stays at 7 because the
    // later count of -3 is not taken over.
    EXPECT_EQ(state.usage, (TokenUsage{std::nullopt, 17, 7}));
}

TEST(AnthropicEvents, LaterStartsReplaceAndErrorsCarryTheirMessage) {
    RecordingSink sink;
    sse::StreamState state(sink);
    state.usage = TokenUsage{};
    ASSERT_TRUE(feed(R"({"type":"message_start","message":{"model":"a","usage":{"input_tokens":4}}})", state).ok());
    // A model that is not a string clears the earlier "a" instead of leaving it. The fractional
    // 1.5 counts as nothing, so input becomes 0 + 3 = 3, and the 4 from the first start is
    // replaced, not added to.
    ASSERT_TRUE(feed(R"({"type":"message_start","message":{"model":5,"usage":{"input_tokens":1.5,"cache_read_input_tokens":3}}})", state).ok());
    EXPECT_FALSE(state.model);
    EXPECT_EQ(state.usage->input_tokens, 3u);
    ASSERT_TRUE(feed(R"({"type":"message_start","message":{"model":"b"}})", state).ok());
    EXPECT_EQ(state.model, "b");
    EXPECT_EQ(state.usage->input_tokens, 0u) << "a start without usage counts no input";

    EXPECT_EQ(feed(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", state).error(),
              AppError::provider("Overloaded"));
    // Here `error` is a plain string with no `message` field to read, so the generic text is used
    // and "boom" is not passed on.
    EXPECT_EQ(feed(R"({"type":"error","error":"boom"})", state).error(), AppError::provider("provider error"));
}

TEST(AnthropicBody, BlocksSystemAndLimits) {
    RecordingSink sink;
    auto p = llm::testing::provider(ProviderKind::Anthropic, std::nullopt, "claude-test");
    ModelRequest r = llm::testing::request_for(p, sink);
    r.token_limit = 321;
    // One turn mixes text and an image, the other has no parts at all, which covers both block
    // shapes and the empty list.
    r.messages = {{"user", {ContentPart::text_part("what is this?"), ContentPart::image_part("image/jpeg", "/9j/4AAQ")}},
                  {"assistant", {}}};
    json::Value body = request_body(r);
    std::vector<std::string> keys;
    for (const auto& [key, _] : body.items()) keys.push_back(key);
    // Compares the keys as an ordered list, so moving a field in the body builder fails this test
    // even if the JSON means the same.
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream", "max_tokens", "system"}));
    EXPECT_EQ(body["messages"][0]["content"][0], json::Value({{"type", "text"}, {"text", "what is this?"}}));
    EXPECT_EQ(body["messages"][0]["content"][1],
              json::Value({{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "/9j/4AAQ"}}}}));
    // A turn without parts still has to carry an empty array; a null or a missing `content` would
    // fail here.
    EXPECT_EQ(body["messages"][1]["content"], json::Value::array());
    EXPECT_EQ(body["max_tokens"], 321);
    EXPECT_EQ(body["system"], "Be brief.");

    r.system_text = "";
    // With the system text empty and the context only whitespace, nothing is left to say, and the
    // key must be dropped rather than sent blank.
    r.context = " \n ";
    EXPECT_FALSE(request_body(r).contains("system"));
}

class AnthropicStream : public ::testing::Test {
protected:
    // Must stay declared above `p`: members are initialised in declaration order, and `p` asks the
    // peer for its URL.
    HttpPeer peer;
    RecordingSink sink;
    // The base URL ends in a slash on purpose. The tests expect the target `/v1/messages`, so
    // joining must not produce a double slash.
    settings::ProviderConfig p = llm::testing::provider(ProviderKind::Anthropic, peer.url("/"), "claude-test");
    Result<ModelOutcome> run(const ModelRequest& r) { return llm::send(r); }
};

TEST_F(AnthropicStream, StreamsTextWithCacheCountsAndSendsTheRequestAsTheApiWants) {
    p.headers = {{"anthropic-version", "2024-01-01"}, {"anthropic-beta", "tools"}};
    auto chunks = wire::answer("claude-served", {"Hello", ", wor", "ld"}, 0, 12);
    // Swaps the opening event for one with cache counts, so the expected input is 10 + 5 + 2 = 17
    // instead of the 0 passed above.
    chunks[0] = wire::message_start("claude-served", 10, 5, 2);
    // Trails the finished answer with a text delta labelled as a ping. The outcome must still be
    // "Hello, world", without "late".
    chunks.emplace_back("event: ping\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"late\"}}\n\n");
    peer.on("POST", "/v1/messages", wire::stream_reply(chunks));
    ModelRequest r = llm::testing::request_for(p, sink);
    r.credential = "sk-ant";
    auto outcome = run(r);
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome->text, "Hello, world");
    EXPECT_EQ(outcome->usage, (TokenUsage{std::nullopt, 17, 12}));
    ASSERT_EQ(sink.metas.size(), 1u);
    EXPECT_EQ(sink.metas[0].model, "claude-served");

    auto req = peer.requests().at(0);
    EXPECT_EQ(req.target, "/v1/messages");
    EXPECT_EQ(req.header("x-api-key"), "sk-ant");
    EXPECT_EQ(req.header("User-Agent"), std::string(kProductUserAgent));
    std::vector<std::string> versions;
    std::vector<std::string> order;
    // Names are matched by exact case and kept in the order they were sent, because both repeats
    // and position matter below.
    for (const auto& [name, value] : req.headers) {
        if (name == "anthropic-version") versions.push_back(value);
        if (name == "anthropic-version" || name == "x-api-key" || name == "Content-Type" || name == "anthropic-beta")
            order.push_back(name);
    }
    EXPECT_EQ(versions, (std::vector<std::string>{"2023-06-01", "2024-01-01"})) << "a configured version is added, not swapped";
    // The built-in version header leads and the configured headers come last, so a configured
    // value follows the built-in one.
    EXPECT_EQ(order.front(), "anthropic-version");
    EXPECT_EQ(order.back(), "anthropic-beta");
    // The request names the configured model, while the metadata above reports the one the service
    // said it used.
    EXPECT_EQ(req.json_body()["model"], "claude-test");
}

TEST_F(AnthropicStream, WithoutAKeyTheEmptyHeaderGoesAndTheRefusalComesBack) {
    peer.on("POST", "/v1/messages", wire::error_reply(401, "authentication_error", "invalid x-api-key"));
    auto outcome = run(llm::testing::request_for(p, sink));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), AppError::provider("The provider rejected the API key (401). invalid x-api-key"));
    auto req = peer.requests().at(0);
    ASSERT_TRUE(req.header("x-api-key"));
    // The header is present with an empty value, which differs from being left out; the peer's 401
    // then supplies the second half of the error text.
    EXPECT_EQ(*req.header("x-api-key"), "");
    EXPECT_EQ(peer.request_count(), 1u) << "no retry for this service";
}

TEST_F(AnthropicStream, AnErrorEventMidStreamFailsAfterTheDeltas) {
    // The delta after the error event is there to prove that reading ends at the error: "never"
    // must not reach the sink.
    peer.on("POST", "/v1/messages",
            wire::stream_reply({wire::message_start("m", 3), wire::text_delta("Par"),
                                wire::error_event("overloaded_error", "Overloaded"), wire::text_delta("never")}));
    auto outcome = run(llm::testing::request_for(p, sink));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), AppError::provider("Overloaded"));
    EXPECT_EQ(sink.deltas, std::vector<std::string>{"Par"});
    // Metadata belongs to a completed answer, so a failed stream leaves none even though "Par" was
    // already delivered.
    EXPECT_TRUE(sink.metas.empty());
}

TEST_F(AnthropicStream, AStreamWithoutStopBrokeOffAfterWhatArrived) {
    // The stream ends with no stop event, and that alone makes the call fail, although the text
    // before it was well formed.
    peer.on("POST", "/v1/messages", wire::stream_reply({wire::text_delta("only")}));
    auto outcome = run(llm::testing::request_for(p, sink));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().display(), llm::sse::kBrokeOffText);
    EXPECT_EQ(sink.deltas, (std::vector<std::string>{"only"})) << "what arrived was shown";
    EXPECT_TRUE(sink.metas.empty());
}

TEST_F(AnthropicStream, AWholeMessageIsReadAsOneAnswer) {
    // The reply is one complete message instead of an event stream. It must reach the sink as a
    // single delta and still close with metadata.
    peer.on("POST", "/v1/messages", wire::message_reply("claude-whole", "All at once", 12, 4));
    auto outcome = run(llm::testing::request_for(p, sink));
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome->text, "All at once");
    EXPECT_EQ(outcome->usage, (TokenUsage{std::nullopt, 12, 4}));
    EXPECT_EQ(sink.deltas, (std::vector<std::string>{"All at once"}));
    ASSERT_EQ(sink.metas.size(), 1u);
    EXPECT_EQ(sink.metas[0].model, "claude-whole");
}

TEST_F(AnthropicStream, CancelEndsAStalledStreamPromptly) {
    Reply reply = wire::stream_reply({wire::message_start("m", 1), wire::text_delta("wait")});
    reply.stall = true;
    peer.on("POST", "/v1/messages", reply);
    // Declared before the future because the task holds it by reference. A future from
    // `std::async` waits for its task when destroyed, so `r` outlives the call even if an
    // assertion returns early.
    ModelRequest r = llm::testing::request_for(p, sink);
    auto running = std::async(std::launch::async, [&] { return llm::send(r); });
    // Waits until text has arrived, so the cancel hits a call that is already reading the stalled
    // reply and not one still connecting.
    ASSERT_TRUE(sink.wait_for_deltas(1));
    r.cancel.cancel();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(running.get().error().is_cancelled());
    EXPECT_TRUE(sink.metas.empty());
}

// ---- the cloud model service ----

class CloudAnswers : public ::testing::Test {
protected:
    HttpPeer peer;
    RecordingSink sink;
    // Two trailing slashes and an empty model are the awkward inputs here: the target must still
    // have single slashes, and the body must leave the model out.
    settings::ProviderConfig p = llm::testing::provider(ProviderKind::Tolvarin, peer.url("//"), "");
    // Builds from `p` as it stands at the call, so a test has to change `p` before asking for a
    // request.
    ModelRequest request() {
        ModelRequest r = llm::testing::request_for(p, sink);
        r.credential = "device-token";
        r.mode = "listen";
        return r;
    }
};

TEST_F(CloudAnswers, StreamsWithTheDeviceTokenModeAndNoBlankModel) {
    p.headers = {{"X-Secret-Header", "never to the cloud"}};
    peer.on("POST", std::string(peers::cloud::kMessagesPath),
            wire::stream_reply(wire::answer("claude-fast", {"Hi", " there"}, 9, 4)));
    auto outcome = llm::send(request());
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome->text, "Hi there");
    EXPECT_EQ(outcome->usage, (TokenUsage{std::nullopt, 9, 4}));
    EXPECT_EQ(sink.metas.at(0).model, "claude-fast");

    auto req = peer.requests().at(0);
    EXPECT_EQ(req.target, "/api/v1/llm/messages");
    EXPECT_EQ(req.bearer(), "device-token");
    // Headers configured on the provider are not forwarded to the cloud service, unlike the
    // Anthropic case above, where they are added.
    EXPECT_FALSE(req.header("X-Secret-Header"));
    json::Value body = req.json_body();
    EXPECT_FALSE(body.contains("model"));
    EXPECT_EQ(body["mode"], "listen");
    EXPECT_EQ(body["max_tokens"], 1000);

    // A model of only spaces counts as blank, just like the empty one sent above.
    p.model = "  ";
    EXPECT_FALSE(tolvarin::request_body(request()).contains("model"));
    p.model = "claude-deep";
    ModelRequest dictation = request();
    dictation.model = p.model;
    dictation.mode = "dictation";
    EXPECT_EQ(tolvarin::request_body(dictation)["model"], "claude-deep");
    EXPECT_EQ(tolvarin::request_body(dictation)["mode"], "dictation");
    // An unset mode removes the key altogether instead of sending null or an empty string.
    dictation.mode.reset();
    EXPECT_FALSE(tolvarin::request_body(dictation).contains("mode"));
}

TEST_F(CloudAnswers, RefusalsAreTheCloudSentences) {
    struct Case {
        Reply reply;
        std::string want;
    };
    // The peer's own wording, such as "big" or "db down", must not show up in the result. For 500
    // the sentence carries the status number itself.
    const std::vector<Case> cases = {
        {Reply::empty(401), "Sign in to your Tolvarin account in Settings to use Tolvarin Cloud."},
        {peers::cloud::error_reply(402, "allowance"), "This month's Tolvarin Cloud allowance for answers is used up."},
        {peers::cloud::error_reply(403, "plan"), "This model needs a Tolvarin Cloud subscription. Pick another one in AI providers."},
        {peers::cloud::error_reply(413, "big"), "The request is too large for Tolvarin Cloud. Attach fewer or smaller images."},
        {peers::cloud::error_reply(503, "free tier paused"), "The free tier of Tolvarin Cloud is paused until midnight UTC. Try again later."},
        {peers::cloud::error_reply(500, "db down"), "Tolvarin Cloud answered 500. Try again in a minute."},
    };
    for (const auto& c : cases) {
        peer.queue("POST", std::string(peers::cloud::kMessagesPath), c.reply);
        auto outcome = llm::send(request());
        ASSERT_FALSE(outcome.ok());
        // These refusals are plain messages, whereas the unreachable case in the next test is a
        // provider error, so the kind is compared along with the text.
        EXPECT_EQ(outcome.error(), AppError::message(c.want));
    }
}

TEST_F(CloudAnswers, SignedOutAndUnreachable) {
    ModelRequest r = request();
    r.credential.reset();
    auto signed_out = llm::send(r);
    ASSERT_FALSE(signed_out.ok());
    EXPECT_EQ(signed_out.error(), AppError::message("Sign in to your Tolvarin account in Settings to use Tolvarin Cloud."));
    // The missing token is noticed before anything is sent; the same sentence as for a 401 comes
    // back without a round trip.
    EXPECT_EQ(peer.request_count(), 0u);

    // `p` keeps the URL taken while the peer was running, and `request()` supplies a token again,
    // so the call gets past the sign-in check and fails on the connection.
    peer.stop();
    auto unreachable = llm::send(request());
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error(), AppError::provider("Could not reach Tolvarin Cloud. Check the connection."));
}

}  // namespace
}  // namespace tolvarin::llm::anthropic
