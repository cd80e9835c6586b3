/*
 * Lets a test make a chat_send call and examine everything that comes back. SetUp places the
 * fixture's own stream, timing and screen text objects in the application's services, so the test
 * and the command share them. A test first chooses a provider with use_openai or use_anthropic and
 * queues replies on that peer, then calls chat, which hands the dispatcher a CallRecord as the
 * call's sink. finish blocks until the answer is in; the record then shows the channel messages,
 * and rows shows what the database holds. The other helpers insert transcript lines and documents
 * directly with SQL.
 */
#pragma once
// An application with the chat commands wired as at start-up, over a real database file, real
// settings, the in-memory keyring and loopback model peers; calls go through the dispatcher and
// their channel messages are recorded in order.

#include "chat/active_streams.hpp"
#include "chat/chat_send.hpp"
#include "chat/screen_text.hpp"
#include "keychain/keychain.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/peers/anthropic_peer.hpp"
#include "tests/peers/http_peer.hpp"
#include "tests/peers/openai_peer.hpp"
#include "tests/support/recording_timings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tolvarin::chat::testing {

// One call: its channel messages in order, and its answer.
class CallRecord : public shell::CallSink {
public:
    void channel_message(std::uint64_t, std::uint64_t, json::Value message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        cv_.notify_all();
    }
    // A message written as text must be the text its tree would have given.
    void channel_text(std::uint64_t id, std::uint64_t index, std::string message) override {
        // Takes no lock here, because channel_message takes the same non-recursive mutex. Text
        // that does not parse fails the test and is not recorded, as ASSERT_TRUE returns from the
        // function; text that parses but differs from the compact form fails the test and is still
        // recorded.
        auto value = json::parse(message);
        ASSERT_TRUE(value.ok()) << message;
        EXPECT_EQ(message, json::compact(*value));
        channel_message(id, index, std::move(value).value());
    }
    void answer(shell::Answer answer, std::map<std::uint64_t, std::uint64_t>) override {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        cv_.notify_all();
    }
    // Gives an empty optional if the deadline passes first. The answer is kept, so a later call
    // returns it at once.
    std::optional<shell::Answer> wait_answer(std::chrono::seconds deadline = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, deadline, [&] { return answer_.has_value(); });
        return answer_;
    }
    // Waits until a message of that type arrived.
    bool wait_for(const std::string& type, std::chrono::seconds deadline = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        // Searches the whole list on each wake-up, so a message that came before the call counts
        // too. The result is false only when the deadline passes without one.
        return cv_.wait_for(lock, deadline, [&] {
            for (const auto& m : messages_)
                if (m.value("type", "") == type) return true;
            return false;
        });
    }
    // Returns a copy, so callers can go through it without the lock while more messages arrive.
    std::vector<json::Value> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The message types in order, each with its text where it has one: "delta:Hello", "error:Stopped.".
    // Deltas that follow one another show as one: pieces that arrive within a frame reach the page
    // joined, so only their text is the contract.
    std::vector<std::string> sequence() {
        std::vector<std::string> out;
        for (const auto& m : messages()) {
            std::string type = m.value("type", "?");
            // The first delta takes the normal path below and becomes "delta:Hel"; a following
            // "lo" is appended to make "delta:Hello". Any other message in between ends the run,
            // and the next delta starts a new entry.
            if (type == "delta" && !out.empty() && out.back().starts_with("delta:")) {
                out.back() += m["text"].get<std::string>();
                continue;
            }
            if (m.contains("text")) type += ":" + m["text"].get<std::string>();
            if (m.contains("message")) type += ":" + m["message"].get<std::string>();
            out.push_back(type);
        }
        return out;
    }
    // Does not wait, so a test can check that a call is still running.
    bool answered() {
        std::lock_guard lock(mutex_);
        return answer_.has_value();
    }

private:
    std::mutex mutex_;
    // Shared by those waiting for the answer and those waiting for a message, so every change must
    // use notify_all: waking a single waiter could pick one whose condition is still false.
    std::condition_variable cv_;
    std::vector<json::Value> messages_;
    std::optional<shell::Answer> answer_;
};

using Timings = test_support::RecordingTimings;

class ChatTest : public commands::testing::CommandsTest {
public:  // the case tables drive the fixture too
    // The base set-up runs first because the assignments go into app_. A derived test that needs
    // another service, such as a real timing buffer, can call the base set-up itself and assign
    // its own.
    void SetUp() override {
        CommandsTest::SetUp();
        app_->services().streams = streams_;
        app_->services().timings = timings_;
        app_->services().screen_text = screen_;
    }

