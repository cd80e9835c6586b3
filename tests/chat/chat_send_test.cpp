// chat_send, chat_cancel and chat_keep_draft through the dispatcher, against loopback model peers.

#include "tests/chat/fixture.hpp"

#include "commands/chat_commands.hpp"
#include "db/records.hpp"
#include "llm/sse.hpp"

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <algorithm>

namespace tolvarin::chat::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Seq = std::vector<std::string>;
namespace wire = peers::openai;
const std::string kOpenAi(wire::kPath);

TEST_F(ChatTest, AnswerIsStreamedStoredAndPriced) {
    use_openai();
    openai_.queue("POST", kOpenAi, openai_answer({"Hel", "lo"}));

    auto call = chat(input("  What is up?  "));
    auto answer = finish(call);
    EXPECT_EQ(answer.kind, shell::Answer::Kind::Json);
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_EQ(call->sequence(), (Seq{"started", "delta:Hello", "meta", "done:Hello"}));

    auto messages = call->messages();
    const auto& started = messages[0];
    const std::string conversation_id = started["conversationId"];
    auto conversation = commands::testing::must(db_->get_conversation(conversation_id));
    EXPECT_EQ(conversation.title, "What is up?");
    EXPECT_EQ(conversation.kind, db::ConversationKind::Ask);
    EXPECT_EQ(conversation.provider_id, "p1");
    auto stored = rows(conversation_id);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].id, started["userMessageId"]);
    EXPECT_EQ(stored[0].content, "What is up?");
    EXPECT_EQ(stored[1].id, started["assistantMessageId"]);
    EXPECT_EQ(stored[1].content, "Hello");
    EXPECT_EQ(messages[3], json::Value({{"type", "meta"}, {"sessionId", nullptr}, {"model", "gpt-test"}}));

    // Usage: 1000 in at $1/Mtok and 500 out at $2/Mtok.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_events WHERE category = 'answers' AND input_tokens = 1000 "
                     "AND output_tokens = 500 AND model = 'gpt-test'"),
              1);
    EXPECT_NEAR(commands::testing::must(db_->spent_since(0)), 0.002, 1e-9);

    auto body = last_openai_body();
    EXPECT_EQ(body["max_tokens"], 4096);
    ASSERT_GE(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"].back(), json::Value({{"role", "user"}, {"content", "What is up?"}}));

    auto timings = timings_->entries();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].name, "answer_start");
    EXPECT_EQ(timings[0].detail, "ask");
    EXPECT_EQ(timings[0].text, "gpt-test");
    EXPECT_EQ(streams_->size(), 0u);
}

// Deltas travel as text; the recorder checks each is the text of its message's tree.
TEST_F(ChatTest, DeltasWithEscapesAndNonAsciiArriveAsTheyWereSent) {
    use_openai();
    const std::vector<std::string> pieces = {"\"quoted\"\n\t", "back\\slash", "caf\xc3\xa9 \xf0\x9f\x99\x82",
                                             std::string("\x01\x1f", 2), "\xe2\x80\xa8"};
    openai_.queue("POST", kOpenAi, openai_answer(pieces));
    auto call = chat(input("escapes"));
    finish(call);
    // Pieces that arrive within one frame may be joined into one message: the text stays whole.
    std::string got, sent;
    for (const auto& m : call->messages())
        if (m.value("type", "") == "delta") got += m.at("text").get<std::string>();
    for (const std::string& text : pieces) sent += text;
    EXPECT_EQ(got, sent);
    for (const std::string& text : pieces)
        EXPECT_EQ(llm::engine::delta_message_text(text), json::compact({{"type", "delta"}, {"text", text}}));
    // Invalid UTF-8 is replaced, as the tree writer replaces it.
    EXPECT_EQ(llm::engine::delta_message_text("\xff"), "{\"type\":\"delta\",\"text\":\"\xef\xbf\xbd\"}");
}

// An answer's pages leave the page cache when it ends; what is stored is still read back whole.
TEST_F(ChatTest, TheCacheIsHandedBackWhenAnAnswerEnds) {
    auto cache_used = [&] {
        return commands::testing::must(database().with_conn([](db::Connection& conn) -> Result<int> {
            int used = 0, highest = 0;
            sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
            return used;
        }));
    };
    use_openai();
    const std::string long_piece(200'000, 'w');
    openai_.queue("POST", kOpenAi, openai_answer({long_piece, "end"}));
    auto call = chat(input("fill the cache"));
    EXPECT_EQ(finish(call).kind, shell::Answer::Kind::Json);
    // after the answer's caller has it, with the answer's index
    EXPECT_TRUE(test_support::eventually([&] { return cache_used() < 64 * 1024; })) << cache_used();
    EXPECT_EQ(commands::testing::must(database().with_conn([](db::Connection& conn) {
                  return conn.query_row("SELECT COUNT(*) FROM messages_fts_waiting", db::first_int64);
              })),
              0);
    const auto messages = rows(call->messages().front().at("conversationId").get<std::string>());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].content, long_piece + "end");
}

