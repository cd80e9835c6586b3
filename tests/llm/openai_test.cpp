/*
 * Tests the OpenAI-compatible client from the inside out: the choice of dialect, the request body,
 * the parsing of one chunk, then whole calls through llm::send against a loopback peer. A dialect
 * is three flags chosen from the base address and the model; it shapes the body, and a 400 or 422
 * that names a rejected field turns it into another dialect for a single retry. The loopback tests
 * register replies, make a call and compare its outcome with what the sink collected. Deltas reach
 * the sink while the answer streams, so they may precede a failure, whereas a meta is expected
 * only after success.
 */
#include "tolvarin_version.hpp"
#include "llm/openai.hpp"
#include "llm/sse.hpp"
#include "tests/llm/support.hpp"
#include "tests/peers/openai_peer.hpp"
#include "tests/support/test_timers.hpp"

#include "core/log.hpp"
#include "net/http.hpp"
#include "runtime/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace tolvarin::llm::openai {
namespace {

using namespace std::chrono_literals;
using peers::Chunk;
using peers::Gate;
using peers::HttpPeer;
using peers::Reply;
using settings::ProviderKind;
using llm::testing::RecordingSink;
namespace wire = peers::openai;

// ---- dialect and body ----

TEST(OpenAiDialect, ChosenFromTheBaseAndTheModel) {
    struct Case {
        std::string base, model;
        Dialect want;
    };
    // The flags stand for the completion-tokens key, low reasoning and usage in the stream. The
    // first is set when "api.openai.com" occurs in the base, even inside a gateway's path. The
    // second also needs a reasoning model: "gpt-5" or "o" plus a digit, in either case and after a
    // vendor prefix such as "openai/". A bare "o" or "gpt-" does not count. On other hosts the
    // same models get neither flag. Usage in the stream is asked for in each case, until a server
    // rejects it.
    const std::vector<Case> cases = {
        {"https://api.openai.com/v1", "openai/GPT-5-mini", {true, true, true}},
        {"https://api.openai.com/v1", "gpt-4o", {true, false, true}},
        {"https://api.openai.com/v1", "o3-mini", {true, true, true}},
        {"https://api.openai.com/v1", "O1", {true, true, true}},
        {"https://api.openai.com/v1", "o", {true, false, true}},
        {"https://api.openai.com/v1", "", {true, false, true}},
        {"https://api.openai.com/v1", "gpt-5", {true, true, true}},
        {"https://api.openai.com/v1", "gpt-", {true, false, true}},
        {"https://gateway.example/api.openai.com/v1", "o4-mini", {true, true, true}},
        {"http://127.0.0.1:8080/v1", "gpt-5", {false, false, true}},
        {"https://openrouter.ai/api/v1", "openai/o3", {false, false, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_dialect(c.base, c.model), c.want) << c.base << " " << c.model;
}

TEST(OpenAiDialect, DebugFormNamesEveryField) {
    // The retry log line contains this text, and a test further down compares it letter by letter.
    EXPECT_EQ(debug_form(Dialect{false, false, true}),
              "Dialect { completion_tokens_param: false, low_reasoning: false, usage_in_stream: true }");
}

TEST(OpenAiDialect, RetryOnlyForRejectedFieldsOf400And422) {
    // Starting with all flags set makes each flag that a rejection turns off visible.
    const Dialect openai{true, true, true};
    struct Case {
        int status;
        std::string body;
        std::optional<Dialect> want;
    };
    // Naming either token key switches to the other key; naming stream_options or include_usage
    // stops asking for usage. Each retry also drops low reasoning, whichever field was named. Both
    // token names have to be looked for, since "max_completion_tokens" does not contain
    // "max_tokens". The raw body is searched without regard to case, so it need not be JSON. Other
    // statuses give no retry even when they name a field, and neither does a 400 that names none.
    const std::vector<Case> cases = {
        {400, R"({"error":{"message":"Unsupported parameter: 'MAX_TOKENS'"}})", Dialect{false, false, true}},
        {422, "max_completion_tokens is not supported", Dialect{false, false, true}},
        {400, "Unknown field stream_options", Dialect{true, false, false}},
        {400, "include_usage not allowed", Dialect{true, false, false}},
        {400, "reasoning_effort is not supported with this model", Dialect{true, false, true}},
        {400, "bad max_tokens and stream_options", Dialect{false, false, false}},
        {404, "max_tokens", std::nullopt},
        {500, "stream_options", std::nullopt},
        {400, "messages must not be empty", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_dialect(c.status, c.body, openai), c.want) << c.status << " " << c.body;
}

TEST(OpenAiBody, TokenKeyReasoningAndUsageFollowTheDialect) {
    RecordingSink sink;
    auto p = llm::testing::provider(ProviderKind::OpenAiCompatible, std::nullopt, "gpt-5-mini");
    ModelRequest r = llm::testing::request_for(p, sink);

    // Below the floor: with the first two flags set, 1000 is raised to 4096, while 8000 further
    // down passes unchanged. The plain dialect has no such floor, as the 1000 in the request test
    // below shows.
    r.token_limit = 1000;
    json::Value low = request_body(r, {true, true, true});
    EXPECT_EQ(low["max_completion_tokens"], 4096);
    EXPECT_FALSE(low.contains("max_tokens"));
    EXPECT_EQ(low["reasoning_effort"], "low");
    EXPECT_EQ(low["stream_options"], json::Value({{"include_usage", true}}));

    r.token_limit = 8000;
    EXPECT_EQ(request_body(r, {true, true, true})["max_completion_tokens"], 8000);

    // A flag that is off leaves its key out altogether instead of sending false or null, as a
    // strict server may reject the mere presence of a field.
    json::Value plain = request_body(r, {false, false, false});
    EXPECT_EQ(plain["max_tokens"], 8000);
    EXPECT_FALSE(plain.contains("reasoning_effort"));
    EXPECT_FALSE(plain.contains("stream_options"));
    EXPECT_EQ(plain["stream"], true);
}

TEST(OpenAiBody, MessagesAreStringsUnlessAnImageIsPresent) {
    RecordingSink sink;
    auto p = llm::testing::provider(ProviderKind::OpenAiCompatible, std::nullopt);
    ModelRequest r = llm::testing::request_for(p, sink);
    r.system_text = "System.\n";
    r.context = "  notes  ";
    // Text parts are joined with a newline into one string; only the message holding an image
    // becomes a list of typed parts. The message without parts stays in place with empty content,
    // so four messages and the system text make five entries.
    r.messages = {
        {"user", {ContentPart::text_part("one"), ContentPart::text_part("two")}},
        {"assistant", {ContentPart::text_part("answer")}},
        {"user", {ContentPart::text_part("look"), ContentPart::image_part("image/png", "iVBORw0=")}},
        {"user", {}},
    };
    json::Value body = request_body(r, {});
    const json::Value& m = body["messages"];
    ASSERT_EQ(m.size(), 5u);
    // The system text and the context are both trimmed, then joined by a blank line, with the
    // context inside its tags.
    EXPECT_EQ(m[0], json::Value({{"role", "system"}, {"content", "System.\n\n<context>\nnotes\n</context>"}}));
    EXPECT_EQ(m[1]["content"], "one\ntwo");
    EXPECT_EQ(m[2], json::Value({{"role", "assistant"}, {"content", "answer"}}));
    EXPECT_EQ(m[3]["content"][0], json::Value({{"type", "text"}, {"text", "look"}}));
    EXPECT_EQ(m[3]["content"][1]["image_url"]["url"], "data:image/png;base64,iVBORw0=");
    EXPECT_EQ(m[4]["content"], "");

    r.system_text = "  ";
    r.context = std::nullopt;
    EXPECT_EQ(request_body(r, {})["messages"][0]["role"], "user") << "a blank system text sends no system message";
}

// ---- one chunk ----

TEST(OpenAiChunk, ModelUsageTextAndErrors) {
    RecordingSink sink;
    // One state serves all the chunks below, as in a real stream, so the later checks see what the
    // earlier chunks left behind.
    sse::StreamState state(sink);
    // The value true means the stream goes on. Only the first choice is read, so the text below is
    // "A" and not "AB".
    EXPECT_EQ(parse_chunk(R"({"model":"first","choices":[{"delta":{"content":"A"}},{"delta":{"content":"B"}}]})", state).value(), true);
    // The first model name is kept, and empty or null content produces no delta.
    EXPECT_EQ(parse_chunk(R"({"model":"second","choices":[{"delta":{"content":""}}]})", state).value(), true);
    EXPECT_EQ(parse_chunk(R"({"choices":[{"delta":{"content":null}}]})", state).value(), true);
    // A chunk that is not JSON, or not an object, is skipped and does not end the answer.
    EXPECT_EQ(parse_chunk("not json at all", state).value(), true);
    EXPECT_EQ(parse_chunk("[1,2]", state).value(), true);
    EXPECT_FALSE(state.usage);
    EXPECT_EQ(parse_chunk(R"({"usage":null})", state).value(), true);
    EXPECT_FALSE(state.usage);
    EXPECT_EQ(parse_chunk(R"({"usage":{"prompt_tokens":12,"completion_tokens":30,"cost":0.0021}})", state).value(), true);
    EXPECT_EQ(state.usage, (TokenUsage{0.0021, 12, 30}));
    // A later usage object replaces the earlier one as a whole: the cost given as a string becomes
    // unset instead of staying 0.0021, and the negative and the fractional count both become 0.
    EXPECT_EQ(parse_chunk(R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5,"cost":"1"}})", state).value(), true);
    EXPECT_EQ(state.usage, (TokenUsage{std::nullopt, 0, 0}));
    EXPECT_EQ(state.model, "first");
    EXPECT_EQ(state.text, "A");
    EXPECT_EQ(sink.deltas, std::vector<std::string>{"A"});
    // The end marker is the one chunk that returns false; it is compared as text, since it is not
    // a JSON object.
    EXPECT_EQ(parse_chunk("[DONE]", state).value(), false);

    auto with_message = parse_chunk(R"({"error":{"message":"model overloaded"},"choices":[{"delta":{"content":"x"}}]})", state);
    ASSERT_FALSE(with_message.ok());
    EXPECT_EQ(with_message.error(), AppError::provider("model overloaded"));
    // The error key alone makes the chunk a failure, even when its value is null. Without a string
    // message the general sentence is used.
    EXPECT_EQ(parse_chunk(R"({"error":null})", state).error(), AppError::provider("provider error"));
    EXPECT_EQ(parse_chunk(R"({"error":{"message":7}})", state).error(), AppError::provider("provider error"));
    EXPECT_EQ(state.text, "A") << "a chunk with an error adds nothing";
}

TEST(OpenAiChunk, KeyOrderRepeatedKeysAndNestingAsInTheWholeChunk) {
    struct Case {
        std::string chunk;
        std::string text;
        std::optional<std::string> error;
    };
    // A chunk takes effect only once it has been read to its end: an error after the choices still
    // wins and the text "x" is never passed on. A repeated key counts with its last value, so the
    // second error object discards the message "a" and an empty second choices list discards the
    // text. Content counts only directly in a choice's delta, and an error only at the top level.
    // The last chunk lacks its closing brace and is skipped whole, without an error.
    const std::vector<Case> cases = {
        {R"({"choices":[{"delta":{"content":"x"}}],"error":{"message":"late"}})", "", "late"},
        {R"({"error":{"message":"a"},"error":{"code":1}})", "", "provider error"},
        {R"({"choices":[{"delta":{"content":"x"}}],"choices":[]})", "", std::nullopt},
        {R"({"choices":[{"delta":{"content":"x","content":"y"}}]})", "y", std::nullopt},
        {R"({"choices":[{"delta":{"text":{"content":"no"}},"extra":{"delta":{"content":"no"}}}]})", "", std::nullopt},
        {R"({"choices":[{"message":{"content":"whole"}}]})", "", std::nullopt},
        {R"({"data":{"error":{"message":"nested"}},"choices":[{"delta":{"content":"ok"}}]})", "ok", std::nullopt},
        {R"({"choices":[{"delta":{"content":"cut"}}])", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // Text adds up in the state, so each case needs a fresh one.
        RecordingSink sink;
        sse::StreamState state(sink);
        auto result = parse_chunk(c.chunk, state);
        if (c.error) {
            ASSERT_FALSE(result.ok()) << c.chunk;
            EXPECT_EQ(result.error(), AppError::provider(*c.error)) << c.chunk;
        } else {
            ASSERT_TRUE(result.ok()) << c.chunk;
        }
        EXPECT_EQ(state.text, c.text) << c.chunk;
    }
}

// ---- against a loopback server ----

class OpenAiStream : public ::testing::Test {
protected:
    HttpPeer peer;
    RecordingSink sink;
    // Uses the peer's address, so peer has to stay declared before it. The base ends in a slash on
    // purpose: the replies are registered under "/v1/chat/completions", so the client must not
    // produce a double slash.
    settings::ProviderConfig p = llm::testing::provider(ProviderKind::OpenAiCompatible, peer.url("/v1/"), "gpt-test");

    Result<ModelOutcome> run(ModelRequest r) { return llm::send(r); }
    Result<ModelOutcome> run() { return llm::send(llm::testing::request_for(p, sink)); }
};

TEST_F(OpenAiStream, DeltasSplitAcrossWritesAndCharactersArriveWholeAndInOrder) {
    // Each piece is written only once the sink has seen the text before it: the answer streams.
    std::string first = wire::delta("Привет", "gpt-served");
    std::string second = wire::delta(", 👋 world");
    auto after_first = std::make_shared<Gate>();
    auto after_second = std::make_shared<Gate>();
    // "и" is the two bytes D0 B8, so adding 1 cuts between them.
    std::size_t cut = first.find("\xD0\xB8") + 1;  // inside "и"
    // The emoji takes four bytes; adding 2 cuts it in half.
    std::size_t cut2 = second.find("\xF0\x9F") + 2;  // inside the emoji
    // A chunk with a gate is held back until the gate opens, and only the sink's callback opens
    // it. A client that collected the whole answer before passing it on would never get the rest.
    // The null usage ahead of the real one must do no harm, and the event after the end marker
    // must not be read.
    peer.on("POST", "/v1/chat/completions",
            wire::stream_reply({first.substr(0, cut), first.substr(cut), Chunk{second.substr(0, cut2), after_first},
                                second.substr(cut2), Chunk{wire::usage_null() + wire::usage(12, 30, 0.0021), after_second},
                                wire::done() + "data: {\"choices\":[{\"delta\":{\"content\":\"junk\"}}]}\n\n"}));
    // The first delta releases the rest of the second event, the second delta releases the usage.
    sink.on_each_delta = [&](std::string_view) {
        if (!after_first->is_open()) after_first->open();
        else after_second->open();
    };
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    // Two deltas for two events: neither a cut inside an event nor one inside a character produces
    // an extra or broken piece.
    EXPECT_EQ(sink.deltas, (std::vector<std::string>{"Привет", ", 👋 world"}));
    EXPECT_EQ(outcome->text, "Привет, 👋 world");
    EXPECT_EQ(outcome->usage, (TokenUsage{0.0021, 12, 30}));
    EXPECT_FALSE(outcome->session_id);
    ASSERT_EQ(sink.metas.size(), 1u);
    EXPECT_FALSE(sink.metas[0].session_id);
    EXPECT_EQ(sink.metas[0].model, "gpt-served");
}

TEST_F(OpenAiStream, CrlfFramingAndTheLastEventWithoutABlankLine) {
    // Mixes what the framing allows: a comment line, a field other than data, data without a space
    // after the colon, and a CR LF pair split between two writes. The end marker comes last with
    // no line break at all; the end of the body has to complete that event, or the call would fail
    // as broken off like the next test.
    peer.on("POST", "/v1/chat/completions",
            wire::stream_reply({": keep-alive\r\n\r\n", wire::delta("a", "m", "\r\n"),
                                "event: chunk\r\ndata:{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\r", "\n\r\n",
                                "data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\r\n\r\n", "data: [DONE]"}));
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome->text, "abc");
    EXPECT_FALSE(outcome->usage) << "no usage object arrived";
    EXPECT_EQ(sink.metas.size(), 1u);
}

TEST_F(OpenAiStream, ABodyWithoutDoneBrokeOff) {
    peer.on("POST", "/v1/chat/completions", wire::stream_reply({wire::delta("a"), wire::delta("b")}));
    auto outcome = run();
    ASSERT_FALSE(outcome.ok());
    // The body ended properly as far as HTTP is concerned, so only the missing end marker shows
    // that the answer is incomplete. The deltas already passed on are not taken back.
    EXPECT_EQ(outcome.error().display(), llm::sse::kBrokeOffText);
    EXPECT_EQ(sink.deltas, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(sink.metas.empty());
}

TEST_F(OpenAiStream, ANonStreamedJsonAnswerIsReadAsOneAnswer) {
    // The request asks for a stream, but a server may ignore that and send one JSON object. Its
    // text then reaches the sink as a single delta, so callers need no second path.
    peer.on("POST", "/v1/chat/completions", wire::completion_reply("whole", 5, 2));
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome->text, "whole");
    // The fields are cost, input and output tokens; this reply gave no cost, so it stays unset
    // instead of becoming 0.
    EXPECT_EQ(outcome->usage, (TokenUsage{std::nullopt, 5, 2}));
    EXPECT_EQ(sink.deltas, (std::vector<std::string>{"whole"}));
    ASSERT_EQ(sink.metas.size(), 1u);
    EXPECT_EQ(sink.metas[0].model, "gpt-test");
}

TEST_F(OpenAiStream, RequestBytesCarryUrlHeadersAndBodyInOrder) {
    // Any number of trailing slashes is removed, here two.
    p.base_url = peer.url("/v1//");
    // A configured Authorization header does not replace the one made from the credential: both
    // are sent, the credential's first.
    p.headers = {{"X-Title", "Tolvarin"}, {"Authorization", "Bearer second"}};
    peer.on("POST", "/v1/chat/completions", wire::stream_reply({wire::delta("ok"), wire::done()}));
    ModelRequest r = llm::testing::request_for(p, sink);
    r.credential = "sk-test";
    r.mode = "listen";
    ASSERT_TRUE(run(r).ok());

    ASSERT_EQ(peer.request_count(), 1u);
    auto req = peer.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/chat/completions");
    EXPECT_EQ(req.header("User-Agent"), std::string(kProductUserAgent));
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    std::vector<std::string> names, auths;
    for (const auto& [name, value] : req.headers) {
        if (name == "Content-Type" || name == "Authorization" || name == "X-Title") names.push_back(name);
        if (name == "Authorization") auths.push_back(value);
    }
    // The peer's parser keeps same-named fields together, so only the first of each is placed.
    auto first = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    // Positions in the list of names stand for the order on the wire: first the client's own
    // headers, then the configured ones in the order given.
    EXPECT_LT(first("Content-Type"), first("Authorization"));
    EXPECT_LT(first("Authorization"), first("X-Title"));
    EXPECT_EQ(auths, (std::vector<std::string>{"Bearer sk-test", "Bearer second"}));

    json::Value body = req.json_body();
    std::vector<std::string> keys;
    for (const auto& [key, _] : body.items()) keys.push_back(key);
    // The expected order is the one in which the body was built, so this check relies on a JSON
    // type that keeps insertion order instead of sorting its keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream", "max_tokens", "stream_options"}));
    EXPECT_EQ(body["model"], "gpt-test");
    EXPECT_EQ(body["max_tokens"], 1000);
    EXPECT_FALSE(body.contains("mode")) << "only the cloud sends the mode";
}

TEST_F(OpenAiStream, NoAuthorizationWithoutAKeyOrWithAnEmptyOne) {
    peer.on("POST", "/v1/chat/completions", wire::stream_reply({wire::delta("ok"), wire::done()}));
    ModelRequest r = llm::testing::request_for(p, sink);
    ASSERT_TRUE(run(r).ok());
    // An empty key counts as no key; otherwise the header would go out as a bare "Bearer".
    r.credential = "";
    ASSERT_TRUE(run(r).ok());
    for (const auto& req : peer.requests()) EXPECT_FALSE(req.header("Authorization"));
}

TEST_F(OpenAiStream, OneRetryWithTheAdjustedDialectThenTheSecondAnswerCounts) {
    auto dir = std::filesystem::temp_directory_path() / ("llm-openai-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The retry is visible to a user only in the log, so the log goes to a directory of this
    // test's own.
    log::init({dir, false});

    // Queued replies are used up in order before the standing one. The 422 names a field that
    // would have earned a retry on the first attempt, but the one retry is spent by then, so it
    // ends the call and "never" is not served.
    peer.queue("POST", "/v1/chat/completions", wire::error_reply(400, "Unsupported parameter: 'max_tokens'", "max_tokens"));
    peer.queue("POST", "/v1/chat/completions", wire::error_reply(422, "stream_options: unknown field"));
    peer.on("POST", "/v1/chat/completions", wire::stream_reply({wire::delta("never"), wire::done()}));
    auto outcome = run();
    // Done ahead of the asserts, so a failing one cannot leave the log pointing at this directory.
    log::init({{}, false});

    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), AppError::provider("Provider returned 422. stream_options: unknown field"));
    ASSERT_EQ(peer.request_count(), 2u) << "exactly one retry";
    // The loopback address starts with the dialect {false, false, true}. Rejecting max_tokens
    // turns it into {true, false, true}: the other token key, with stream_options still there.
    auto first = peer.requests()[0].json_body();
    auto second = peer.requests()[1].json_body();
    EXPECT_TRUE(first.contains("max_tokens"));
    EXPECT_TRUE(second.contains("max_completion_tokens"));
    EXPECT_FALSE(second.contains("max_tokens"));
    EXPECT_TRUE(second.contains("stream_options"));

    std::ifstream file(dir / log::kFileName);
    std::stringstream text;
    text << file.rdbuf();
    // The line gives the new dialect followed by the start of the body that caused the retry.
    EXPECT_NE(text.str().find("[tolvarin_lib::llm::openai][INFO] openai-compatible: retrying with Dialect { "
                              "completion_tokens_param: true, low_reasoning: false, usage_in_stream: true } after: "
                              "{\"error\":{\"message\":\"Unsupported parameter: 'max_tokens'\""),
              std::string::npos)
        << text.str();
    std::filesystem::remove_all(dir);
}

TEST_F(OpenAiStream, ARetryThatSucceedsStreamsTheAnswer) {
    // Naming stream_options turns {false, false, true} into {false, false, false}, and the second
    // request goes out without that field.
    peer.queue("POST", "/v1/chat/completions", wire::error_reply(400, "This model does not support stream_options"));
    peer.on("POST", "/v1/chat/completions", wire::stream_reply({wire::delta("fine"), wire::done()}));
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome->text, "fine");
    ASSERT_EQ(peer.request_count(), 2u);
    EXPECT_FALSE(peer.requests()[1].json_body().contains("stream_options"));
}

TEST_F(OpenAiStream, StatusesWithoutRetryBecomeTheProviderSentences) {
    struct Case {
        Reply reply;
        std::string want;
    };
    // 6 + 400 + 7 = 413 characters, so the cut at 300 falls among the x's.
    std::string page = "<html>" + std::string(400, 'x') + "</html>";
    // Each status has its own opening sentence, followed by the error's message. A body with no
    // string message is shown as it came, up to 300 characters; an empty one leaves just the
    // sentence and its trailing space. The 404 names max_tokens and still must not be retried.
    const std::vector<Case> cases = {
        {wire::error_reply(401, "bad key"), "The provider rejected the API key (401). bad key"},
        {wire::error_reply(404, "max_tokens model missing"), "Endpoint or model not found (404). max_tokens model missing"},
        {Reply::text(429, "slow down"), "Rate limit or quota exceeded (429). slow down"},
        {Reply::text(502, page, "text/html"), "The provider is having trouble (502). " + page.substr(0, 300)},
        {Reply::empty(400), "Provider returned 400. "},
        {Reply::json(400, {{"error", {{"message", 5}}}}), R"(Provider returned 400. {"error":{"message":5}})"},
    };
    for (const auto& c : cases) {
        // Clears the peer's record so that the count of 1 below speaks for this case alone.
        peer.clear_log();
        peer.queue("POST", "/v1/chat/completions", c.reply);
        auto outcome = run();
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), AppError::provider(c.want));
        EXPECT_EQ(peer.request_count(), 1u) << c.want;
    }
    EXPECT_TRUE(sink.metas.empty());
}

