// OpenAI Codex through its app server (JSON-RPC lines), and `codex exec` when there is none.

#include "fakes.hpp"
#include "llm/cli/codex_server.hpp"
#include "tests/support/test_timers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

namespace tolvarin::llm::codex_server {
namespace {

using cli::testing::FakeTools;
using cli::testing::RecordingSink;
using ::testing::HasSubstr;

// Sends one question to a fake codex and looks at it from both ends: the outcome and the sink on
// the caller's side, and the JSON-RPC messages the fake logged on the other. send() prefers the
// app server and turns to `codex exec` when there is none. Tests set the fake's mode and change
// provider_ before they build the request. The start-up timeout is tested on start() itself, with
// a fake clock of its own.
class Codex : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fakes_.available) GTEST_SKIP() << "python3 is needed for the fake tools";
    }
    ModelRequest request(RecordingSink& sink) {
        auto r = cli::testing::request_to(provider_, sink, {cli::testing::user("say hello")});
        r.system_text = "Answer in English.";
        return r;
    }
    std::vector<json::Value> received(const std::string& method) {
        // The order of the log is kept, so for a repeated request entry 0 is the first try and
        // entry 1 the second.
        std::vector<json::Value> picked;
        for (auto& entry : fakes_.events("codex", "received")) {
            if (entry["message"].value("method", "") == method) picked.push_back(entry["message"]);
        }
        return picked;
    }

    FakeTools fakes_;
    settings::ProviderConfig provider_ = cli::testing::cli_provider("codex");
};

TEST_F(Codex, AnswersThroughTheAppServer) {
    RecordingSink sink;
    auto outcome = send(request(sink));
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    // The final text is trimmed, while the deltas below keep the line break at the end.
    EXPECT_EQ(outcome.value().text, "Hello wörld");
    EXPECT_EQ(sink.deltas, (std::vector<std::string>{"Hello ", "wörld\n"}));
    EXPECT_EQ(sink.meta_calls, 1);
    EXPECT_EQ(sink.meta_model, "gpt-fake");
    EXPECT_FALSE(outcome.value().usage);

    // at() throws when the message never came, which fails the test instead of reading past the
    // end.
    auto init = received("initialize").at(0);
    EXPECT_EQ(json::compact(init), R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"tolvarin","version":"0.7.18"}}})");
    EXPECT_EQ(json::compact(received("initialized").at(0)), R"({"jsonrpc":"2.0","method":"initialized"})");
    EXPECT_EQ(json::compact(received("thread/start").at(0)["params"]),
              R"({"approvalPolicy":"never","baseInstructions":"Answer in English.","ephemeral":true,"model":null,"sandbox":"read-only"})");
    auto turn = received("turn/start").at(0)["params"];
    // The test itself asks for no effort, and the turn still goes out with "low".
    EXPECT_EQ(turn["effort"], "low");
    EXPECT_TRUE(turn["model"].is_null());
    EXPECT_EQ(turn["threadId"], "th-1");
    EXPECT_EQ(json::compact(turn["input"]), R"([{"text":"say hello","type":"text"}])");
    // The approval request was refused and the turn went on.
    auto replies = fakes_.events("codex", "reply");
    ASSERT_EQ(replies.size(), 1u);
    // The refusal repeats the id of the request exactly, here a string and not a number, since
    // JSON-RPC pairs replies with requests by id. -32601 is its code for an unknown method.
    EXPECT_EQ(json::compact(replies[0]["message"]),
              R"({"error":{"code":-32601,"message":"not supported"},"id":"req-7","jsonrpc":"2.0"})");
    int pid = fakes_.events("codex", "start").back()["pid"].get<int>();
    EXPECT_NE(::kill(pid, 0), 0) << "the server is ended after the answer";
}

TEST_F(Codex, ARefusedTurnIsAskedOnceMoreWithoutEffort) {
    fakes_.set_mode("codex", "refuse_first");
    // Set before request() is called, so that the request carries both values. The spaces around
    // the model have to be gone in the message.
    provider_.reasoning_effort = "high";
    provider_.model = " gpt-5 ";
    RecordingSink sink;
    auto outcome = send(request(sink));
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    auto turns = received("turn/start");
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0]["params"]["effort"], "high");
    EXPECT_EQ(turns[0]["params"]["model"], "gpt-5");
    // The second try sends null, not the default "low", so a model that rejects the effort setting
    // gets a turn without one.
    EXPECT_TRUE(turns[1]["params"]["effort"].is_null());
    // The retry is a new request with an id of its own, so a reply to the first can't be taken for
    // its answer.
    EXPECT_NE(turns[0]["id"], turns[1]["id"]);
}

