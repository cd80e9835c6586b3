// The listening commands through the dispatcher, on a fake clock, with capture threads and
// recognition streams that stand in for the devices and the speech service.
#include "listen/manager.hpp"
#include "runtime/asio.hpp"
#include "runtime/select.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/support/recording_page.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace tolvarin::listen {
namespace {

using namespace std::chrono_literals;
using commands::testing::CommandsTest;
using test_support::must;

// Knobs and records shared by the fixture and the recognition streams. A stream reads hang and
// audio_ms once, as it begins, so a test sets them before its listen_start; a later change does
// not reach a stream that is already running. It is held by shared_ptr, so a stream keeps it alive
// by itself.
struct Recognizers {
    std::mutex m;
    std::vector<AudioSource> streams;
    std::uint64_t audio_ms = 0;
    bool hang = false;
    std::vector<std::string> languages;
};

// Stands in for the speech service for one stream. It takes its arguments by value, because a
// coroutine outlives the call that made it and may only rely on what its own frame holds.
boost::asio::awaitable<std::optional<std::string>> fake_recognize(std::shared_ptr<Recognizers> shared,
                                                                   stt::SttSessionConfig config,
                                                                   runtime::Receiver<std::vector<float>> audio,
                                                                   runtime::CancelToken stop) {
    // Copied out under the lock so that the mutex is released before the first co_await: the
    // coroutine may resume on another thread, and a std::mutex must be unlocked by the thread that
    // locked it.
    bool hang = false;
    {
        std::lock_guard lock(shared->m);
        shared->streams.push_back(config.source);
        hang = shared->hang;
        // Added per stream, not set: two streams on one counter would count the value twice.
        config.audio_ms->fetch_add(shared->audio_ms);
    }
    if (hang) {
        co_await runtime::async_cancelled(stop);  // ignores its audio: only the cancel ends it
        co_return std::nullopt;
    }
    // Drops the samples until a receive fails, so a stream that does not hang ends by itself
    // during a stop and the grace period is not needed.
    for (;;) {
        auto got = co_await runtime::async_recv(audio, stop);
        if (!got.ok()) break;
    }
    co_return std::nullopt;
}

class ListenCommandsTest : public CommandsTest {
protected:
    // Set in the constructor because SetUp runs after it: the runtime's timers then follow clock_,
    // and advance() can make them due.
    ListenCommandsTest() { runtime_clock_ = &clock_; }

    // The base comes first because app_ and store_ are used here. The manager on fakes then takes
    // the place of the app's listening service, so the commands reach it through the normal
    // dispatcher. Tests begin with both sources on and not merged.
    void SetUp() override {
        CommandsTest::SetUp();
        page_ = std::make_shared<test_support::RecordingPage>("overlay");
        app_->add_page(page_);
        manager_ = std::make_shared<ListenManager>(fake_env());
        app_->services().listening = manager_;
        patch({{"stt", {{"captureMic", true}, {"captureSystem", true}, {"mergeSources", false}}}});
    }
    void TearDown() override {
        // Takes out a session that a test left running, while the app and runtime it works on
        // still exist.
        manager_->take_session();
        CommandsTest::TearDown();
    }