// An error answer of a million keys: only its first 64 KiB are kept, which no longer read as
// whole JSON, yet the message before the cut is shown; the call ends like any other refusal.
TEST_F(OpenAiStream, AnErrorAnswerOfAMillionKeysEndsTheCallWithItsMessage) {
    // The message stands first and the error object is closed at once, so the cut falls somewhere
    // among the keys that follow. The whole body comes to about 17 MB.
    std::string body = R"({"error":{"message":"too many keys"})";
    for (int i = 0; i < 1'000'000; ++i) body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    body += "}";
    peer.queue("POST", "/v1/chat/completions", Reply::text(400, body, "application/json"));
    auto outcome = run();
    ASSERT_FALSE(outcome.ok());
    // The raw body would have begun with a brace; the bare message shows that it was taken out of
    // the incomplete JSON.
    EXPECT_EQ(outcome.error(), AppError::provider("Provider returned 400. too many keys"));
    EXPECT_EQ(peer.request_count(), 1u);
}

// An error answer of any size gives its message, cleaned and cut as a short one's is: only the
// body's first bytes are read, so a large answer's JSON is never whole.
TEST_F(OpenAiStream, AnErrorAnswerOfAnySizeGivesItsCleanedMessage) {
    // About 1.4 MB whatever is large: the message, or a field beside it.
    const std::string bulk(1'400'000, 'b');
    std::string long_message;
    // The doubled backslash puts the six characters of a JSON escape into the body, not the line
    // separator itself. Each round adds ten bytes, 1.4 million in all.
    for (int i = 0; i < 140'000; ++i) long_message += "word\\u2028";
    struct Case {
        const char* name;
        std::string body;
        std::string want;
    };
    // The line separator and the tab inside the first message each become a plain space. In the
    // last case the message lies behind the bulk and is never reached, so the first 300 characters
    // of the raw body are shown instead.
    const std::vector<Case> cases = {
        {"a large field after the message",
         R"({"error":{"message":"Input too long:\u2028reduce it\ttoday","type":"invalid_request_error","param":")" +
             bulk + R"("}})",
         "Provider returned 400. Input too long: reduce it today"},
        {"a large message",
         R"({"error":{"message":")" + long_message + R"(","type":"invalid_request_error"}})",
         "Provider returned 400. " + [] {
             // 400 words of four letters with 399 spaces between them are 1999 characters; the
             // limit of 2000 would add one more space, which is trimmed from the end.
             std::string words;
             for (int i = 0; i < 400; ++i) words += i ? " word" : "word";
             return words;
         }()},
        {"a large field before the message",
         R"({"error":{"param":")" + bulk + R"(","message":"late"}})",
         "Provider returned 400. " + (R"({"error":{"param":")" + bulk).substr(0, 300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clear_log();
        peer.queue("POST", "/v1/chat/completions", Reply::text(400, c.body, "application/json"));
        auto outcome = run();
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), AppError::provider(c.want));
    }
}

