// Claude Code in stream-json mode: one turn, the pool of warm and parked processes.

#include "fakes.hpp"
#include "llm/cli/claude_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tolvarin::llm::claude_session {
namespace {

using cli::testing::FakeTools;
using cli::testing::RecordingSink;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs turns of Claude Code against a fake tool that logs its starts and turns, and compares
// process ids to see whether the pool reused, replaced or ended a process. Most tests call run()
// directly. The cancel and silence tests hold a turn on another thread: start_held() first, then a
// cancel or stay_silent(), and only then the outcome. The pool and the turn's line wait share one
// fake clock, so idle time and silence pass only when a test advances it.
class Claude : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fakes_.available) GTEST_SKIP() << "python3 is needed for the fake tools";
    }

    ModelRequest request(std::vector<ModelMessage> messages, RecordingSink& sink) {
        ModelRequest r;
        r.system_text = "You are terse.";
        r.messages = std::move(messages);
        // The spaces are deliberate: the argument list checked below must contain "sonnet" without
        // them.
        r.model = " sonnet ";
        r.provider = &provider_;
        // The request holds bare pointers to the sink and to provider_, so the sink has to outlive
        // the turn.
        r.sink = &sink;
        return r;
    }
    Result<ModelOutcome> run(const ModelRequest& r) { return turn(pool_, fakes_.bin("claude"), r); }

    // A turn run on another thread while the fake tool holds it.
    struct Running {
        RecordingSink sink;
        ModelRequest request;
        // Declared last, so it is destroyed first. The destructor of a future from std::async
        // waits for its thread, which means the sink and the request still exist while the turn
        // uses them, even when a test leaves early.
        std::future<Result<ModelOutcome>> outcome;
    };
    // Starts the turn and returns once the tool has told its session.
    void start_held(Running& running, const std::string& question) {
        running.request = request({cli::testing::user(question)}, running.sink);
        // No warm process is prepared after this turn, so the held process is the only one the
        // test has to reason about.
        running.request.skip_prewarm = true;
        // The thread works on the caller's Running by reference, so that object must stay in place
        // until the outcome is ready.
        running.outcome = std::async(std::launch::async, [this, &running] { return run(running.request); });
        // A fatal failure in a helper returns only from the helper. The callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(running.sink.wait_for_meta());
    }
    // Lets the tool stay silent this long once the turn waits for its next line.
    void stay_silent(std::chrono::seconds silence) {
        // The order matters: a wait armed after the jump would count from the new time. With 121
        // seconds skipped too early, the turn would start a full new wait and the silence would
        // not be noticed.
        ASSERT_TRUE(wait_for_armed_timer());
        clock_.advance(silence);
        timers_.clock_changed();
    }
    // Waits (bounded) until the turn's line wait is armed on the fake clock.
    bool wait_for_armed_timer() {
        // 3000 polls of 10 ms give about 30 seconds. They are real time, since nothing moves the
        // fake clock here.
        for (int i = 0; i < 3000; ++i) {
            if (timers_.pending() > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<json::Value> turns() { return fakes_.events("claude", "turn"); }
    std::vector<json::Value> starts() { return fakes_.events("claude", "start"); }

    FakeTools fakes_;
    settings::ProviderConfig provider_ = cli::testing::cli_provider("claude", " sonnet ");
    // The order of these three is needed: the timers refer to the clock and the pool to the
    // timers. Members are destroyed in reverse, so the pool goes while both are still there.
    FakeClock clock_;
    runtime::TimerService timers_{clock_};
    Pool pool_{timers_};
};

TEST_F(Claude, StreamsDeltasAndReportsSessionModelAndUsage) {
    RecordingSink sink;
    auto outcome = run(request({cli::testing::user("привет")}, sink));
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    // Deltas only (the result repeats the text and is not used again); split letters whole.
    EXPECT_EQ(sink.deltas, (std::vector<std::string>{"Ответ", ": ", "привет"}));
    EXPECT_EQ(outcome.value().text, "Ответ: привет");
    // A turn without skip_prewarm also starts a warm process afterwards, so the first start is the
    // one that answered.
    int pid = starts().front()["pid"].get<int>();
    EXPECT_EQ(outcome.value().session_id, "sess-" + std::to_string(pid));
    EXPECT_EQ(sink.meta_calls, 1);
    EXPECT_EQ(sink.meta_session, outcome.value().session_id);
    EXPECT_EQ(sink.meta_model, "claude-fake-1");
    ASSERT_TRUE(outcome.value().usage);
    EXPECT_EQ(outcome.value().usage->input_tokens, 17u);
    EXPECT_EQ(outcome.value().usage->output_tokens, 7u);
    EXPECT_EQ(outcome.value().usage->cost_usd, 0.0123);

    auto start = starts().front();
    // The whole list is compared, so the order of the arguments counts too.
    EXPECT_EQ(start["argv"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                        "--verbose", "--include-partial-messages", "--disable-slash-commands",
                                        "--setting-sources", "", "--tools", "", "--model", "sonnet", "--system-prompt",
                                        "You are terse."}));
    EXPECT_EQ(start["env"]["MAX_THINKING_TOKENS"], "0");
    EXPECT_EQ(start["env"]["TERM"], "dumb");
    auto line = turns().front()["message"];
    EXPECT_EQ(json::compact(line),
              R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"привет"}]}})");
}