    // Starts from the app's own environment and replaces just the clock, the devices, the
    // credentials, the recognition and the canceller factory; the rest stays as in the app.
    // Several lambdas hold this, so the fixture must outlive any use of the environment.
    ListenEnv fake_env() {
        ListenEnv env = app_listen_env(app_->services());
        env.clock = &clock_;
        env.start_capture = [this](CaptureKind kind, const std::optional<std::string>&, audio::CaptureSender capture,
                                   std::shared_ptr<audio::CaptureHealth> health) -> Result<audio::CaptureHandle> {
            {
                std::lock_guard lock(m_);
                // Refuses before a thread or channel exists, so a failed kind leaves nothing to
                // clean up. The text turns up again at the end of the expected notices.
                if (failing_.count(kind)) return AppError::message("no device");
                health_ = std::move(health);
            }
            // The handle owns the sending end and the thread the receiving end, so the fake
            // capture lasts as long as its handle does not stop it. It never sends samples, but
            // holding the capture sender keeps the audio channel open meanwhile.
            auto [stop_tx, stop_rx] = runtime::channel<audio::Stop>(1);
            std::thread thread([stop = std::move(stop_rx), capture = std::move(capture)]() mutable {
                (void)stop.recv();  // until the stop channel closes; the capture sender goes with it
            });
            return audio::CaptureHandle(std::move(stop_tx), std::move(thread));
        };
        env.credentials = [this](const settings::Settings&, std::optional<std::string> language, AudioSource source,
                                 std::string_view) -> Result<stt::SttSessionConfig> {
            std::lock_guard lock(m_);
            // AppError::invalid puts "invalid input: " before this text, which is why the expected
            // message is longer than the stored one.
            if (credentials_error_) return AppError::invalid(*credentials_error_);
            recognizers_->languages.push_back(language.value_or("auto"));
            stt::SttSessionConfig config;
            config.source = source;
            return config;
        };
        // A copy of the pointer is captured in place of this, so a stream needs the shared record
        // but not the fixture.
        auto shared = recognizers_;
        // The event sender and the watch receiver are unnamed and dropped when the call returns,
        // so no fake stream ever delivers a transcript.
        env.recognize = [shared](stt::SttSessionConfig config, runtime::Receiver<std::vector<float>> audio,
                                 runtime::Sender<stt::SttEvent>, runtime::CancelToken stop,
                                 runtime::WatchReceiver<bool>) {
            return fake_recognize(shared, std::move(config), std::move(audio), std::move(stop));
        };
        // Counts the requests, then hands out a real WebRTC canceller. The count shows which
        // source combinations ask for echo cancelling.
        env.echo_canceller = [this]() -> Result<std::unique_ptr<EchoCanceller>> {
            ++cancellers_;
            return webrtc_echo_canceller();
        };
        return env;
    }

    void patch(json::Value patch) { must(store_->patch(std::move(patch))); }
    void fail(CaptureKind kind) {
        std::lock_guard lock(m_);
        failing_.insert(kind);
    }

    // The listen:event payloads after `from` of one type.
    std::vector<json::Value> listen_events(const std::string& type, std::size_t from = 0) {
        // The start index counts all events of the page, not just the matching ones. Callers save
        // page_->events().size() before the action they check, which hides what earlier steps in
        // the same test sent.
        std::vector<json::Value> out;
        auto events = page_->events();
        for (std::size_t i = from; i < events.size(); ++i) {
            const std::string prefix = "listen:event ";
            if (events[i].rfind(prefix, 0) != 0) continue;
            auto payload = json::Value::parse(events[i].substr(prefix.size()));
            if (payload["type"] == type) out.push_back(payload);
        }
        return out;
    }
    std::vector<std::string> phases(std::size_t from = 0) {
        std::vector<std::string> out;
        for (const auto& e : listen_events("status", from)) out.push_back(e["phase"].get<std::string>());
        return out;
    }

    // Waits until a stop has set its 6 s timer on the runtime. The due time is worked out from the
    // fake clock, so the clock must not move between the stop and this call. Advancing without
    // this wait could move time before the timer is set; it would then be due 6 s after the new
    // time and the stop would hang.
    bool wait_grace_timer() {
        auto when = runtime_->timers().now() + 6000ms;
        // The limit runs on real time, since the fake clock stands still here; a missing timer
        // gives false instead of an endless loop.
        auto until = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            auto due = runtime_->timers().scheduled();
            if (std::find(due.begin(), due.end(), when) != due.end()) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);  // polling a condition, not waiting for time
        }
    }
    void advance(std::chrono::milliseconds by) {
        // The clock moves first, then the timers are told to look at it again; in the other order
        // they would still see the old time.
        clock_.advance(by);
        runtime_->timers().clock_changed();
    }
    std::int64_t conversations() { return scalar("SELECT COUNT(*) FROM conversations WHERE kind = 'listen'"); }

    // Held around failing_, credentials_error_ and health_, because the fakes may be called off
    // the test's thread.
    std::mutex m_;
    std::set<CaptureKind> failing_;
    std::optional<std::string> credentials_error_;
    std::shared_ptr<audio::CaptureHealth> health_;  // the last capture's
    std::shared_ptr<Recognizers> recognizers_ = std::make_shared<Recognizers>();
    std::atomic<int> cancellers_{0};
    std::shared_ptr<test_support::RecordingPage> page_;
    std::shared_ptr<ListenManager> manager_;
};