// Whatever an error answer holds, the sentence shown is printable text of bounded length: a body
// compressed without being asked, control characters, broken UTF-8, header lines past curl's limit.
TEST_F(OpenAiStream, ErrorTextsAreMadeOnlyOfPrintableText) {
    // Compresses with the system's gzip program, which therefore has to be installed where the
    // tests run.
    auto gzipped = runtime::run_with_timeout({"gzip", "-c"}, std::string(2000, '{') + "error: overloaded",
                                             std::chrono::seconds(60), test_support::test_timers());
    ASSERT_TRUE(gzipped.ok() && gzipped->status.success());
    // Makes sure the body really is binary, so that the case tests what its name says.
    ASSERT_NE(gzipped->out.find('\0'), std::string::npos);
    // The array holds a zero byte in the middle, so the strings below are built with sizeof minus
    // 1: a plain conversion would stop after "bad", and the full size would add the terminator.
    static constexpr char kRaw[] = "bad\0\x01 request\r\n\ttoo \x1b[1mred\xff!";
    static constexpr char kJsonRaw[] = "slow\0\n\ndown\u202e\x07 now";
    struct Case {
        const char* name;
        Reply reply;
        std::string want;
    };
    // The compressed body is neither unpacked nor shown, so only the sentence remains. Elsewhere a
    // run of control characters and blanks becomes one space, so "bad", a zero byte, 0x01 and a
    // blank give "bad request". The escape character goes while its harmless "[1m" stays, and the
    // invalid byte FF becomes U+FFFD. A JSON message is cut at 2000 characters, not at the 300 of
    // a raw body. The oversized header line fails the request itself, so the status is not
    // mentioned.
    const std::vector<Case> cases = {
        {"gzip body", Reply::text(500, gzipped->out, "application/json").with_header("Content-Encoding", "gzip"),
         "The provider is having trouble (500). "},
        {"controls and broken UTF-8", Reply::text(400, std::string(kRaw, sizeof kRaw - 1)),
         "Provider returned 400. bad request too [1mred\uFFFD!"},
        {"controls in the JSON message",
         Reply::json(429, {{"error", {{"message", std::string(kJsonRaw, sizeof kJsonRaw - 1)}}}}),
         "Rate limit or quota exceeded (429). slow down now"},
        {"a long JSON message", Reply::json(401, {{"error", {{"message", std::string(5000, 'k')}}}}),
         "The provider rejected the API key (401). " + std::string(2000, 'k')},
        {"one header line of 1 MiB", Reply::empty(500).with_header("X-Padding", std::string(1 << 20, 'a')),
         "request failed: " + std::string(net::kHeadTooLargeText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clear_log();
        peer.queue("POST", "/v1/chat/completions", c.reply);
        auto outcome = run();
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), AppError::provider(c.want));
    }
    // Many header lines that are each fine but together too many.
    Reply many = Reply::empty(503);
    // 400 values of 1000 bytes come to 400,000 bytes before the names are counted, so it is the
    // sum that passes the limit.
    for (int i = 0; i < 400; ++i) many.with_header("X-Line-" + std::to_string(i), std::string(1000, 'b'));
    peer.queue("POST", "/v1/chat/completions", many);
    auto outcome = run();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), AppError::provider("request failed: " + std::string(net::kHeadTooLargeText)));
}