TEST_F(Claude, AWarmProcessAnswersAndTheParkedOneTakesTheNextQuestion) {
    RecordingSink first_sink;
    auto first = run(request({cli::testing::user("one")}, first_sink));
    ASSERT_TRUE(first.ok()) << first.error().display();
    // Parked for its session, and a new warm process for the same key.
    EXPECT_EQ(pool_.session_count(), 1u);
    EXPECT_EQ(pool_.warm_count(), 1u);
    // Noted now, because turns().back() will be a different entry after the next question.
    int answered_by = turns().back()["pid"].get<int>();

    RecordingSink second_sink;
    auto second_request =
        request({cli::testing::user("one"), cli::testing::assistant("Ответ: one"), cli::testing::user("two")}, second_sink);
    // The session id is what leads to the parked process. The third request below has a history as
    // well but no session id, and it gets the warm process.
    second_request.session_id = first.value().session_id;
    auto second = run(second_request);
    ASSERT_TRUE(second.ok()) << second.error().display();
    EXPECT_EQ(second.value().text, "Ответ: two");
    auto last_turn = turns().back();
    EXPECT_EQ(last_turn["pid"].get<int>(), answered_by) << "the parked process is reused";
    // The process holds the conversation already: no history in the line.
    EXPECT_EQ(last_turn["message"]["message"]["content"][0]["text"], "two");

    // A new conversation takes the warm process and carries the history itself.
    RecordingSink third_sink;
    // Read before the turn, which takes this process out of the warm set.
    int warm_pid = pool_.warm_pids().front();
    auto third = run(request({cli::testing::user("a"), cli::testing::assistant("b"), cli::testing::user("c")}, third_sink));
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(turns().back()["pid"].get<int>(), warm_pid);
    EXPECT_THAT(turns().back()["message"]["message"]["content"][0]["text"].get<std::string>(),
                HasSubstr("Conversation so far (oldest first):\nUser: a\nAssistant: b\n"));
}

TEST_F(Claude, ResumesASessionThatNoProcessHolds) {
    RecordingSink sink;
    auto r = request({cli::testing::user("x"), cli::testing::assistant("y"), cli::testing::user("z")}, sink);
    // Nothing has run in this pool yet, so no process is parked for the session and it can only be
    // continued with --resume.
    r.session_id = "sess-old";
    r.skip_prewarm = true;
    auto outcome = run(r);
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    auto argv = starts().back()["argv"].get<std::vector<std::string>>();
    // This matcher ignores order, so it shows that both arguments are present, not that they are
    // neighbours.
    EXPECT_THAT(argv, ::testing::IsSupersetOf({std::string("--resume"), std::string("sess-old")}));
    EXPECT_EQ(outcome.value().session_id, "sess-old");
    // Only the last question is sent, because the resumed session already has the earlier
    // messages.
    EXPECT_EQ(turns().back()["message"]["message"]["content"][0]["text"], "z");
    EXPECT_EQ(pool_.warm_count(), 0u) << "skip-prewarm prepares nothing";
}

TEST_F(Claude, AFreshSessionNeverResumesAndIsNotKept) {
    RecordingSink sink;
    auto r = request({cli::testing::user("q")}, sink);
    r.session_id = "sess-old";
    // This wins over the session id set just above: the id is not passed on, and the process is
    // not parked after the answer.
    r.fresh_session = true;
    auto outcome = run(r);
    ASSERT_TRUE(outcome.ok());
    EXPECT_THAT(starts().front()["argv"].get<std::vector<std::string>>(), Not(::testing::Contains("--resume")));
    EXPECT_EQ(pool_.session_count(), 0u);
    int pid = turns().back()["pid"].get<int>();
    // Signal 0 delivers nothing and only asks whether the process id exists. A child that has
    // ended but has not been waited for still exists, so the check also requires that it was
    // reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the answering process was ended";
}