TEST_F(ChatTest, FollowUpCarriesHistoryAndImages) {
    patch(json::parse(R"({"ai": {"chatProviderId": "p1", "providers": [{"id": "p1", "name": "Local GPT",
          "kind": "openAiCompatible", "baseUrl": ")" + openai_.url("/v1") + R"(", "model": "gpt-test"}]}})")
              .value());
    openai_.queue("POST", kOpenAi, openai_answer({"First."}));
    auto first = chat(input("One?"));
    finish(first);
    const std::string id = first->messages()[0]["conversationId"];

    openai_.queue("POST", kOpenAi, openai_answer({"Second."}));
    auto second = chat(input("   ", {{"conversationId", id},
                                      {"images", json::Value::array({{{"mime", "image/png"}, {"data", "iVBORw0KGgo="}}})}}));
    EXPECT_EQ(finish(second).kind, shell::Answer::Kind::Json);
    auto body = last_openai_body();
    auto& sent = body["messages"];
    ASSERT_EQ(sent.size(), 4u);  // system, One?, First., the image question
    EXPECT_EQ(sent[1]["content"], "One?");
    EXPECT_EQ(sent[2], json::Value({{"role", "assistant"}, {"content", "First."}}));
    EXPECT_THAT(sent[3].dump(), HasSubstr("data:image/png;base64,iVBORw0KGgo="));
    EXPECT_THAT(sent[3].dump(), HasSubstr("Describe what you see."));

    auto stored = rows(id);
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[2].content, "");  // the image question has no text
    EXPECT_EQ(stored[2].attachments, (std::vector<db::AttachmentMeta>{{"image", "screenshot", "image/png"}}));
    EXPECT_EQ(stored[3].content, "Second.");
}

TEST_F(ChatTest, ProviderErrorRemovesTheEmptyAnswerRow) {
    use_openai();
    openai_.queue("POST", kOpenAi, wire::error_reply(500, "the model fell over"));
    auto call = chat(input("Hello?"));
    auto answer = finish(call);
    ASSERT_EQ(answer.kind, shell::Answer::Kind::Error);
    EXPECT_EQ(answer.value["code"], "provider");
    auto seq = call->sequence();
    ASSERT_EQ(seq.size(), 2u);
    EXPECT_EQ(seq[0], "started");
    EXPECT_EQ(seq[1], "error:" + answer.value["message"].get<std::string>());
    EXPECT_THAT(seq[1], HasSubstr("provider error: "));

    const std::string id = call->messages()[0]["conversationId"];
    auto stored = rows(id);
    ASSERT_EQ(stored.size(), 1u);  // the question stays, the empty answer goes
    EXPECT_EQ(stored[0].role, db::MessageRole::User);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_events"), 0);
}

// Answers that do not end well: each ends in its error, stores no answer row (only a finished
// answer is ever stored) and writes no usage row. The question stays.
TEST_F(ChatTest, BrokenAnswersEndInTheirErrorAndAreNotStoredAsComplete) {
    // The silent peer needs a short idle limit; every other case keeps the real one.
    struct RestoreIdleLimit {
        ~RestoreIdleLimit() { llm::sse::set_stream_idle_limit(llm::sse::kStreamIdleLimit); }
    } restore;
    struct Case {
        std::string name;
        bool anthropic;
        peers::Reply reply;
        std::string error;         // the "error" message, or "" for a good answer
        std::string stored;        // the assistant row's text; "" when there must be none
        int usage_rows;
    };
    auto stalled = wire::stream_reply({peers::Chunk(wire::delta("Hel"))});
    stalled.stall = true;
    auto cut = wire::stream_reply({peers::Chunk(wire::delta("Hel")), peers::Chunk("data: {\"choi")});
    cut.cut = true;
    namespace claude = peers::anthropic;
    auto claude_open = claude::answer("claude-test", {"Hel", "lo"}, 10, 5);
    claude_open.pop_back();  // no message_stop
    const std::string broke(llm::sse::kBrokeOffText), empty(llm::sse::kEmptyAnswerText);
    std::vector<Case> cases = {
        {"whole completion", false, wire::completion_reply("Whole answer", 7, 3), "", "Whole answer", 1},
        {"whole message", true, claude::message_reply("claude-test", "Whole answer", 7, 3), "", "Whole answer", 1},
        {"empty 200", false, peers::Reply::empty(200), empty, "", 0},
        {"empty json 200", false, peers::Reply::text(200, "", "application/json"), empty, "", 0},
        {"204", false, peers::Reply::empty(204), empty, "", 0},
        {"html page", false, peers::Reply::text(200, "<html><body>Gateway</body></html>", "text/html"),
         std::string(llm::sse::kNotAnAnswerText), "", 0},
        {"no end marker", false, wire::stream_reply({peers::Chunk(wire::delta("Hel")), peers::Chunk(wire::delta("lo")),
                                                     peers::Chunk(wire::usage(10, 5))}),
         broke, "", 0},
        {"end marker without text", false, wire::stream_reply({peers::Chunk(wire::usage(10, 5)), peers::Chunk(wire::done())}),
         empty, "", 0},
        {"only white space", false,
         wire::stream_reply({peers::Chunk(wire::delta(" \n")), peers::Chunk(wire::delta("\t\u00a0")),
                             peers::Chunk(wire::usage(10, 5)), peers::Chunk(wire::done())}),
         empty, "", 0},
        {"message of white space", true, claude::message_reply("claude-test", "\n\n ", 7, 3), empty, "", 0},
        {"closed mid-event", false, cut, "stream read", "", 0},
        {"anthropic without message_stop", true, claude::stream_reply(claude_open), broke, "", 0},
        {"endless line", false, wire::endless_line_reply(9, 1024 * 1024), "longer than 8 MiB", "", 0},
        {"silence", false, stalled, std::string(llm::sse::kStoppedAnsweringText), "", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "silence") llm::sse::set_stream_idle_limit(std::chrono::milliseconds(300));
        exec("DELETE FROM usage_events");
        if (c.anthropic) {
            commands::testing::must(keychain::set("provider:a1", "sk-ant-test"));
            use_anthropic();
            anthropic_.queue("POST", std::string(peers::anthropic::kPath), c.reply);
        } else {
            use_openai();
            openai_.queue("POST", kOpenAi, c.reply);
        }
        auto call = chat(input("Question?"));
        auto answer = finish(call);
        auto seq = call->sequence();
        ASSERT_FALSE(seq.empty());
        if (c.error.empty()) {
            EXPECT_EQ(answer.kind, shell::Answer::Kind::Json);
            EXPECT_EQ(seq.back(), "done:" + c.stored);
        } else {
            EXPECT_EQ(answer.kind, shell::Answer::Kind::Error);
            EXPECT_THAT(seq.back(), HasSubstr("error:"));
            EXPECT_THAT(seq.back(), HasSubstr(c.error));
        }
        const std::string id = call->messages()[0]["conversationId"];
        auto stored = rows(id);
        ASSERT_EQ(stored.size(), c.stored.empty() ? 1u : 2u);
        EXPECT_EQ(stored[0].role, db::MessageRole::User);
        if (!c.stored.empty()) {
            EXPECT_EQ(stored[1].content, c.stored);
        }
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_events"), c.usage_rows);
    }
}