TEST_F(OpenAiStream, AKeyEchoedInAnErrorBodyIsNeitherShownNorLogged) {
    // The body repeats the credential the request was sent with; only that part is replaced and
    // the rest of the message stays readable. It also names max_tokens, but a 401 is never
    // retried.
    peer.on("POST", "/v1/chat/completions", Reply::text(401, "Invalid API key: sk-secret-123 (and max_tokens)"));
    ModelRequest r = llm::testing::request_for(p, sink);
    r.credential = "sk-secret-123";
    auto outcome = run(r);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(),
              AppError::provider("The provider rejected the API key (401). Invalid API key: [redacted] (and max_tokens)"));
}

TEST_F(OpenAiStream, AnErrorChunkAfterDeltasFailsWithoutMeta) {
    peer.on("POST", "/v1/chat/completions",
            wire::stream_reply({wire::delta("partial"), wire::error_chunk({{"message", "upstream died"}})}));
    auto outcome = run();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), AppError::provider("upstream died"));
    // The text that came before the error has already been passed on and stays with the sink; the
    // missing meta tells a caller that the answer was not completed.
    EXPECT_EQ(sink.deltas, std::vector<std::string>{"partial"});
    EXPECT_TRUE(sink.metas.empty());
}

TEST_F(OpenAiStream, ABodyCutOffMidStreamIsAStreamReadError) {
    Reply reply = wire::stream_reply({wire::delta("half")});
    // The connection ends before the body does, so the transport reports the failure. That sets it
    // apart from a body that ends properly without its end marker.
    reply.cut = true;
    peer.on("POST", "/v1/chat/completions", reply);
    auto outcome = run();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind(), AppError::Kind::Provider);
    // Only the prefix is compared, as the rest of the text comes from the transport.
    EXPECT_TRUE(outcome.error().text().starts_with("stream read: ")) << outcome.error().text();
    EXPECT_TRUE(sink.metas.empty());
}