TEST_F(Codex, FailedTurns) {
    struct Case {
        std::string mode, text;
    };
    // A second refusal is final and its text is shown. An error that is followed by a completion
    // still fails the turn.
    const Case cases[] = {
        {"refuse_twice", "Codex: turn refused: quota"},
        {"error_then_complete", "Codex: stream disconnected"},
        {"failed_plain", "Codex: the answer failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fakes_.set_mode("codex", c.mode);
        RecordingSink sink;
        auto outcome = send(request(sink));
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().kind(), AppError::Kind::Provider);
        EXPECT_EQ(outcome.error().text(), c.text);
        // The model is not reported for a turn that failed, so the sink sees no meta at all.
        EXPECT_EQ(sink.meta_calls, 0);
    }
}

TEST_F(Codex, WithoutAnAppServerCodexExecAnswers) {
    fakes_.set_mode("codex", "no_server");
    RecordingSink sink;
    auto outcome = send(request(sink));
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome.value().text, "Привет, answer done");
    auto runs = fakes_.log("codex");
    // The last run in the log is the one that answered.
    EXPECT_EQ(runs.back()["argv"][0], "exec");
}

TEST_F(Codex, AServerThatNeverInitialisesIsUnavailableAfter15Seconds) {
    fakes_.set_mode("codex", "silent");
    FakeClock clock;
    runtime::TimerService timers(clock);
    CancelHandle cancel;
    // The fake clock stands still until the test moves it, so this is exactly the deadline start()
    // will set, however long the thread takes to get there.
    const auto initialize_due = timers.now() + kInitializeTimeout;
    // The thread uses the clock, the timers and the cancel handle by reference. They are declared
    // earlier than the future and so outlive it.
    auto starting = std::async(std::launch::async, [&] { return start(fakes_.bin("codex"), cancel, timers); });
    // A failed check below still ends the start-up, or the future would wait for it forever.
    std::shared_ptr<void> end_start(nullptr, [&](void*) { cancel.cancel(); });
    // The initialise wait itself, not the login shell's PATH probe that may come first on a busy
    // machine: the clock moves only once the server is waited for.
    auto initialize_waits = [&] {
        auto due = timers.scheduled();
        return std::find(due.begin(), due.end(), initialize_due) != due.end();
    };
    // At most 6000 waits of 10 ms, about a minute of real time.
    for (int i = 0; i < 6000 && !initialize_waits(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(initialize_waits());
    // 14 seconds is inside the limit of 15 and the start-up must still be waiting. The 2 seconds
    // added below make 16 and end it.
    clock.advance(std::chrono::seconds(14));
    timers.clock_changed();
    EXPECT_EQ(starting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock.advance(std::chrono::seconds(2));
    timers.clock_changed();
    ASSERT_EQ(starting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto started = starting.get();
    // A server that does not answer is not an error. start() succeeds with Unavailable as its
    // value, which leaves the caller free to go on without a server.
    ASSERT_TRUE(started.ok());
    auto* unavailable = std::get_if<Unavailable>(&started.value());
    ASSERT_NE(unavailable, nullptr);
    EXPECT_EQ(unavailable->reason, "codex app-server did not answer");
}

TEST_F(Codex, CancelDuringTheTurnKillsTheServer) {
    fakes_.set_mode("codex", "stall");
    RecordingSink sink;
    auto r = request(sink);
    auto running = std::async(std::launch::async, [&] { return send(r); });
    // The first delta shows that the turn itself is running, so the cancel can't land in the
    // start-up instead.
    ASSERT_TRUE(sink.wait_for_delta());
    r.cancel.cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto outcome = running.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is_cancelled());
    int pid = fakes_.events("codex", "start").back()["pid"].get<int>();
    // A process id that no longer exists means the server was both killed and waited for.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(Codex, ListsTheVisibleModels) {
    auto models = list_models(test_support::test_timers());
    ASSERT_TRUE(models.ok()) << models.error().display();
    // A model without efforts gets an empty list, not a missing field.
    EXPECT_EQ(json::compact(models.value()),
              R"([{"id":"gpt-5","label":"GPT-5","isDefault":true,"efforts":["low","medium","high"]},)"
              R"({"id":"o4-mini","label":"o4-mini","isDefault":false,"efforts":[]}])");
    EXPECT_EQ(json::compact(received("model/list").at(0)["params"]), "{}");
}

TEST_F(Codex, ListingWithoutCodex) {
    std::filesystem::remove(fakes_.bin("codex"));
    // No path is passed in, so codex has to be looked up. With the fake removed the lookup fails
    // before any process is started.
    auto models = list_models(test_support::test_timers());
    ASSERT_FALSE(models.ok());
    EXPECT_EQ(models.error().text(), "OpenAI Codex is not installed or not on PATH");
    // It takes the initialize request before it goes, so its end is seen as a closed connection
    // (exiting before the write would make it a write failure instead).
    fakes_.write_script("bin/codex", "#!/bin/sh\nread line\nexit 4\n");
    models = list_models(test_support::test_timers());
    ASSERT_FALSE(models.ok());
    // Here codex was found and started, so the failure counts as one of the provider.
    EXPECT_EQ(models.error().kind(), AppError::Kind::Provider);
    EXPECT_THAT(models.error().text(), HasSubstr("codex app-server closed the connection"));
}

}  // namespace
}  // namespace tolvarin::llm::codex_server