// Runs each source setting through a full start and stop on one fixture, checking the sources
// answered, the notices, the recognition streams and the cancellers.
TEST_F(ListenCommandsTest, SourcesFallBackAndWireTheirStreams) {
    using K = CaptureKind;
    struct Case {
        // The rows give these in the order mic, merge, system, which is not the order of the
        // settings patch below.
        bool mic, merge, system;
        std::set<K> failing;
        std::vector<std::string> sources;   // empty: the start fails
        std::vector<std::string> notices;   // or the error's message
        std::vector<AudioSource> streams;
        int cancellers;
    };
    // With system only and that device failing, the microphone is recorded though it was not asked
    // for. With both on, the loss of one leaves the other, and the loss of both fails the start
    // with the two texts joined by a space. Merging records both sources even with the microphone
    // off, but feeds a single System stream. With everything off, the microphone is used. A
    // canceller is made just in the rows where both sources run.
    const std::vector<Case> cases = {
        {false, false, true, {K::System}, {"mic"},
         {"System audio unavailable: no device", "Recording the microphone instead."}, {AudioSource::Mic}, 0},
        {true, false, true, {K::MicFollowingDefault}, {"system"}, {"Microphone unavailable: no device"},
         {AudioSource::System}, 0},
        {true, false, true, {K::MicFollowingDefault, K::System}, {},
         {"Microphone unavailable: no device System audio unavailable: no device"}, {}, 0},
        {false, true, true, {}, {"mic", "system"}, {}, {AudioSource::System}, 1},
        {false, true, true, {K::System}, {"mic"}, {"System audio unavailable: no device"}, {AudioSource::Mic}, 0},
        {false, false, false, {}, {"mic"}, {"Recording the microphone instead."}, {AudioSource::Mic}, 0},
        {true, false, true, {}, {"mic", "system"}, {}, {AudioSource::Mic, AudioSource::System}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mic << c.merge << c.system << " failing " << c.failing.size());
        {
            std::lock_guard lock(m_);
            failing_ = c.failing;
            recognizers_->streams.clear();
        }
        cancellers_ = 0;
        patch({{"stt", {{"captureMic", c.mic}, {"captureSystem", c.system}, {"mergeSources", c.merge}}}});
        // Taken for each case, so the notices and phases of earlier cases do not count.
        const std::size_t from = page_->events().size();
        auto answer = call("listen_start", {{"opts", nullptr}});
        // A start that fails leaves no session, so there is nothing to stop; it must still bring
        // the phase back from starting to idle.
        if (c.sources.empty()) {
            ASSERT_EQ(answer.kind, shell::Answer::Kind::Error);
            EXPECT_EQ(answer.value["message"], c.notices[0]);
            EXPECT_EQ(phases(from), (std::vector<std::string>{"starting", "idle"}));
            continue;
        }
        ASSERT_EQ(answer.kind, shell::Answer::Kind::Json) << answer.value.dump();
        EXPECT_EQ(answer.value["phase"], "listening");
        EXPECT_EQ(answer.value["sources"], json::Value(c.sources));
        std::vector<std::string> notices;
        for (const auto& e : listen_events("notice", from)) notices.push_back(e["message"].get<std::string>());
        EXPECT_EQ(notices, c.notices);
        EXPECT_EQ(cancellers_.load(), c.cancellers);
        // Stopped before the streams are read: a stream records its source only once its task
        // runs, so an earlier look could miss one.
        EXPECT_EQ(ok("listen_stop"), answer.value["conversationId"]);
        std::lock_guard lock(m_);
        auto streams = recognizers_->streams;  // the tasks start in any order
        // Sorting follows the order of the enum, so the expected lists name Mic before System.
        std::sort(streams.begin(), streams.end());
        EXPECT_EQ(streams, c.streams);
    }
}

TEST_F(ListenCommandsTest, RefusedStartsCreateNothing) {
    {
        std::lock_guard lock(m_);
        credentials_error_ = "Add your ElevenLabs API key in Dashboard, Speech.";
    }
    EXPECT_EQ(error("listen_start")["message"], "invalid input: Add your ElevenLabs API key in Dashboard, Speech.");
    {
        std::lock_guard lock(m_);
        credentials_error_.reset();
    }
    // The limit equals the amount spent below, 1.00 against 1.00: reaching the budget is enough to
    // be refused. The cost is booked under answers, so spending outside recognition counts too.
    patch({{"costs", {{"monthlyBudgetUsd", 1.0}}}});
    db::UsageEvent spent;
    spent.category = db::UsageCategory::Answers;
    spent.provider = "OpenAI";
    spent.cost_usd = 1.0;
    spent.cost_basis = db::CostBasis::Estimate;
    must(db_->insert_usage_event(spent));
    auto refused = error("listen_start");
    EXPECT_EQ(refused["code"], "invalid");
    EXPECT_EQ(refused["message"],
              "invalid input: This month's budget of $1.00 is used up ($1.00 spent). Raise it on the Usage page to continue.");
    // Both refusals come before a conversation is created, so no empty one is left behind.
    EXPECT_EQ(conversations(), 0);
    EXPECT_EQ(ok("listen_status")["phase"], "idle");

    // The cloud service is paid by subscription: no budget check.
    patch({{"stt", {{"provider", "tolvarin"}}}});
    EXPECT_EQ(ok("listen_start")["phase"], "listening");
    EXPECT_EQ(conversations(), 1);
}