TEST_F(OpenAiStream, CancelEndsAStalledStreamPromptly) {
    Reply reply = wire::stream_reply({wire::delta("thinking")});
    // The connection stays open and silent, so nothing but the cancel can end the call this soon.
    reply.stall = true;
    peer.on("POST", "/v1/chat/completions", reply);
    ModelRequest r = llm::testing::request_for(p, sink);
    // The call uses r and the sink by reference. A future from std::async waits in its destructor,
    // so both outlive the call even if an ASSERT below leaves the test early.
    auto running = std::async(std::launch::async, [&] { return llm::send(r); });
    // Cancelling only after the first delta makes sure the call is in the middle of the stream and
    // not still connecting.
    ASSERT_TRUE(sink.wait_for_deltas(1));
    r.cancel.cancel();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "cancel did not end the stalled stream";
    auto outcome = running.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is_cancelled());
    EXPECT_TRUE(sink.metas.empty());
    // The peer must see the connection close; a call that merely returned and left it open would
    // fail here.
    EXPECT_TRUE(peer.wait_for_hangups(1));
}

TEST_F(OpenAiStream, AlreadyCancelledRequestsSendNothing) {
    peer.on("POST", "/v1/chat/completions", wire::stream_reply({wire::delta("x"), wire::done()}));
    ModelRequest r = llm::testing::request_for(p, sink);
    r.cancel.cancel();
    auto outcome = run(r);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is_cancelled());
    // The cancel is looked at before connecting, so the peer has no request on record.
    EXPECT_EQ(peer.request_count(), 0u);
    EXPECT_TRUE(sink.deltas.empty());
}