// The five ways a stream breaks off, from peers that really do it, in both framings: the text
// that streamed is shown with the failure, then the answer row goes, so reopening the
// conversation shows no answer and a follow-up never sends the broken one as history.
TEST_F(ChatTest, AnAnswerThatBrokeOffIsDeletedInEveryShapeAndFraming) {
    namespace claude = peers::anthropic;
    struct Shape {
        std::string name;
        std::vector<peers::Chunk> openai, anthropic;
        bool cut = false, reset = false;
        std::string error;  // a part of the "error" message
    };
    const std::string broke(llm::sse::kBrokeOffText);
    const std::vector<peers::Chunk> claude_head = {claude::message_start("claude-test", 10), claude::block_start()};
    auto claude_with = [&](std::vector<peers::Chunk> rest) {
        auto all = claude_head;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    const std::vector<Shape> shapes = {
        {"cut in the middle of an event",
         {wire::delta("Half an "), peers::Chunk("data: {\"choices\":[{\"delta\":{\"content\":\"ans")},
         claude_with({claude::text_delta("Half an "), peers::Chunk("event: content_block_delta\ndata: {\"type\":\"con")}),
         true, false, "stream read"},
        {"one delta then close", {wire::delta("Half an ans")}, claude_with({claude::text_delta("Half an ans")}), false,
         false, broke},
        {"deltas with no end marker", {wire::delta("Half "), wire::delta("an "), wire::delta("ans")},
         claude_with({claude::text_delta("Half "), claude::text_delta("an "), claude::text_delta("ans")}), false, false,
         broke},
        {"stop reason without the end", {wire::delta("Half an ans"), wire::finish("stop"), wire::usage(10, 3)},
         claude_with({claude::text_delta("Half an ans"), claude::block_stop(), claude::message_delta(3)}), false, false,
         broke},
        {"connection reset", {wire::delta("Half an ans")}, claude_with({claude::text_delta("Half an ans")}), false, true,
         "stream read"},
    };
    commands::testing::must(keychain::set("provider:a1", "sk-ant-test"));
    for (bool anthropic : {false, true}) {
        for (const auto& shape : shapes) {
            SCOPED_TRACE(shape.name + (anthropic ? " (anthropic)" : " (openai-compatible)"));
            exec("DELETE FROM usage_events");
            peers::Reply reply = peers::Reply::chunked_body(200, anthropic ? shape.anthropic : shape.openai);
            reply.cut = shape.cut;
            reply.reset = shape.reset;
            if (anthropic) {
                use_anthropic();
                anthropic_.queue("POST", std::string(claude::kPath), reply);
            } else {
                use_openai();
                openai_.queue("POST", kOpenAi, reply);
            }
            auto call = chat(input("Question?"));
            auto answer = finish(call);
            ASSERT_EQ(answer.kind, shell::Answer::Kind::Error);
            const auto seq = call->sequence();
            EXPECT_THAT(seq.back(), HasSubstr("error:"));
            EXPECT_THAT(seq.back(), HasSubstr(shape.error));
            EXPECT_EQ(std::count(seq.begin(), seq.end(), "meta"), 0);

            const std::string id = call->messages()[0]["conversationId"];
            auto stored = rows(id);
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0].role, db::MessageRole::User);
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE content LIKE '%Half%'"), 0);
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_events"), 0);

            // A follow-up sends the question as history, never the broken answer.
            if (anthropic) {
                anthropic_.queue("POST", std::string(claude::kPath),
                                 claude::stream_reply(claude::answer("claude-test", {"Whole."}, 1, 1)));
            } else {
                openai_.queue("POST", kOpenAi, openai_answer({"Whole."}));
            }
            auto next = chat(input("Again?", {{"conversationId", id}}));
            EXPECT_EQ(finish(next).kind, shell::Answer::Kind::Json);
            const std::string sent = anthropic ? anthropic_.requests().back().body : last_openai_body().dump();
            EXPECT_THAT(sent, HasSubstr("Question?"));
            EXPECT_THAT(sent, Not(HasSubstr("Half")));
            stored = rows(id);
            ASSERT_EQ(stored.size(), 3u);
            EXPECT_EQ(stored[2].content, "Whole.");
        }
    }
}