TEST_F(ListenCommandsTest, OptionsChooseANewOrAContinuedConversation) {
    // Missing opts, null opts and an empty object all mean a new conversation.
    for (json::Value args : {json::Value::object(), json::Value{{"opts", nullptr}},
                             json::Value{{"opts", json::Value::object()}}}) {
        auto started = ok("listen_start", args);
        EXPECT_TRUE(started["conversationId"].is_string());
        EXPECT_EQ(ok("listen_stop"), started["conversationId"]);
    }
    EXPECT_EQ(conversations(), 3);
    auto existing = must(db_->create_conversation(db::ConversationKind::Listen, "Standup", std::nullopt, std::nullopt));
    auto continued = ok("listen_start", {{"opts", {{"conversationId", existing.id}}}});
    EXPECT_EQ(continued["conversationId"], existing.id);
    // Continuing keeps the stored title; a start does not rename the conversation.
    EXPECT_EQ(must(db_->get_conversation(existing.id)).title, "Standup");
    ok("listen_stop");
    auto unknown = error("listen_start", {{"opts", {{"conversationId", "nope"}}}});
    EXPECT_EQ(unknown["code"], "not_found");
    EXPECT_EQ(unknown["message"], "not found: conversation nope");

    // Options that cannot be read start nothing.
    EXPECT_EQ(refusal("listen_start", {{"opts", "today"}}),
              "invalid args `opts` for command `listen_start`: invalid type: string \"today\", expected struct "
              "StartOptions");
    EXPECT_EQ(refusal("listen_start", {{"opts", {{"conversationId", 7}}}}),
              "invalid args `opts` for command `listen_start`: invalid type: integer `7`, expected a string");
    // Three new ones plus the one created directly. The continued start, the unknown id and the
    // unreadable options added none.
    EXPECT_EQ(conversations(), 4);
}

TEST_F(ListenCommandsTest, ShortSessionsAreParkedBelowThreeMinutes) {
    struct Case {
        std::chrono::seconds length;
        bool parked;
    };
    // The limit itself is not short: 179 s is parked and announced, 180 s is neither.
    for (const Case c : {Case{179s, true}, Case{180s, false}}) {
        const std::size_t from = page_->events().size();
        auto id = ok("listen_start")["conversationId"];
        advance(c.length);
        EXPECT_EQ(ok("listen_stop"), id);
        auto short_events = listen_events("shortMeeting", from);
        // Taking also empties the manager, so the session has to be parked again below before the
        // next start can be tested.
        auto parked = manager_->take_pending();
        EXPECT_EQ(parked.has_value(), c.parked) << c.length.count();
        if (c.parked) {
            ASSERT_EQ(short_events.size(), 1u);
            EXPECT_EQ(json::compact(short_events[0]),
                      R"({"type":"shortMeeting","conversationId":)" + id.dump() + R"(,"secs":179})");
            manager_->park(std::move(*parked));
            // The next start keeps it.
            ok("listen_start");
            EXPECT_FALSE(manager_->take_pending());
            ok("listen_stop");
            // This second session lasted 0 s and is parked as well; taking it leaves nothing
            // pending for the next case.
            manager_->take_pending();
        } else {
            EXPECT_TRUE(short_events.empty());
        }
    }
}

TEST_F(ListenCommandsTest, ContinuedConversationWithOlderLinesIsNeverParked) {
    auto existing = must(db_->create_conversation(db::ConversationKind::Listen, "Earlier", std::nullopt, std::nullopt));
    // Written one second before the session starts. Ten seconds is far below the three minutes, so
    // this line alone keeps the conversation from being parked.
    must(insert_transcript_line(*db_, existing.id, AudioSource::Mic, "before", 0, clock_.now_ms() - 1000));
    ok("listen_start", {{"opts", {{"conversationId", existing.id}}}});
    advance(10s);
    ok("listen_stop");
    EXPECT_FALSE(manager_->take_pending());
}