TEST_F(OpenAiStream, HeadersAndKeysWithLineBreaksAreRefusedUnsent) {
    peer.on("POST", "/v1/chat/completions", wire::stream_reply({wire::done()}));
    // Sent as it stands, the value would end its own line and start a second header. The error
    // names the header so that the setting can be found.
    p.headers = {{"X-Injected", "a\r\nHost: evil"}};
    auto bad_header = run();
    ASSERT_FALSE(bad_header.ok());
    EXPECT_EQ(bad_header.error().kind(), AppError::Kind::Provider);
    EXPECT_TRUE(bad_header.error().text().starts_with("request failed: ")) << bad_header.error().text();
    EXPECT_NE(bad_header.error().text().find("X-Injected"), std::string::npos);
    EXPECT_EQ(bad_header.error().text().find("evil"), std::string::npos) << "the value is never shown";

    p.headers.clear();
    ModelRequest r = llm::testing::request_for(p, sink);
    // One line break at the end, as left by a careless paste, is enough: the key is refused rather
    // than trimmed, and the error names the header without showing the key.
    r.credential = "sk-key\n";
    auto bad_key = run(r);
    ASSERT_FALSE(bad_key.ok());
    EXPECT_NE(bad_key.error().text().find("Authorization"), std::string::npos);
    EXPECT_EQ(bad_key.error().text().find("sk-key"), std::string::npos);
    // Covers both attempts: neither got as far as the peer.
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(OpenAiStream, UnreachableAndUnparsableAddressesFailToSend) {
    // p still holds the address of the stopped peer, so the connection finds nobody listening.
    peer.stop();
    auto closed = run();
    ASSERT_FALSE(closed.ok());
    EXPECT_TRUE(closed.error().text().starts_with("request failed: ")) << closed.error().display();

    // With an empty base the address has no host. The failure carries the same opening words as a
    // refused connection, so callers can treat both alike.
    p.base_url = "";
    auto empty = run();
    ASSERT_FALSE(empty.ok());
    EXPECT_TRUE(empty.error().text().starts_with("request failed: ")) << empty.error().display();
}

}  // namespace
}  // namespace tolvarin::llm::openai