TEST_F(ChatTest, CancelMidStreamSaysStoppedAndForgetsTheRequest) {
    use_openai();
    auto never = std::make_shared<peers::Gate>();
    openai_.queue("POST", kOpenAi,
                  wire::stream_reply({peers::Chunk(wire::delta("Hel")), peers::Chunk(wire::delta("lo"), never)}));
    auto call = chat(input("Tell me a story"));
    ASSERT_TRUE(call->wait_for("delta"));

    EXPECT_EQ(ok("chat_cancel", {{"requestId", "r1"}}), true);
    auto answer = finish(call);
    ASSERT_EQ(answer.kind, shell::Answer::Kind::Error);
    EXPECT_EQ(answer.value, json::Value({{"code", "cancelled"}, {"message", "cancelled"}}));
    EXPECT_EQ(call->sequence(), (Seq{"started", "delta:Hel", "error:Stopped."}));

    const std::string id = call->messages()[0]["conversationId"];
    EXPECT_EQ(rows(id).size(), 1u);
    EXPECT_EQ(ok("chat_cancel", {{"requestId", "r1"}}), false);
    EXPECT_EQ(ok("chat_cancel", {{"requestId", "never-used"}}), false);
    never->open();
}

TEST_F(ChatTest, RefusalsEndWithOneErrorAndStoreNothing) {
    struct Case {
        std::string name;
        std::function<void(ChatTest&)> setup;
        json::Value in;
        std::string code, message;
    };
    const std::vector<Case> cases = {
        {"empty text even with attached file text", [](ChatTest& t) { t.use_openai(); },
         input(" \n\t ", {{"context", "notes.txt\nsome text"}}), "invalid", "invalid input: nothing to send"},
        {"no provider configured", [](ChatTest&) {}, input("Hi"), "invalid",
         "invalid input: No AI provider connected yet. Add one in Dashboard, Providers."},
        {"unknown provider id", [](ChatTest& t) { t.use_openai(); }, input("Hi", {{"providerId", "nope"}}),
         "not_found", "not found: provider nope"},
        {"image for a text-only model", [](ChatTest& t) { t.use_openai(R"(, "supportsImages": false)"); },
         input("What is this?", {{"images", json::Value::array({{{"mime", "image/png"}, {"data", "AA=="}}})}}),
         "invalid", "invalid input: Local GPT cannot read images. Pick a vision model or drop the screenshot."},
        {"anthropic without a key", [](ChatTest& t) { t.use_anthropic(); }, input("Hi"), "invalid",
         "invalid input: Claude has no API key saved."},
        {"budget used up exactly",
         [](ChatTest& t) {
             t.use_openai();
             t.patch({{"costs", {{"monthlyBudgetUsd", 1.5}}}});
             db::UsageEvent spent;
             spent.provider = "openAiCompatible";
             spent.cost_usd = 1.5;
             spent.cost_basis = db::CostBasis::Provider;
             commands::testing::must(t.database().insert_usage_event(spent));
         },
         input("Hi"), "invalid",
         "invalid input: This month's budget of $1.50 is used up ($1.50 spent). Raise it on the Usage page to "
         "continue."},
        {"unknown conversation", [](ChatTest& t) { t.use_openai(); }, input("Hi", {{"conversationId", "gone"}}),
         "not_found", "not found: conversation gone"},
        {"question over its limit", [](ChatTest& t) { t.use_openai(); }, input(std::string(1024 * 1024 + 1, 'q')),
         "message", "The question is too long to send (over 1 MB)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        patch({{"ai", {{"providers", json::Value::array()}, {"chatProviderId", nullptr}}},
               {"costs", {{"monthlyBudgetUsd", nullptr}}}});
        c.setup(*this);
        auto call = chat(c.in);
        auto answer = finish(call);
        ASSERT_EQ(answer.kind, shell::Answer::Kind::Error);
        EXPECT_EQ(answer.value, json::Value({{"code", c.code}, {"message", c.message}}));
        EXPECT_EQ(call->sequence(), Seq{"error:" + c.message});
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations"), 0);
        EXPECT_EQ(streams_->size(), 0u);
    }
    EXPECT_EQ(openai_.request_count(), 0u);
    EXPECT_EQ(anthropic_.request_count(), 0u);
}