TEST_F(ListenCommandsTest, StopRecordsRecognitionUsage) {
    struct Case {
        const char* provider;
        std::optional<double> price;
        std::uint64_t ms;
        const char* row;  // provider|model|audio_ms|cost|basis, or empty: no row
    };
    // 90,000 ms is 0.025 h, and at 0.4 per hour that costs 0.01. Without a price the usage is
    // still recorded, with an unknown cost. The subscription provider gets no cost even with a
    // price set. No audio means no row.
    const Case cases[] = {
        {"elevenlabs", 0.4, 90'000, "ElevenLabs|scribe_v3_live|90000|0.01|estimate"},
        {"elevenlabs", std::nullopt, 1'000, "ElevenLabs|scribe_v3_live|1000|null|unknown"},
        {"tolvarin", 0.4, 5'000, "Tolvarin Cloud|scribe_v3_live|5000|null|subscription"},
        {"elevenlabs", 0.4, 0, ""},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM usage_events");
        patch({{"stt", {{"provider", c.provider}, {"pricePerHour", c.price ? json::Value(*c.price) : json::Value()}}}});
        {
            std::lock_guard lock(m_);
            recognizers_->audio_ms = c.ms;
        }
        patch({{"stt", {{"captureSystem", false}}}});  // one stream: the counter holds exactly c.ms
        ok("listen_start");
        ok("listen_stop");
        auto rows = must(db_->with_conn([](db::Connection& conn) {
            // The columns are joined into one string to compare whole rows. In SQL, joining a NULL
            // gives NULL, so a missing cost is turned into the word null first.
            return conn.query_list(
                "SELECT provider || '|' || model || '|' || audio_ms || '|' || CASE WHEN cost_usd IS NULL THEN 'null' "
                "ELSE printf('%.2f', cost_usd) END || '|' || cost_basis FROM usage_events WHERE category = 'recognition'",
                [](const db::Row& row) { return row.text(0); });
        }));
        if (*c.row == '\0') {
            EXPECT_TRUE(rows.empty());
        } else {
            EXPECT_EQ(rows, std::vector<std::string>{c.row});
        }
        manager_->take_pending();
    }
}

TEST_F(ListenCommandsTest, TasksThatNeverEndAreCancelledAfterTheGracePeriod) {
    // The streams now ignore the end of their audio, so the stop can only finish through the timer
    // and the cancel.
    recognizers_->hang = true;
    auto id = ok("listen_start")["conversationId"];
    const std::size_t from = page_->events().size();
    // Sent without waiting: a blocking call would never return, since this thread is the one that
    // moves the clock.
    auto stop = send("listen_stop");
    ASSERT_TRUE(wait_grace_timer());
    // The timer is pending and time stands still, so the stop must still be unanswered here.
    EXPECT_FALSE(stop.sink->answered());
    advance(6000ms);
    auto answer = stop.wait();
    EXPECT_EQ(answer.value, id);
    EXPECT_EQ(phases(from), (std::vector<std::string>{"stopping", "idle"}));
    // The last level event must be zero on both sides, or the page would keep showing sound after
    // the stop.
    auto levels = listen_events("level", from);
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(json::compact(levels.back()), R"({"type":"level","mic":0.0,"system":0.0})");
}

// A lost side is said once it stayed lost for a moment of the session's runtime clock.
TEST_F(ListenCommandsTest, ALostMicrophoneIsSaidOnceItSettledOnTheRuntimesClock) {
    ok("listen_start");
    std::shared_ptr<audio::CaptureHealth> health;
    {
        std::lock_guard lock(m_);
        health = health_;
    }
    ASSERT_TRUE(health);
    const std::size_t from = page_->events().size();
    health->lost(AudioSource::Mic);
    // One millisecond short of the settling time a poll says nothing; at exactly kSettle it gives
    // one notice. The polls are made by hand so that the check falls right on that limit.
    advance(audio::CaptureHealth::kSettle - 1ms);
    health->poll();
    EXPECT_TRUE(listen_events("notice", from).empty());
    advance(1ms);
    health->poll();
    auto notices = listen_events("notice", from);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["message"], audio::kMicLostText);
    ok("listen_stop");
}

TEST_F(ListenCommandsTest, StartsAndStopsAreSerialised) {
    // Two quick starts: one session.
    auto first = send("listen_start");
    auto second = send("listen_start");
    auto a = first.wait().value;
    auto b = second.wait().value;
    EXPECT_EQ(a["conversationId"], b["conversationId"]);
    EXPECT_EQ(conversations(), 1);

    // Two stops: one answers the session, the other null.
    auto stop1 = send("listen_stop");
    auto stop2 = send("listen_stop");
    // Either stop may be served first, so the answers are compared as a set.
    std::set<std::string> stops = {stop1.wait().value.dump(), stop2.wait().value.dump()};
    EXPECT_EQ(stops, (std::set<std::string>{a["conversationId"].dump(), "null"}));

    // A start during a stop's grace period waits for the stop and is not overwritten by its idle.
    recognizers_->hang = true;
    ok("listen_start");
    auto stop = send("listen_stop");
    ASSERT_TRUE(wait_grace_timer());
    // Sent only once the timer is known to be set, so this start surely arrives while the stop is
    // still in its grace period.
    auto start = send("listen_start");
    advance(6000ms);
    stop.wait();
    auto started = start.wait().value;
    EXPECT_EQ(started["phase"], "listening");
    auto status = ok("listen_status");
    EXPECT_EQ(status["phase"], "listening");
    EXPECT_EQ(status["conversationId"], started["conversationId"]);
    // Looks at the whole history, so a late idle from the old stop would show up here. The new
    // session is still running, and TearDown takes it out.
    EXPECT_EQ(phases().back(), "listening");
}

TEST_F(ListenCommandsTest, PauseResumeAndLanguageReachTheSession) {
    // Without a session, a pause is no error: it answers the idle status.
    auto idle = ok("listen_pause");
    EXPECT_EQ(json::compact(idle),
              R"({"phase":"idle","conversationId":null,"startedAt":null,"elapsedSecs":0,"sources":[]})");
    auto started = ok("listen_start");
    advance(3s);
    const std::size_t from = page_->events().size();
    EXPECT_EQ(ok("listen_pause")["phase"], "paused");
    // Pausing twice is allowed and sends the status again, hence two paused phases in the list
    // below.
    EXPECT_EQ(ok("listen_pause")["phase"], "paused");
    auto resumed = ok("listen_resume");
    EXPECT_EQ(resumed["phase"], "listening");
    // The 3 s before the pause are kept across the resume, and the start time is not reset.
    EXPECT_EQ(resumed["elapsedSecs"], 3);
    EXPECT_EQ(resumed["startedAt"], started["startedAt"]);
    EXPECT_EQ(phases(from), (std::vector<std::string>{"paused", "paused", "listening"}));

    // Changing the language during a session keeps it in the same conversation, as the id answered
    // by the stop shows.
    ok("settings_patch", {{"patch", {{"stt", {{"languageCode", "ru"}}}}}});
    EXPECT_EQ(ok("listen_stop"), started["conversationId"]);
}

TEST_F(ListenCommandsTest, TranscriptsOfUnknownConversationsAreEmpty) {
    EXPECT_EQ(ok("transcript_lines", {{"conversationId", "nope"}}), json::Value::array());
    EXPECT_EQ(ok("transcript_text", {{"conversationId", "nope"}}), "");
    auto c = must(db_->create_conversation(db::ConversationKind::Listen, "M", std::nullopt, std::nullopt));
    // An offset of 61,000 ms is one minute and one second, shown as [01:01]; a line from the
    // system source is labelled Them.
    must(insert_transcript_line(*db_, c.id, AudioSource::System, "hello", 61'000, clock_.now_ms()));
    EXPECT_EQ(ok("transcript_text", {{"conversationId", c.id}}), "[01:01] Them: hello");
    auto lines = ok("transcript_lines", {{"conversationId", c.id}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["cleanText"], nullptr);
    EXPECT_EQ(lines[0]["speakerN"], nullptr);
}

TEST(MeetingTitle, EnglishMonthAndLocalTime) {
    // The title uses local time, so the zone is fixed first; tzset makes the C library read the
    // changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    // The milliseconds are 20,152 whole days and 50,820 s, which is 14 h 7 min. The day has no
    // leading zero, the minutes do.
    EXPECT_EQ(meeting_title(1'741'183'620'000), "Meeting Mar 5, 14:07");  // 2025-03-05 14:07 UTC
}

}  // namespace
}  // namespace tolvarin::listen