TEST_F(Claude, OnlyAResultLine) {
    fakes_.set_mode("claude", "result_only");
    RecordingSink sink;
    auto outcome = run(request({cli::testing::user("q")}, sink));
    ASSERT_TRUE(outcome.ok());
    // With no partial messages, the result text itself becomes the single delta. In the streaming
    // test above it is left out, or the answer would appear twice.
    EXPECT_EQ(sink.deltas, (std::vector<std::string>{"Только результат"}));
    EXPECT_EQ(outcome.value().usage->input_tokens, 3u);
    // A missing cost stays empty instead of turning into 0, which would read as a free answer.
    EXPECT_EQ(outcome.value().usage->cost_usd, std::nullopt);
}

TEST_F(Claude, Failures) {
    struct Case {
        std::string mode;
        std::string text;  // the start of the error text
    };
    const Case cases[] = {
        {"error_result", "Credit balance is too low"},
        {"die_first", "Claude Code exited unexpectedly: claude: loading settings\nfatal: not logged in"},
        {"die_mid", "Claude Code exited unexpectedly: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fakes_.set_mode("claude", c.mode);
        RecordingSink sink;
        auto r = request({cli::testing::user("q")}, sink);
        // No warm process is prepared that could answer the next case in place of a newly started
        // one.
        r.skip_prewarm = true;
        auto outcome = run(r);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().kind(), AppError::Kind::Provider);
        EXPECT_THAT(outcome.error().text(), ::testing::StartsWith(c.text));
        if (c.mode == "die_mid") {
            // The newest 400 characters of a long error output.
            EXPECT_THAT(outcome.error().text(), ::testing::EndsWith("panic: lost the connection"));
            // The fixed prefix is plain ASCII, so its size in bytes is also its length in
            // characters: 33 + 400 = 433. The rest is measured in characters, because the limit is
            // not one of bytes.
            EXPECT_EQ(unicode::length(outcome.error().text()), std::string("Claude Code exited unexpectedly: ").size() + 400);
        }
    }
}

TEST_F(Claude, APooledProcessThatDiedIsReplacedOnce) {
    fakes_.set_mode("claude", "die_once");  // the first process dies when it gets its question
    // The key must match the one the turn builds from its request: same executable, trimmed model
    // and system text. With another key the turn would start its own process and never meet the
    // dying one.
    pool_.prewarm(ClaudeKey::of(fakes_.bin("claude"), "sonnet", "You are terse."));
    ASSERT_EQ(pool_.warm_count(), 1u);
    RecordingSink sink;
    auto outcome = run(request({cli::testing::user("still there?")}, sink));
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome.value().text, "Ответ: still there?");
    auto asked = turns();
    // Both processes logged the question: the pooled one before it died, and the new one that
    // answered.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0]["pid"], asked[1]["pid"]);
}

TEST_F(Claude, CancelEndsTheTurnAndKillsTheProcess) {
    fakes_.set_mode("claude", "stall");
    Running running;
    ASSERT_NO_FATAL_FAILURE(start_held(running, "q"));
    // Called from the test's thread while the turn is blocked on the other one.
    running.request.cancel.cancel();
    ASSERT_EQ(running.outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto outcome = running.outcome.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is_cancelled());
    EXPECT_NE(::kill(turns().back()["pid"].get<int>(), 0), 0);
    // The session was already known when the cancel came, yet a cancelled process is not parked
    // for it.
    EXPECT_EQ(pool_.session_count(), 0u);
}

TEST_F(Claude, SilenceOf119SecondsIsTolerated) {
    fakes_.set_mode("claude", "wait_go");
    Running running;
    ASSERT_NO_FATAL_FAILURE(start_held(running, "slow"));
    // The jump comes before the go file is created, so that the turn spends the whole silence
    // waiting for a line.
    ASSERT_NO_FATAL_FAILURE(stay_silent(std::chrono::seconds(119)));
    fakes_.touch("go");
    ASSERT_EQ(running.outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto outcome = running.outcome.get();
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome.value().text, "Ответ: slow");
}

TEST_F(Claude, SilenceOf121SecondsEndsTheTurn) {
    fakes_.set_mode("claude", "stall");
    Running running;
    ASSERT_NO_FATAL_FAILURE(start_held(running, "q"));
    // Together with the test above this places the limit between 119 and 121 seconds.
    ASSERT_NO_FATAL_FAILURE(stay_silent(std::chrono::seconds(121)));
    ASSERT_EQ(running.outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto outcome = running.outcome.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text(), "Claude Code stopped responding.");
}