TEST_F(ChatTest, BudgetLeftOrDisabledLetsTheAnswerThrough) {
    use_openai();
    db::UsageEvent spent;
    spent.provider = "openAiCompatible";
    spent.cost_usd = 5.0;
    spent.cost_basis = db::CostBasis::Provider;
    commands::testing::must(db_->insert_usage_event(spent));
    for (double budget : {0.0, -1.0, 5.01}) {
        patch({{"costs", {{"monthlyBudgetUsd", budget}}}});
        openai_.queue("POST", kOpenAi, openai_answer({"ok"}));
        auto call = chat(input("Hi"));
        EXPECT_EQ(finish(call).kind, shell::Answer::Kind::Json) << budget;
    }
}

TEST_F(ChatTest, AnthropicAnswerWithKey) {
    use_anthropic();
    commands::testing::must(keychain::set("provider:a1", "sk-ant-test"));
    anthropic_.queue("POST", std::string(peers::anthropic::kPath),
                     peers::anthropic::stream_reply(peers::anthropic::answer("claude-test-1", {"Bon", "jour"}, 10, 20)));
    auto call = chat(input("Salut"));
    EXPECT_EQ(finish(call).kind, shell::Answer::Kind::Json);
    EXPECT_EQ(call->sequence(), (Seq{"started", "delta:Bonjour", "meta", "done:Bonjour"}));
    EXPECT_EQ(call->messages()[3]["model"], "claude-test-1");
    auto requests = anthropic_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant-test");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_events WHERE model = 'claude-test-1' AND output_tokens = 20"), 1);
}

// History as each provider takes it: an answer still streaming (its row is empty until it ends)
// and a question that was only an image send no empty turn; Anthropic gets alternating turns
// that start with the user's, same-role neighbours joined.
TEST_F(ChatTest, HistoryLeavesOutEmptyTurnsAndStaysValidForEachProvider) {
    auto text = [](const char* t) { return json::Value({{"type", "text"}, {"text", t}}); };
    struct Case {
        const char* name;
        std::function<void(ChatTest&)> use;
        std::function<json::Value(ChatTest&)> sent;  // the request's messages
        json::Value expected;
    } cases[] = {
        {"openAiCompatible", [](ChatTest& t) { t.use_openai(); },
         [](ChatTest& t) {
             auto messages = t.last_openai_body()["messages"];
             messages.erase(0);  // the system text
             return messages;
         },
         json::Value::array({{{"role", "assistant"}, {"content", "Orphan answer."}},
                             {{"role", "user"}, {"content", "One?"}},
                             {{"role", "assistant"}, {"content", "First."}},
                             {{"role", "assistant"}, {"content", "A cat."}},
                             {{"role", "user"}, {"content", "Two?"}},
                             {{"role", "user"}, {"content", "Three?"}}})},
        {"anthropic",
         [](ChatTest& t) {
             t.use_anthropic();
             commands::testing::must(keychain::set("provider:a1", "sk-ant-test"));
         },
         [](ChatTest& t) {
             auto requests = t.anthropic_.requests();
             return requests.empty() ? json::Value() : requests.back().json_body()["messages"];
         },
         json::Value::array({{{"role", "user"}, {"content", json::Value::array({text("One?")})}},
                             {{"role", "assistant"}, {"content", json::Value::array({text("First."), text("A cat.")})}},
                             {{"role", "user"}, {"content", json::Value::array({text("Two?"), text("Three?")})}}})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.use(*this);
        auto conversation =
            commands::testing::must(db_->create_conversation(db::ConversationKind::Ask, "Chat", {}, {}));
        // An answer left from before its question (the question's row is gone), then turns.
        const std::pair<db::MessageRole, const char*> stored[] = {
            {db::MessageRole::Assistant, "Orphan answer."}, {db::MessageRole::User, "One?"},
            {db::MessageRole::Assistant, "First."},         {db::MessageRole::User, ""},
            {db::MessageRole::Assistant, "A cat."},         {db::MessageRole::User, "Two?"},
            {db::MessageRole::Assistant, ""},               {db::MessageRole::Assistant, " \n\t"},
        };
        for (auto [role, content] : stored)
            commands::testing::must(db_->insert_message(conversation.id, role, content, {}));
        openai_.queue("POST", kOpenAi, openai_answer({"ok"}));
        anthropic_.queue("POST", std::string(peers::anthropic::kPath),
                         peers::anthropic::stream_reply(peers::anthropic::answer("claude-test", {"ok"}, 1, 1)));

        auto call = chat(input("Three?", {{"conversationId", conversation.id}}));
        auto answer = finish(call);
        ASSERT_EQ(answer.kind, shell::Answer::Kind::Json) << json::compact(answer.value);
        auto messages = c.sent(*this);
        EXPECT_EQ(messages, c.expected) << messages.dump();
    }
}

TEST_F(ChatTest, DraftUsesTheConversationButStoresNothing) {
    use_openai();
    auto conversation = listen_conversation({"We ship on Friday.", "Can you confirm the date?"});
    commands::testing::must(db_->insert_message(conversation.id, db::MessageRole::User, "Earlier question", {}));
    commands::testing::must(db_->insert_message(conversation.id, db::MessageRole::Assistant, "Earlier answer", {}));
    openai_.queue("POST", kOpenAi, openai_answer({"Friday works."}));

    auto call = chat(input("Suggest a reply", {{"conversationId", conversation.id}, {"draft", true}}));
    EXPECT_EQ(finish(call).kind, shell::Answer::Kind::Json);
    EXPECT_EQ(call->sequence(), (Seq{"started", "delta:Friday works.", "meta", "done:Friday works."}));
    EXPECT_EQ(call->messages()[0], json::Value({{"type", "started"}, {"conversationId", conversation.id},
                                                {"userMessageId", ""}, {"assistantMessageId", ""}}));
    EXPECT_EQ(rows(conversation.id).size(), 2u);
    EXPECT_TRUE(timings_->entries().empty());

    auto body = last_openai_body();
    const std::string system = body["messages"][0]["content"];
    EXPECT_THAT(system, HasSubstr("Live transcript of the current conversation"));
    EXPECT_THAT(system, HasSubstr("Them: Can you confirm the date?"));
    EXPECT_EQ(body["messages"][1]["content"], "Earlier question");

    // A draft without a conversation creates none.
    openai_.queue("POST", kOpenAi, openai_answer({"x"}));
    auto loose = chat(input("Draft", {{"draft", true}}));
    EXPECT_EQ(finish(loose).kind, shell::Answer::Kind::Json);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations"), 1);
}

TEST_F(ChatTest, EphemeralIgnoresTheConversationAndStillRecordsUsage) {
    use_openai();
    auto conversation = listen_conversation({"Secret meeting line."});
    openai_.queue("POST", kOpenAi, openai_answer({"pong"}));
    auto call = chat(input("Reply with exactly one word: pong", {{"ephemeral", true},
                                                                  {"kind", "listen"},
                                                                  {"conversationId", conversation.id},
                                                                  {"providerId", "p1"}}));
    EXPECT_EQ(finish(call).kind, shell::Answer::Kind::Json);
    EXPECT_EQ(call->messages()[0], json::Value({{"type", "started"}, {"conversationId", ""}, {"userMessageId", ""},
                                                {"assistantMessageId", ""}}));
    EXPECT_EQ(call->sequence().back(), "done:pong");
    EXPECT_THAT(last_openai_body().dump(), Not(HasSubstr("Secret meeting line.")));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_events"), 1);
    EXPECT_TRUE(timings_->entries().empty());
}

TEST_F(ChatTest, ListenKindCreatesAListeningConversation) {
    use_openai();
    openai_.queue("POST", kOpenAi, openai_answer({"ok"}));
    auto call = chat(input("What did they say?", {{"kind", "listen"}}));
    EXPECT_EQ(finish(call).kind, shell::Answer::Kind::Json);
    auto conversation = commands::testing::must(db_->get_conversation(call->messages()[0]["conversationId"].get<std::string>()));
    EXPECT_EQ(conversation.kind, db::ConversationKind::Listen);
    auto timings = timings_->entries();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].detail, "listen");
}