    // An OpenAI-compatible provider on the loopback peer, chosen for chat.
    void use_openai(const std::string& extra = "") {
        // `extra` is pasted as raw JSON inside the provider object, right after the last price, so
        // it must be empty or begin with a comma.
        patch(json::parse(R"({"ai": {"chatProviderId": "p1", "providers": [{"id": "p1", "name": "Local GPT",
              "kind": "openAiCompatible", "baseUrl": ")" + openai_.url("/v1") + R"(", "model": "gpt-test",
              "priceInputPerMtok": 1.0, "priceOutputPerMtok": 2.0)" + extra + "}]}}").value());
    }
    void use_anthropic() {
        // Unlike the OpenAI provider, this one has no "/v1" in its base address and sets no
        // prices.
        patch(json::parse(R"({"ai": {"chatProviderId": "a1", "providers": [{"id": "a1", "name": "Claude",
              "kind": "anthropic", "baseUrl": ")" + anthropic_.url() + R"(", "model": "claude-test"}]}})").value());
    }
    void patch(json::Value value) { commands::testing::must(store_->patch(std::move(value))); }
    db::Db& database() { return *db_; }

    static json::Value input(std::string text, json::Value extra = json::Value::object()) {
        json::Value in = {{"requestId", "r1"}, {"text", std::move(text)}};
        // Keys in `extra` replace the defaults, so {"requestId": "r2"} gives a second call its own
        // id.
        for (auto it = extra.begin(); it != extra.end(); ++it) in[it.key()] = it.value();
        return in;
    }

    // chat_send through the dispatcher with a channel, as the overlay makes it.
    std::shared_ptr<CallRecord> chat(json::Value in) {
        shell::Request request;
        request.command = "chat_send";
        request.args = {{"input", std::move(in)}, {"onEvent", std::string(shell::kChannelPrefix) + "7"}};
        request.window = "overlay";
        // Each call has its own record, so messages of parallel calls stay apart although the
        // channel number is the same. The record is returned without waiting for the answer; that
        // is left to finish.
        auto record = std::make_shared<CallRecord>();
        app_->dispatch(shell::make_invoke(std::move(request), record), true);
        return record;
    }

    shell::Answer finish(const std::shared_ptr<CallRecord>& record) {
        auto answer = record->wait_answer();
        if (!answer) {
            // ADD_FAILURE is used because the ASSERT macros cannot return a value; the error
            // answer lets the caller go on without reading an empty optional.
            ADD_FAILURE() << "chat_send did not settle";
            return shell::Answer{shell::Answer::Kind::Error, "no answer", {}};
        }
        return *answer;
    }

    // The OpenAI reply of a whole answer.
    static peers::Reply openai_answer(const std::vector<std::string>& pieces) {
        std::vector<peers::Chunk> chunks;
        for (const auto& p : pieces) chunks.emplace_back(peers::openai::delta(p));
        // The usage chunk is sent even for an empty list of pieces, and its figures are fixed, so
        // tests can expect the same usage whatever the text.
        chunks.emplace_back(peers::openai::usage(1000, 500));
        chunks.emplace_back(peers::openai::done());
        return peers::openai::stream_reply(std::move(chunks));
    }

    json::Value last_openai_body() {
        auto requests = openai_.requests_to("POST", peers::openai::kPath);
        if (requests.empty()) {
            ADD_FAILURE() << "no request reached the peer";
            return json::Value::object();
        }
        return requests.back().json_body();
    }

    db::Conversation listen_conversation(const std::vector<std::string>& lines) {
        auto conversation =
            commands::testing::must(db_->create_conversation(db::ConversationKind::Listen, "Meeting", {}, {}));
        std::int64_t offset = 0;
        // The offset grows before each call, giving 1000, 2000 and so on; 0 stays free for a line
        // that must sort first.
        for (const auto& text : lines) add_line(conversation.id, text, offset += 1000);
        return conversation;
    }
    void add_line(const std::string& conversation_id, const std::string& text, std::int64_t offset_ms) {
        commands::testing::must(db_->with_conn([&](db::Connection& conn) -> Status {
            TRY(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
                             "VALUES (?1, ?2, 'system', ?3, ?4, 0)",
                             new_id(), conversation_id, text, offset_ms));
            return {};
        }));
    }
    void add_document(const std::string& id, const std::string& name, const std::string& text) {
        commands::testing::must(db_->with_conn([&](db::Connection& conn) -> Status {
            // Size and counts are fixed and do not follow the text. The whole text becomes one
            // chunk, on page 2.
            TRY(conn.execute("INSERT INTO kb_documents (id, name, kind, size, pages, chunk_count, char_count, "
                             "created_at) VALUES (?1, ?2, 'txt', 1, NULL, 1, 1, 0)",
                             id, name));
            TRY(conn.execute("INSERT INTO kb_chunks (doc_id, ord, page, text) VALUES (?1, 0, 2, ?2)", id, text));
            return {};
        }));
    }
    std::string new_id() { return "id-" + std::to_string(++ids_); }

    std::vector<db::ChatMessage> rows(const std::string& conversation_id) {
        return commands::testing::must(db_->messages(conversation_id));
    }

    int ids_ = 0;
    peers::HttpPeer openai_;
    peers::HttpPeer anthropic_;
    std::shared_ptr<llm::ActiveStreams> streams_ = std::make_shared<llm::ActiveStreams>();
    std::shared_ptr<Timings> timings_ = std::make_shared<Timings>();
    // Built on the base class's clock_, which exists before this member, so a test decides the age
    // of the screen text by that clock.
    std::shared_ptr<llm::engine::ScreenContext> screen_ = std::make_shared<llm::engine::ScreenContext>(clock_);
};

}  // namespace tolvarin::chat::testing