TEST_F(Claude, PrewarmKeepsOneProcessPerKeyAndAtMostTwo) {
    // The keys differ only in the system text, which is enough to need separate processes.
    auto key = [&](const char* system) { return ClaudeKey::of(fakes_.bin("claude"), "sonnet", system); };
    pool_.prewarm(key("A"));
    auto first_pids = pool_.warm_pids();
    pool_.prewarm(key("A"));
    EXPECT_EQ(pool_.warm_pids(), first_pids) << "no second process for the same key";
    int first = first_pids.at(0);
    pool_.prewarm(key("B"));
    pool_.prewarm(key("C"));
    // A and B fill the two places. C makes a third, so A, the oldest, is ended while B and C stay.
    EXPECT_EQ(pool_.warm_count(), 2u);
    EXPECT_THAT(pool_.warm_pids(), Not(::testing::Contains(first)));
    EXPECT_NE(::kill(first, 0), 0) << "the oldest warm process was killed";
    // "/a//b/" and "/a/b" are one executable.
    auto before = pool_.warm_pids();
    // C is already warm. Were this spelling taken for another key, a new process would start and
    // the list of ids would change.
    pool_.prewarm(ClaudeKey::of(fakes_.dir.string() + "//bin/claude/", "sonnet", "C"));
    EXPECT_EQ(pool_.warm_pids(), before);
}

TEST_F(Claude, IdleProcessesAgeOutAfter300Seconds) {
    auto key = ClaudeKey::of(fakes_.bin("claude"), "", "S");
    pool_.prewarm(key);
    auto pids = pool_.warm_pids();
    clock_.advance(std::chrono::seconds(300));
    pool_.prewarm(key);  // prunes: exactly 300 s is still young, and renews it
    EXPECT_EQ(pool_.warm_pids(), pids);
    int pid = pids.at(0);
    // Counted from the renewal at 300, not from the start: at 601 the process has been idle for
    // 301 seconds, one more than allowed.
    clock_.advance(std::chrono::seconds(301));
    // No process has this key, so take() hands out nothing. The old process can therefore
    // disappear only because it is too old.
    EXPECT_FALSE(pool_.take(ClaudeKey::of(fakes_.bin("claude"), "", "other"), std::nullopt, true));
    EXPECT_EQ(pool_.warm_count(), 0u);
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(Claude, SafeModeOnlyWhenTheHelpTextMentionsIt) {
    fakes_.touch("claude.safe");
    // The command is only built and not run, so its path need not exist; the help text comes from
    // the fake. A model or system text of nothing but white space counts as not given, and its
    // option is left out.
    auto command = spawn_command(ClaudeKey::of("/x/claude", "  ", " \n"), std::nullopt,
                                  cli::probe_help(fakes_.bin("claude"), timers_), timers_);
    auto& argv = command.argv;
    EXPECT_THAT(argv, ::testing::IsSupersetOf({std::string("--safe-mode"), std::string("--strict-mcp-config")}));
    EXPECT_THAT(argv, Not(::testing::Contains("--model")));
    EXPECT_THAT(argv, Not(::testing::Contains("--system-prompt")));
    // Asked once per run of the program.
    std::filesystem::remove(fakes_.dir / "claude.safe");
    // The marker file is gone, so asking the tool again would now give no. Still getting yes shows
    // that the first answer was remembered, and the single help event confirms it.
    EXPECT_TRUE(cli::probe_help(fakes_.bin("claude"), timers_));
    EXPECT_EQ(fakes_.events("claude", "help").size(), 1u);
}

TEST(UserMessage, ImageBlocksPrecedeTheText) {
    ModelRequest r;
    r.messages = {ModelMessage{"user",
                               {ContentPart::image_part("image/png", "AAA="), ContentPart::text_part("compare"),
                                ContentPart::image_part("image/jpeg", "BBB=")}}};
    // In the request the text stands between the images. Both images move ahead of it and keep
    // their own order.
    EXPECT_EQ(json::compact(user_message(r, true)),
              R"({"type":"user","message":{"role":"user","content":[)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA="}},)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"BBB="}},)"
              R"({"type":"text","text":"compare"}]}})");
}

TEST(SamePath, ComponentByComponent) {
    EXPECT_TRUE(same_path("/usr//bin/claude", "/usr/bin/claude/"));
    EXPECT_FALSE(same_path("/usr/bin/claude", "/usr/local/bin/claude"));
    // A path that is only the beginning of the other is not the same path, though all its
    // components match. Doubled and trailing slashes, as in the first check, add no component.
    EXPECT_FALSE(same_path("/usr/bin", "/usr/bin/claude"));
}

}  // namespace
}  // namespace tolvarin::llm::claude_session