TEST_F(ChatTest, ListeningTranscriptIsCutToItsTailAndFindsDocuments) {
    use_openai();
    // About 3 hours of Cyrillic lines: far more than the 32,000-byte tail.
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i) lines.push_back("строка номер " + std::to_string(i) + " про обычные вещи");
    lines.push_back("а теперь про кафку и её консьюмеры");
    auto conversation = listen_conversation(lines);
    for (int i = 0; i < 10; ++i)
        commands::testing::must(db_->insert_message(conversation.id, i % 2 ? db::MessageRole::Assistant : db::MessageRole::User,
                                                    "row " + std::to_string(i), {}));
    add_document("d1", "kafka.md", "Kafka keeps messages in topics.");
    add_document("d2", "replies.md", "Answer templates for email.");
    screen_->store("Slide: Q3 roadmap");
    openai_.queue("POST", kOpenAi, openai_answer({"ok"}));

    auto call = chat(input("answer that", {{"conversationId", conversation.id}}));
    EXPECT_EQ(finish(call).kind, shell::Answer::Kind::Json);
    auto seq = call->sequence();
    ASSERT_GE(seq.size(), 2u);
    EXPECT_EQ(seq[1], "sources");
    auto items = call->messages()[1]["items"];
    ASSERT_EQ(items.size(), 1u);  // the query is the transcript's end, not the question
    EXPECT_EQ(items[0], json::Value({{"docId", "d1"}, {"name", "kafka.md"}, {"page", 2},
                                     {"snippet", "Kafka keeps messages in topics."}}));

    auto body = last_openai_body();
    const std::string system = body["messages"][0]["content"];
    const std::string header = "Live transcript of the current conversation (You = the user, Them = other participants):\n"
                               "[earlier part of the conversation omitted]\n";
    auto at = system.find(header);
    ASSERT_NE(at, std::string::npos);
    const std::string full = commands::testing::must(db_->transcript_text(conversation.id));
    auto tail_start = at + header.size();
    auto tail_end = system.find("\n\nText on the user's screen right now", tail_start);
    ASSERT_NE(tail_end, std::string::npos);
    const std::string tail = system.substr(tail_start, tail_end - tail_start);
    EXPECT_LE(tail.size(), 32'000u);
    EXPECT_GT(tail.size(), 31'800u);
    EXPECT_TRUE(full.ends_with(tail));
    EXPECT_EQ(full[full.size() - tail.size() - 1], '\n');  // starts on a whole line
    EXPECT_THAT(system, HasSubstr("Slide: Q3 roadmap"));
    EXPECT_THAT(system, HasSubstr("[1] kafka.md, page 2:\nKafka keeps messages in topics."));
    // Six history rows while listening, then the question.
    ASSERT_EQ(body["messages"].size(), 8u);
    EXPECT_EQ(body["messages"][1]["content"], "row 4");
    EXPECT_EQ(body["messages"][7]["content"], "answer that");
}

TEST_F(ChatTest, QuestionFindsDocumentsAndListsSources) {
    use_openai();
    add_document("d1", "kafka.md", "  Kafka consumers commit offsets.");
    openai_.queue("POST", kOpenAi, openai_answer({"ok"}));
    auto call = chat(input("How does the Kafka consumer work?"));
    EXPECT_EQ(finish(call).kind, shell::Answer::Kind::Json);
    EXPECT_EQ(call->sequence(), (Seq{"started", "sources", "delta:ok", "meta", "done:ok"}));
    EXPECT_EQ(call->messages()[1]["items"][0]["snippet"], "  Kafka consumers commit offsets.");
    EXPECT_THAT(last_openai_body()["messages"][0]["content"].get<std::string>(),
                HasSubstr("Excerpts from the user's documents."));

    // A question that matches nothing sends no "sources".
    openai_.queue("POST", kOpenAi, openai_answer({"ok"}));
    auto other = chat(input("Weather tomorrow?"));
    finish(other);
    EXPECT_EQ(other->sequence(), (Seq{"started", "delta:ok", "meta", "done:ok"}));
}

TEST_F(ChatTest, BrokenLibraryDoesNotStopTheAnswer) {
    use_openai();
    exec("DROP TABLE kb_fts;");
    openai_.queue("POST", kOpenAi, openai_answer({"ok"}));
    auto call = chat(input("How does the Kafka consumer work?"));
    EXPECT_EQ(finish(call).kind, shell::Answer::Kind::Json);
    EXPECT_EQ(call->sequence(), (Seq{"started", "delta:ok", "meta", "done:ok"}));
}

TEST_F(ChatTest, TwoAnswersStreamWhileSyncCommandsAnswer) {
    use_openai();
    auto go_a = std::make_shared<peers::Gate>();
    auto go_b = std::make_shared<peers::Gate>();
    auto gated = [](std::string text, std::shared_ptr<peers::Gate> gate) {
        return wire::stream_reply({peers::Chunk(wire::delta(text)), peers::Chunk(wire::usage(1, 1), gate),
                                   peers::Chunk(wire::done())});
    };
    openai_.queue("POST", kOpenAi, gated("A", go_a));
    auto a = chat(input("first", {{"requestId", "ra"}}));
    ASSERT_TRUE(a->wait_for("delta"));
    openai_.queue("POST", kOpenAi, gated("B", go_b));
    auto b = chat(input("second", {{"requestId", "rb"}}));
    ASSERT_TRUE(b->wait_for("delta"));

    auto listed = ok("conversations_list", json::Value::object());
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_FALSE(a->answered());
    EXPECT_FALSE(b->answered());
    EXPECT_EQ(streams_->size(), 2u);

    go_b->open();
    EXPECT_EQ(finish(b).kind, shell::Answer::Kind::Json);
    EXPECT_FALSE(a->answered());
    go_a->open();
    EXPECT_EQ(finish(a).kind, shell::Answer::Kind::Json);
    EXPECT_EQ(a->sequence().back(), "done:A");
    EXPECT_EQ(b->sequence().back(), "done:B");
}

TEST_F(ChatTest, ReusedRequestIdKeepsTheNewerCallCancellable) {
    use_openai();
    auto go_first = std::make_shared<peers::Gate>();
    auto never = std::make_shared<peers::Gate>();
    openai_.queue("POST", kOpenAi,
                  wire::stream_reply({peers::Chunk(wire::delta("1")), peers::Chunk(wire::done(), go_first)}));
    auto first = chat(input("one"));
    ASSERT_TRUE(first->wait_for("delta"));
    openai_.queue("POST", kOpenAi,
                  wire::stream_reply({peers::Chunk(wire::delta("2")), peers::Chunk(wire::done(), never)}));
    auto second = chat(input("two"));
    ASSERT_TRUE(second->wait_for("delta"));

    go_first->open();  // the first call ends while the second still runs under the same id
    EXPECT_EQ(finish(first).kind, shell::Answer::Kind::Json);
    const bool found = ok("chat_cancel", {{"requestId", "r1"}}) == true;
    EXPECT_TRUE(found) << "the first call's end removed the second call's entry";
    if (!found) never->open();  // let the uncancelled answer end instead of hanging the test
    EXPECT_EQ(finish(second).value["code"], "cancelled");
    EXPECT_EQ(second->sequence().back(), "error:Stopped.");
    never->open();
}

TEST_F(ChatTest, DecodeFailuresAreRefusedWithoutMessages) {
    struct Case {
        json::Value args;
        std::string refusal;
    };
    const std::string ch = std::string(shell::kChannelPrefix) + "7";
    const std::vector<Case> cases = {
        {{{"input", {{"text", "hi"}}}, {"onEvent", ch}},
         "invalid args `input` for command `chat_send`: missing field `requestId`"},
        {{{"input", {{"requestId", "r"}}}, {"onEvent", ch}},
         "invalid args `input` for command `chat_send`: missing field `text`"},
        {{{"input", {{"requestId", "r"}, {"text", 5}}}, {"onEvent", ch}},
         "invalid args `input` for command `chat_send`: invalid type: integer `5`, expected a string"},
        {{{"input", {{"requestId", "r"}, {"text", "x"}, {"images", {{{"data", "AA=="}}}}}}, {"onEvent", ch}},
         "invalid args `input` for command `chat_send`: missing field `mime`"},
        {{{"input", {{"requestId", "r"}, {"text", "x"}, {"draft", "yes"}}}, {"onEvent", ch}},
         "invalid args `input` for command `chat_send`: invalid type: string \"yes\", expected a boolean"},
        {{{"input", {{"requestId", "r"}, {"text", "x"}, {"kind", "chat"}}}, {"onEvent", ch}},
         "invalid args `input` for command `chat_send`: unknown variant `chat`, expected `ask` or `listen`"},
        {{{"input", {{"requestId", "r"}, {"text", "x"}}}},
         "invalid args `onEvent` for command `chat_send`: command chat_send missing required key onEvent"},
    };
    for (const auto& c : cases) {
        shell::Request request;
        request.command = "chat_send";
        request.args = c.args;
        request.window = "overlay";
        auto record = std::make_shared<CallRecord>();
        app_->dispatch(shell::make_invoke(std::move(request), record), true);
        auto answer = record->wait_answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value, json::Value(c.refusal)) << c.args.dump();
        EXPECT_TRUE(record->messages().empty());
    }
}

TEST_F(ChatTest, KeptDraftIsStoredAsTwoRows) {
    auto conversation = commands::testing::must(db_->create_conversation(db::ConversationKind::Listen, "M", {}, {}));
    EXPECT_TRUE(ok("chat_keep_draft", {{"conversationId", conversation.id}, {"text", " Q "}, {"answer", ""}}).is_null());
    auto stored = rows(conversation.id);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].role, db::MessageRole::User);
    EXPECT_EQ(stored[0].content, " Q ");
    EXPECT_EQ(stored[1].role, db::MessageRole::Assistant);
    EXPECT_EQ(stored[1].content, "");

}

// A draft kept into a conversation that is gone (never there, or deleted while its answer was
// shown) says so in a sentence, and stores nothing.
TEST_F(ChatTest, AKeptDraftWhoseConversationIsGoneSaysSo) {
    auto kept = commands::testing::must(db_->create_conversation(db::ConversationKind::Listen, "Kept", {}, {}));
    commands::testing::must(db_->insert_message(kept.id, db::MessageRole::User, "earlier", {}));
    auto deleted = commands::testing::must(db_->create_conversation(db::ConversationKind::Listen, "M", {}, {}));
    commands::testing::must(db_->delete_conversation(deleted.id));
    for (const std::string id : {std::string("missing"), deleted.id}) {
        SCOPED_TRACE(id);
        auto failed = error("chat_keep_draft", {{"conversationId", id}, {"text", "Q"}, {"answer", "A"}});
        EXPECT_EQ(failed, json::Value({{"code", "message"}, {"message", commands::kDraftConversationGoneText}}));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
    }
}

TEST_F(ChatTest, AKeptDraftOverTheBoundsOfAnAnswerIsRefusedWhole) {
    auto conversation = commands::testing::must(db_->create_conversation(db::ConversationKind::Listen, "M", {}, {}));
    const struct {
        const char* name;
        std::string text, answer;
        const char* refusal;
    } cases[] = {
        {"question over 1 MB", std::string(1024 * 1024 + 1, 'q'), "A", "The question is too long to send (over 1 MB)."},
        {"answer over 4 MB", "Q", std::string(4 * 1024 * 1024 + 1, 'a'), "The answer is too long to store (over 4 MB)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = error("chat_keep_draft", {{"conversationId", conversation.id}, {"text", c.text}, {"answer", c.answer}});
        EXPECT_EQ(failed, json::Value({{"code", "message"}, {"message", c.refusal}}));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
    }
    // At the bounds both are kept.
    EXPECT_TRUE(ok("chat_keep_draft", {{"conversationId", conversation.id},
                                       {"text", std::string(1024 * 1024, 'q')},
                                       {"answer", std::string(4 * 1024 * 1024, 'a')}})
                    .is_null());
    EXPECT_EQ(rows(conversation.id).size(), 2u);
}

}  // namespace
}  // namespace tolvarin::chat::testing
