// Dictation from press to delivered text: a real settings file and database, a fake clock under
// the runtime's timers, a capture thread that hands out scripted chunks, and a recognition stream
// that answers scripted events once its audio ends.
#include "dictation/dictation.hpp"
#include "dictation/mouse_hook.hpp"
#include "dictation/paste.hpp"
#include "runtime/asio.hpp"
#include "keychain/keychain.hpp"
#include "stt/endpoint.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/peers/openai_peer.hpp"
#include "tests/peers/realtime_stt_peer.hpp"
#include "tests/support/recording_page.hpp"
#include "tests/support/recording_timings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tolvarin::dictation {
namespace {

using namespace std::chrono_literals;
using commands::testing::CommandsTest;
using test_support::must;

// ---- records ----

TEST(DictationRecords, StatesWritePhaseFirstThenTheirKeys) {
    // Each expected string is compared whole, so the order of the keys is checked along with their
    // values. The level 0.5 has an exact binary form, so the float writes out as 0.5 with no stray
    // digits.
    struct Case {
        DictationState state;
        const char* json;
    };
    const Case cases[] = {
        {DictationState::recording(0.5f, 160), R"({"phase":"recording","level":0.5,"elapsedMs":160})"},
        {DictationState::processing(), R"({"phase":"processing"})"},
        {DictationState::done("Hi.", true), R"({"phase":"done","text":"Hi.","pasted":true})"},
        {DictationState::cancelled(std::nullopt), R"({"phase":"cancelled","reason":null})"},
        {DictationState::cancelled("Nothing was heard."), R"({"phase":"cancelled","reason":"Nothing was heard."})"},
        {DictationState::error("boom"), R"({"phase":"error","message":"boom"})"},
    };
    // Compact output has no spaces, which is why a moved key or an omitted `"reason":null` would
    // fail the comparison.
    for (const auto& c : cases) EXPECT_EQ(json::compact(c.state.to_json()), c.json);
}

// An empty delay means the state is not final and the pill stays up, while 0 ms means hide now. A
// cancel is therefore split by its reason: with one there is something to read for 2.5 s, without
// one the pill goes at once.
TEST(DictationRecords, HideDelaysFollowTheFinalState) {
    EXPECT_EQ(hide_delay(DictationState::done("x", true)), 1200ms);
    EXPECT_EQ(hide_delay(DictationState::cancelled("Nothing was heard.")), 2500ms);
    EXPECT_EQ(hide_delay(DictationState::cancelled(std::nullopt)), 0ms);
    EXPECT_EQ(hide_delay(DictationState::error("x")), 2500ms);
    EXPECT_EQ(hide_delay(DictationState::recording(0, 0)), std::nullopt);
    EXPECT_EQ(hide_delay(DictationState::processing()), std::nullopt);
}

TEST(DictationRecords, SystemTextIsThePromptALineFeedAndTheRules) {
    // No system text is how asIs says that no model is involved; the raw words are then delivered
    // as they were recognised.
    EXPECT_EQ(style_system_text(settings::DictationStyle::AsIs), std::nullopt);
    auto email = style_system_text(settings::DictationStyle::Email);
    ASSERT_TRUE(email);
    EXPECT_EQ(*email,
              "Turn dictated text into the body of a short, polite, professional email: clear sentences, paragraphs "
              "where the topic changes, filler words removed.\nRules: keep the language of the dictation. Keep the "
              "speaker's wording, terms, names and numbers; never add facts, greetings or sign-offs that were not "
              "said. If a word looks misrecognised, keep it rather than guess. Output only the resulting text, with "
              "no quotes, preamble or explanation.");
    // These two styles are checked only at the join: their prompt has to end in a full stop,
    // followed by one line feed and the shared rules.
    for (auto style : {settings::DictationStyle::Clean, settings::DictationStyle::Code}) {
        auto text = style_system_text(style);
        ASSERT_TRUE(text);
        EXPECT_NE(text->find(".\nRules: keep the language"), std::string::npos);
    }
}

TEST(DictationRecords, ModelRepliesAreCleaned) {
    // Cleaning works from the outside in: surrounding blanks, then a code fence with the word that
    // follows it, then one pair of double quotes. The seventh case needs both of the last two
    // steps, the fence first and the quotes it had hidden after that.
    const std::pair<const char*, const char*> cases[] = {
        {"  Hello there.  ", "Hello there."},
        {"```text\nHello there.\n```", "Hello there."},
        {"```\nplain block\n```", "plain block"},
        {"```one two```", "two"},                 // the whole leading word goes, line break or not
        {"```日本語 text```", "text"},             // letters in the Unicode sense
        {"\"Quoted reply.\"", "Quoted reply."},
        {"```\n\"fenced and quoted\"\n```", "fenced and quoted"},
        {"\"", "\""},                             // one byte: not a pair of quotes
        {"``````", ""},
        {"", ""},
    };
    // The input is printed on a failure because several of the expected results look alike, two of
    // them being empty.
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_model_reply(in), out) << in;
}

// ---- the pill's placement ----

TEST(DictationIndicator, PillGoesBelowRightOfThePointerAndStaysInside) {
    // Two displays side by side, each given as left, top, width and height: the second starts at x
    // = 1440 and ends at 1440 + 1920 = 3360.
    std::vector<windows::Rect> displays{{0, 0, 1440, 900}, {1440, 0, 1920, 1080}};
    // Away from the edges the pill sits 18 to the right of the pointer and 22 below it: 100 + 18 =
    // 118 and 200 + 22 = 222.
    EXPECT_EQ(windows::indicator_position(100, 200, displays), std::make_pair(118.0, 222.0));
    // Bottom-right corner: the pill ends 4 inside the right and bottom edges.
    auto [x, y] = windows::indicator_position(1439, 899, displays);
    // Unlimited, the pill would start at 1439 + 18 = 1457, already on the second display. The
    // display under the pointer limits it instead, so with a width of 232 it starts at 1440 - 4 -
    // 232 = 1204.
    EXPECT_EQ(x + windows::kIndicatorWidth, 1440 - 4);
    // The same limit downwards: 899 + 22 = 921 lies below the display, so a pill 40 high starts at
    // 900 - 4 - 40 = 856.
    EXPECT_EQ(y + windows::kIndicatorHeight, 900 - 4);
    // On the second display its own edges count.
    EXPECT_EQ(windows::indicator_position(3350, 1070, displays), std::make_pair(3360.0 - 232 - 4, 1080.0 - 40 - 4));
    // No display under the pointer: no limit.
    EXPECT_EQ(windows::indicator_position(5000, 5000, displays), std::make_pair(5018.0, 5022.0));
}

// ---- press, release, finishing ----

struct Script {
    // The fakes hold this while they read or write the script, as they can run on other threads
    // than the test. captures_waiting is left out of it and is atomic, because it changes around a
    // wait that must not hold the lock.
    std::mutex m;
    // Two chunks of 1,600 samples, which at 16 kHz is 100 ms each, 200 ms in all. The hold is
    // measured on the fake clock and has no bearing on this length.
    std::vector<std::vector<float>> chunks{std::vector<float>(1600, 0.25f), std::vector<float>(1600, 0.5f)};
    // Not emptied by a recognition: every later dictation of the same test gets the same events
    // again, plus those added since.
    std::vector<stt::SttEvent> events;
    // Goes up when a recognition's audio has ended, not when the recognition opens, so it should
    // be read after the final state.
    int recognitions = 0;
    // Summed over all recognitions of the test, not just the last one.
    std::uint64_t samples = 0;
    std::optional<std::string> credentials_error;
    std::optional<std::string> capture_error;
    // The microphone opens only once this is ready (a slow device, a busy machine).
    std::optional<std::shared_future<void>> capture_gate;
    std::atomic<int> captures_waiting{0};
    std::vector<std::pair<std::string, std::string>> formats;  // system text, raw
    std::optional<std::string> format_reply;                  // none: the request fails
    // Filled before paste_error is looked at, so a paste that fails is listed here too.
    std::vector<std::pair<std::string, settings::DictationOutput>> pastes;
    std::optional<std::string> paste_error;
};

boost::asio::awaitable<std::optional<std::string>> scripted_recognition(std::shared_ptr<Script> script,
                                                                         stt::SttSessionConfig config,
                                                                         runtime::Receiver<std::vector<float>> audio,
                                                                         runtime::Sender<stt::SttEvent> events,
                                                                         runtime::CancelToken stop) {
    // Takes in audio until the receive fails, which happens when the sending side is gone or
    // `stop` is cancelled. Nothing is answered before that, so a test's words arrive only after
    // the release has ended the capture.
    std::uint64_t samples = 0;
    for (;;) {
        auto block = co_await runtime::async_recv(audio, stop);
        if (!block.ok()) break;
        samples += block->size();
    }
    // The length of the audio goes into the counter shared through the config before any event is
    // sent, so it is complete when the stream returns. The usage row is expected to hold this
    // number: 1,440,000 samples give 90,000 ms.
    config.audio_ms->fetch_add(stt::samples_to_ms(samples));
    std::vector<stt::SttEvent> script_events;
    {
        // The events are copied under the lock and sent after it is released, so whoever receives
        // them can reach a fake that takes the same lock.
        std::lock_guard lock(script->m);
        ++script->recognitions;
        script->samples += samples;
        script_events = script->events;
    }
    // A send that fails is ignored: the receiving side may already have gone, and that is no error
    // of the script.
    for (auto& e : script_events) (void)events.try_send(e);
    co_return std::nullopt;
}

// Drives a real manager with fake devices. A test fills script_, presses and releases, moves
// clock_ by hand, and then reads the states from page_, the rows from the database and the pill's
// shows and hides from the desktop's journal.
class DictationTest : public CommandsTest {
protected:
    // Set in the constructor so that it is in place before any SetUp runs. The same clock_ is
    // given to the manager in fake_env, so one advance moves both the measured hold and the
    // runtime's timers.
    DictationTest() { runtime_clock_ = &clock_; }

    void SetUp() override {
        // The base comes first: the app, store, database and desktop used below belong to it.
        CommandsTest::SetUp();
        page_ = std::make_shared<test_support::RecordingPage>("dictation");
        app_->add_page(page_);
        // Has to be in the services before env() is called, as the environment is built from those
        // services.
        app_->services().timings = timings_;
        // env() is virtual and is called here rather than in the constructor, where C++ would not
        // yet dispatch to the override of a derived fixture.
        manager_ = std::make_shared<DictationManager>(env());
        app_->services().dictation = manager_;
        // A price of 1.0 per hour keeps the expected costs easy to work out, and asIs keeps the
        // model out of the tests that do not choose another style.
        must(store_->patch({{"stt", {{"pricePerHour", 1.0}}}, {"dictation", {{"style", "asIs"}}}}));
    }
    // The last show or hide the desktop was asked for.
    std::string last_visibility() {
        // Shows and hides reach the desktop through the main queue, and no event loop runs here,
        // so the test has to drain the queue before it looks at the journal.
        shell::MainQueue::drain();
        std::string last;
        for (const auto& line : desktop_->journal()) {
            if (line == "panel dictation show" || line == "panel dictation hide") last = line;
        }
        return last;
    }
    // The same, once the pill's hide has been asked for (or a generous deadline has passed).
    std::string last_visibility_once_hidden() {
        // The deadline runs on the real steady clock. The fake clock stands still unless a test
        // moves it, so a loop bounded by it would never end.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (last_visibility() != "panel dictation hide" && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling a condition, not waiting for time
        }
        return last_visibility();
    }
    void TearDown() override {
        // A session that a test left open is taken out and dropped while the services it was built
        // on still exist; the base TearDown comes after it.
        manager_->take_session();
        CommandsTest::TearDown();
    }

    // The parts the manager runs with.
    virtual DictationEnv env() { return fake_env(); }

    // Starts from the app's own environment and replaces the clock, capture, credentials,
    // recognition, model request and paste. Each lambda holds its own shared pointer to the
    // script, so a call that outlasts the test body still finds it alive.
    DictationEnv fake_env() {
        DictationEnv env = app_dictation_env(app_->services());
        use_window_pill(env, *app_);
        env.clock = &clock_;
        auto script = script_;
        env.start_capture = [script](const std::optional<std::string>&,
                                     audio::CaptureSender capture) -> Result<audio::CaptureHandle> {
            // The gate is copied out under the lock and waited on without it. Waiting with the
            // lock held would block the test thread as soon as it touched the script, and it could
            // then never open the gate.
            std::vector<std::vector<float>> chunks;
            std::optional<std::shared_future<void>> gate;
            {
                std::lock_guard lock(script->m);
                gate = script->capture_gate;
            }
            if (gate) {
                // Raised before the wait and lowered after it, so a test that sees 1 knows that a
                // capture has got as far as the gate and the microphone counts as still opening.
                ++script->captures_waiting;
                gate->wait();
                --script->captures_waiting;
            }
            {
                std::lock_guard lock(script->m);
                // Error and chunks are read only after the gate has opened, so they are those in
                // force when the microphone opens, not when it was asked for.
                if (script->capture_error) return AppError::message(*script->capture_error);
                chunks = script->chunks;
            }
            // The stop channel is what keeps the microphone open: the thread hands over its chunks
            // at once, then blocks until a stop is sent or the sender goes away. Its end destroys
            // the moved-in capture sender, which closes the audio and lets the recognition finish.
            auto [stop_tx, stop_rx] = runtime::channel<audio::Stop>(1);
            // `mutable` is needed because sending and receiving change the captured channel ends;
            // the chunks are copied so that the script can change for the next dictation.
            std::thread thread([stop = std::move(stop_rx), capture = std::move(capture), chunks]() mutable {
                for (auto& c : chunks) (void)capture.try_send(audio::AudioChunk{audio::AudioSource::Mic, c});
                (void)stop.recv();
            });
            return audio::CaptureHandle(std::move(stop_tx), std::move(thread));
        };
        // A refusal here stands for a missing key: the press then fails before any recognition is
        // opened.
        env.credentials = [script](const settings::Settings&, std::optional<std::string>) -> Result<stt::SttSessionConfig> {
            std::lock_guard lock(script->m);
            if (script->credentials_error) return AppError::message(*script->credentials_error);
            return stt::SttSessionConfig{};
        };
        // The coroutine is a free function that takes its arguments by value, so its frame owns
        // them. A coroutine written as this lambda would reach the script through the lambda
        // object, which need not outlive the suspended call.
        env.recognize = [script](stt::SttSessionConfig config, runtime::Receiver<std::vector<float>> audio,
                                 runtime::Sender<stt::SttEvent> events, runtime::CancelToken stop,
                                 runtime::WatchReceiver<bool>) {
            return scripted_recognition(script, std::move(config), std::move(audio), std::move(events), stop);
        };
        env.format = [script](const settings::Settings&, db::Db&, const std::string& system_text,
                              const std::string& raw) -> Result<std::string> {
            std::lock_guard lock(script->m);
            // Recorded before the reply is chosen, so a failing request still shows what was
            // asked.
            script->formats.emplace_back(system_text, raw);
            if (!script->format_reply) return AppError::provider("model down");
            return *script->format_reply;
        };
        env.paste = [script](const std::string& text, settings::DictationOutput output) -> Result<bool> {
            std::lock_guard lock(script->m);
            script->pastes.emplace_back(text, output);
            if (script->paste_error) return AppError::message(*script->paste_error);
            // The result tells whether keys were sent: true for paste, false for clipboard mode.
            // It comes back as "pasted" in the final state.
            return output == settings::DictationOutput::Paste;
        };
        return env;
    }

    // Adds to the events already scripted and replaces none, so one call is enough for a test that
    // dictates the same words several times.
    void commits(std::vector<std::string> texts, std::optional<std::string> fatal = std::nullopt) {
        std::lock_guard lock(script_->m);
        for (auto& t : texts) script_->events.push_back(stt::SttEvent::Committed{t, audio::AudioSource::Mic});
        if (fatal) script_->events.push_back(stt::SttEvent::Notice{*fatal, audio::AudioSource::Mic, true});
    }

    void advance(std::chrono::milliseconds by) {
        // The clock moves first and the timers are told after it. The other way round they would
        // look at the old time, and waits that have just come due would stay asleep.
        clock_.advance(by);
        runtime_->timers().clock_changed();
    }
    // Waits until the runtime's timers hold a wait due at `when` (the recognition delay in place).
    bool wait_scheduled(runtime::TimePoint when) {
        // Tests call this before they move the clock. Had the clock moved first, a wait not yet
        // registered could be set from the later time and come due later than the test expects. A
        // result of false means that 30 s of real time passed without it.
        auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            auto due = runtime_->timers().scheduled();
            if (std::find(due.begin(), due.end(), when) != due.end()) return true;
            std::this_thread::sleep_for(1ms);  // polling a condition, not waiting for time
        }
        return false;
    }

    // Returns every state since the fixture began, as the page's events are not cleared between
    // dictations. Tests with several dictations remember the size and look only past it.
    std::vector<json::Value> states() {
        std::vector<json::Value> out;
        for (const auto& e : page_->events()) {
            // An event is kept as its name, a space and its JSON, so the prefix includes the
            // space; otherwise a longer event name with the same beginning would match too.
            const std::string prefix = std::string(kStateEvent) + " ";
            if (e.rfind(prefix, 0) == 0) out.push_back(json::Value::parse(e.substr(prefix.size())));
        }
        return out;
    }
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (const auto& s : states()) out.push_back(s["phase"].get<std::string>());
        return out;
    }
    // The first final state ("done", "cancelled" or "error") after `from` states, waiting for it.
    json::Value final_state(std::size_t from = 0) {
        auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            auto all = states();
            for (std::size_t i = from; i < all.size(); ++i) {
                auto phase = all[i]["phase"].get<std::string>();
                if (phase == "done" || phase == "cancelled" || phase == "error") return all[i];
            }
            // Part of a dictation's work may be waiting for the main thread, which is this one, so
            // it is drained on every round and not just at the end.
            shell::MainQueue::drain();
            std::this_thread::sleep_for(1ms);  // polling a condition, not waiting for time
        }
        // After the time limit the test is marked as failed and a null value returned, so the
        // caller's own comparison fails as well instead of hanging.
        ADD_FAILURE() << "no final state";
        return nullptr;
    }

    // Press, hold `held`, release; a hold of 250 ms or more lets the recognition open first.
    ReleaseOutcome dictate(std::chrono::milliseconds held) {
        // Taken before the press, so that pressed + 250 ms is the moment at which the recognition
        // delay ends.
        const auto pressed = clock_.monotonic();
        start(*manager_);
        // A failed start has no session and sets no recognition delay, and a short hold never
        // reaches its end; waiting in those cases would be pointless or would run into the time
        // limit.
        if (held >= kRecognitionDelay && manager_->has_session()) {
            // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
            // has to return one.
            EXPECT_TRUE(wait_scheduled(pressed + kRecognitionDelay));
        }
        advance(held);
        return release(*manager_);
    }

    std::int64_t count(const std::string& table) { return scalar("SELECT count(*) FROM " + table); }

    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::shared_ptr<test_support::RecordingPage> page_;
    std::shared_ptr<test_support::RecordingTimings> timings_ = std::make_shared<test_support::RecordingTimings>();
    std::shared_ptr<DictationManager> manager_;
};

TEST_F(DictationTest, HeldLongEnoughTheTextIsDeliveredStoredAndCounted) {
    // Two separate commits: the expected text shows that they are joined with a single space.
    commits({"hello", "world"});
    // Exactly 250 ms is the shortest hold that counts; 249 ms, tried further down, is too short.
    ASSERT_EQ(dictate(250ms), ReleaseOutcome::Finish);
    auto done = final_state();
    EXPECT_EQ(json::compact(done), R"({"phase":"done","text":"hello world","pasted":true})");
    auto all = phases();
    // The number of "recording" states is not fixed, as the level can be reported more than once.
    // Only the first state and the last two are therefore pinned down.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.front(), "recording");
    EXPECT_EQ(all[all.size() - 2], "processing");

    // asIs never asks the model; the row keeps raw == formatted and the style's name.
    EXPECT_TRUE(script_->formats.empty());
    auto rows = must(db_->dictations(10));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].raw, "hello world");
    EXPECT_EQ(rows[0].formatted, "hello world");
    EXPECT_EQ(rows[0].style, "asIs");
    // The duration is the hold on the fake clock, 250 ms, not the 200 ms of audio that the capture
    // handed out.
    EXPECT_EQ(rows[0].duration_ms, 250);

    // 3,200 samples = 200 ms of audio at 1.0 $/h.
    auto usage = must(db_->usage_rows_since(0));
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].category, "dictation");
    EXPECT_EQ(usage[0].provider, "ElevenLabs");
    EXPECT_EQ(script_->samples, 3200u);

    std::vector<std::string> names;
    for (const auto& t : timings_->entries()) names.push_back(t.name + "/" + t.detail);
    // Both timings are searched for by name and detail, so other entries and their order do not
    // matter.
    EXPECT_NE(std::find(names.begin(), names.end(), "capture_start/dictation"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "dictation_paste/dictation"), names.end());
}

TEST_F(DictationTest, UsageCostIsPricePerHourTimesAudio) {
    // 90,000 ms of audio at 1.0 $/h is 0.025 $.
    {
        std::lock_guard lock(script_->m);
        // 90 chunks of 16,000 samples are 90 s at 16 kHz. The key is held for only 300 ms, which
        // shows that the cost follows the audio sent: 90,000 / 3,600,000 h x 1.0 = 0.025.
        script_->chunks = std::vector<std::vector<float>>(90, std::vector<float>(16'000, 0.1f));
    }
    ASSERT_EQ(dictate(300ms), ReleaseOutcome::Finish);
    auto ended = final_state();
    EXPECT_EQ(ended["reason"], "Nothing was heard.");  // audio but no words: counted all the same
    auto cost = must(db_->with_conn([](db::Connection& conn) {
        // The columns are put into one string so that a single comparison covers cost, basis,
        // length and model; six decimals keep the tail of the floating-point value out of it.
        return conn.query_row("SELECT cost_usd, cost_basis, audio_ms, model FROM usage_events",
                              [](const db::Row& row) -> Result<std::string> {
                                  const double cost = TRY(row.real(0));
                                  const std::string basis = TRY(row.text(1));
                                  const std::int64_t audio = TRY(row.int64(2));
                                  const std::string model = TRY(row.text(3));
                                  return fmt::format("{:.6f} {} {} {}", cost, basis, audio, model);
                              });
    }));
    EXPECT_EQ(cost, "0.025000 estimate 90000 scribe_v3_live");
    // The usage row above exists although nothing was said, but history holds only dictations that
    // produced text.
    EXPECT_EQ(count("dictations"), 0);
}

TEST_F(DictationTest, CloudSpeechHasNoCostAndNoBudgetCheck) {
    // The 5.0 spent is well over the budget of 1.0, so the dictation can only go through if this
    // provider skips the budget check.
    must(store_->patch({{"stt", {{"provider", "tolvarin"}}}, {"costs", {{"monthlyBudgetUsd", 1.0}}}}));
    db::UsageEvent spent;
    spent.provider = "earlier";
    spent.cost_usd = 5.0;
    spent.cost_basis = db::CostBasis::Provider;
    must(db_->insert_usage_event(spent));
    commits({"cloud words"});
    ASSERT_EQ(dictate(400ms), ReleaseOutcome::Finish);
    EXPECT_EQ(final_state()["phase"], "done");
    // The cost has to be NULL and not 0: the minutes are covered by a subscription, so there is no
    // amount to record.
    auto basis = scalar("SELECT count(*) FROM usage_events WHERE provider = 'Tolvarin Cloud' AND "
                        "cost_basis = 'subscription' AND cost_usd IS NULL");
    EXPECT_EQ(basis, 1);
}

TEST_F(DictationTest, BudgetEqualToTheSpentAmountRefuses) {
    // 2.5 has an exact binary form, so budget and spending are truly equal and the test hits the
    // limit itself: spending that has reached the budget refuses, not just spending above it.
    must(store_->patch({{"costs", {{"monthlyBudgetUsd", 2.5}}}}));
    db::UsageEvent spent;
    spent.provider = "earlier";
    spent.cost_usd = 2.5;
    spent.cost_basis = db::CostBasis::Provider;
    must(db_->insert_usage_event(spent));
    // Only a press. The refusal comes at the start, before any session exists.
    start(*manager_);
    auto refused = final_state();
    EXPECT_EQ(refused["message"],
              "invalid input: This month's budget of $2.50 is used up ($2.50 spent). Raise it on the Usage page to "
              "continue.");
    EXPECT_FALSE(manager_->has_session());
    // The release of that press is consumed: short, and no "cancelled" follows the error.
    advance(100ms);
    // The press is remembered even though its start was refused, so the release has a hold of 100
    // ms to measure. It also uses the press up, which is why the second release below finds none.
    EXPECT_EQ(release(*manager_), ReleaseOutcome::TooShort);
    EXPECT_EQ(phases(), std::vector<std::string>{"error"});
    EXPECT_EQ(release(*manager_), ReleaseOutcome::NotPressed);
}

TEST_F(DictationTest, FailedStartsReportTheirErrorAndStillMeasureTheHold) {
    {
        std::lock_guard lock(script_->m);
        script_->capture_error = "No microphone found.";
    }
    // Finish describes the length of the hold, 300 ms, and not a result: there is no session, so
    // the error stays the final state.
    EXPECT_EQ(dictate(300ms), ReleaseOutcome::Finish);
    EXPECT_EQ(json::compact(final_state()), R"({"phase":"error","message":"No microphone found."})");
    {
        std::lock_guard lock(script_->m);
        script_->capture_error.reset();
        script_->credentials_error = "Add your ElevenLabs key on the Speech page.";
    }
    // The error of the first dictation is still in the list, so the search for the second one has
    // to start behind it.
    const auto before = states().size();
    EXPECT_EQ(dictate(100ms), ReleaseOutcome::TooShort);
    EXPECT_EQ(final_state(before)["message"], "Add your ElevenLabs key on the Speech page.");
    EXPECT_EQ(states().size(), before + 1);  // no "cancelled" after the error
}

// A press that cannot start says why on the pill, where the press was, and the pill goes with the
// error's own delay.
TEST_F(DictationTest, AFailedStartShowsWhyOnThePillWhereThePressWas) {
    const std::string missing = "invalid input: Add your ElevenLabs API key in Dashboard, Speech.";
    {
        std::lock_guard lock(script_->m);
        script_->credentials_error = missing;
    }
    // The pointer is put far from the press, so a pill placed by the pointer's present position
    // would show up as wrong.
    desktop_->set_cursor(std::make_pair(900.0, 700.0));
    start(*manager_, std::make_pair(300.0, 300.0));
    EXPECT_EQ(final_state()["message"], missing);
    ASSERT_NE(app_->window(windows::kDictationLabel), nullptr);
    // The press at 300, 300 plus the usual offset of 18 and 22.
    EXPECT_EQ(app_->window(windows::kDictationLabel)->position(), std::make_pair(318.0, 322.0));
    EXPECT_EQ(last_visibility(), "panel dictation show");

    // The hide is set when the error is reported, and the clock has not moved since the press, so
    // it is due 2,500 ms from now.
    ASSERT_TRUE(wait_scheduled(clock_.monotonic() + 2500ms));
    advance(2500ms);
    EXPECT_EQ(last_visibility_once_hidden(), "panel dictation hide");
    // The press is still waiting for its release after the pill has gone, and by now it has been
    // held for 2.5 s.
    EXPECT_EQ(release(*manager_), ReleaseOutcome::Finish);
}

TEST_F(DictationTest, RepeatedPressesAreIgnoredAndAShortHoldCancels) {
    start(*manager_);
    start(*manager_);  // the held key's auto-repeat
    // The second press adds no state of its own, so exactly one is listed. Restarting here would
    // also reset the start of the hold with each repeat of the key.
    EXPECT_EQ(phases(), std::vector<std::string>{"recording"});
    // One millisecond below the limit; 250 ms would finish the dictation.
    advance(249ms);
    EXPECT_EQ(release(*manager_), ReleaseOutcome::TooShort);
    EXPECT_EQ(json::compact(final_state()), R"({"phase":"cancelled","reason":null})");
    EXPECT_EQ(release(*manager_), ReleaseOutcome::NotPressed);
    EXPECT_FALSE(manager_->has_session());

    // The tap never reached the speech service; the next long press does, once.
    advance(1000ms);
    commits({"after the tap"});
    const auto before = states().size();
    ASSERT_EQ(dictate(250ms), ReleaseOutcome::Finish);
    EXPECT_EQ(final_state(before)["text"], "after the tap");
    std::lock_guard lock(script_->m);
    // The count stays at 1 although there were two presses. The usage table agrees: a tap leaves
    // no row, as no audio was sent for it.
    EXPECT_EQ(script_->recognitions, 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM usage_events"), 1);
}

TEST_F(DictationTest, NothingRecognisedCancelsWithTheFatalNoticeOrTheDefault) {
    // The script has no events yet, so the recognition ends without words or notices and the
    // default reason is used.
    ASSERT_EQ(dictate(300ms), ReleaseOutcome::Finish);
    EXPECT_EQ(json::compact(final_state()), R"({"phase":"cancelled","reason":"Nothing was heard."})");

    {
        std::lock_guard lock(script_->m);
        // This notice is not fatal and comes first. The expected reason shows that it is passed
        // over and that the fatal one after it is used.
        script_->events.push_back(stt::SttEvent::Notice{"Reconnecting…", audio::AudioSource::Mic, false});
        script_->events.push_back(stt::SttEvent::Notice{"Cloud minutes are used up.", audio::AudioSource::Mic, true});
    }
    const auto before = states().size();
    ASSERT_EQ(dictate(300ms), ReleaseOutcome::Finish);
    EXPECT_EQ(final_state(before)["reason"], "Cloud minutes are used up.");
    EXPECT_EQ(count("dictations"), 0);
    EXPECT_TRUE(script_->pastes.empty());
}

TEST_F(DictationTest, StylesAskTheModelAndFallBackToTheRawText) {
    must(store_->patch({{"dictation", {{"style", "email"}}}}));
    struct Case {
        std::optional<std::string> reply;
        const char* delivered;
    };
    // The replies go from usable to useless. In the last two cases the speaker's words must not be
    // lost, so the raw text is delivered and the dictation still ends as "done".
    const Case cases[] = {
        {"```text\nDear team, see you soon.\n```", "Dear team, see you soon."},
        {"\"Quoted.\"", "Quoted."},
        {"   ", "dear team see you"},   // empty after cleaning: the raw text
        {std::nullopt, "dear team see you"},  // the request failed: the raw text
    };
    // Called once outside the loop: the events stay in the script, so each of the four dictations
    // hears the same two commits.
    commits({"dear team", "see you"});
    for (const auto& c : cases) {
        {
            std::lock_guard lock(script_->m);
            script_->format_reply = c.reply;
        }
        const auto before = states().size();
        ASSERT_EQ(dictate(300ms), ReleaseOutcome::Finish);
        EXPECT_EQ(final_state(before)["text"], c.delivered);
        advance(10ms);
    }
    std::lock_guard lock(script_->m);
    ASSERT_EQ(script_->formats.size(), 4u);
    EXPECT_EQ(script_->formats[0].first, *style_system_text(settings::DictationStyle::Email));
    EXPECT_EQ(script_->formats[0].second, "dear team see you");
    // The newest row comes first, so index 0 belongs to the last case and index 3 to the first.
    auto rows = must(db_->dictations(-1));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].formatted, rows[0].raw);  // newest: the failed request
    EXPECT_EQ(rows[0].style, "email");
    EXPECT_EQ(rows[3].formatted, "Dear team, see you soon.");
}

TEST_F(DictationTest, ClipboardModeAndPasteFailures) {
    must(store_->patch({{"dictation", {{"output", "clipboard"}}}}));
    commits({"to the clipboard"});
    ASSERT_EQ(dictate(300ms), ReleaseOutcome::Finish);
    EXPECT_EQ(json::compact(final_state()), R"({"phase":"done","text":"to the clipboard","pasted":false})");
    // The paste timing belongs to the key press, and clipboard mode sends none.
    for (const auto& t : timings_->entries()) EXPECT_NE(t.name, "dictation_paste");

    must(store_->patch({{"dictation", {{"output", "paste"}}}}));
    {
        std::lock_guard lock(script_->m);
        // The message already says where the text is, and it has to reach the page unchanged.
        script_->paste_error = "cannot create a key event The text is on the clipboard.";
    }
    const auto before = states().size();
    ASSERT_EQ(dictate(300ms), ReleaseOutcome::Finish);
    EXPECT_EQ(final_state(before)["message"], "cannot create a key event The text is on the clipboard.");
    // The one row is from the clipboard dictation above; a dictation is stored only after its
    // delivery has worked.
    EXPECT_EQ(count("dictations"), 1);  // no row for the failed paste
    EXPECT_EQ(count("usage_events"), 2);  // its audio is counted all the same
}

TEST_F(DictationTest, EveryStoredDictationTrimsTheMonthOldHistory) {
    const std::int64_t now = clock_.now_ms();
    // The new row is stored at now + 300, so the limit lies at now + 300 - kHistoryKeepMs. "old"
    // is 301 ms before that and goes; "edge" is 200 ms after it and stays.
    exec("INSERT INTO dictations (id, raw, formatted, style, duration_ms, created_at) VALUES "
         "('old', 'a', 'a', 'asIs', 1, " + std::to_string(now - kHistoryKeepMs - 1) + "), "
         "('edge', 'b', 'b', 'asIs', 1, " + std::to_string(now - kHistoryKeepMs + 500) + ")");
    commits({"fresh"});
    ASSERT_EQ(dictate(300ms), ReleaseOutcome::Finish);
    EXPECT_EQ(final_state()["phase"], "done");
    // The new row is 300 ms later than `now`: "edge" is still inside 30 days of it.
    EXPECT_EQ(scalar("SELECT count(*) FROM dictations WHERE id = 'old'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM dictations WHERE id = 'edge'"), 1);
    EXPECT_EQ(count("dictations"), 2);
}

TEST_F(DictationTest, PillShowsNearThePointerAndHidesAfterTheFinalState) {
    desktop_->set_cursor(std::make_pair(100.0, 100.0));
    // Waits until a line appears instead of reading the journal once, as shows and hides come from
    // other threads by way of the main queue.
    auto journal_has = [&](const std::string& line) {
        auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            shell::MainQueue::drain();
            auto all = desktop_->journal();
            if (std::find(all.begin(), all.end(), line) != all.end()) return true;
            std::this_thread::sleep_for(1ms);  // polling a condition, not waiting for time
        }
        return false;
    };
    // Its webview is made by the first dictation, not before.
    EXPECT_EQ(app_->window(windows::kDictationLabel), nullptr);
    commits({"one"});
    ASSERT_EQ(dictate(300ms), ReleaseOutcome::Finish);
    ASSERT_EQ(final_state()["phase"], "done");
    ASSERT_NE(app_->window(windows::kDictationLabel), nullptr);
    // The pointer at 100, 100 plus the offset of 18 and 22.
    EXPECT_EQ(app_->window(windows::kDictationLabel)->position(), std::make_pair(118.0, 122.0));
    EXPECT_TRUE(journal_has("panel dictation show"));

    // "done" hides it 1.2 s later.
    desktop_->clear_journal();
    // The clock has not moved since the release, so the 1,200 ms count from now. Waiting for the
    // timer first makes sure that the advance finds it in place.
    ASSERT_TRUE(wait_scheduled(clock_.monotonic() + 1200ms));
    advance(1200ms);
    EXPECT_TRUE(journal_has("panel dictation hide"));

    // A short press hides at once.
    desktop_->clear_journal();
    // No advance between press and release: a hold of 0 ms is too short, and the cancel without a
    // reason has a delay of 0 ms, so the clock need not move for the hide.
    start(*manager_);
    EXPECT_EQ(release(*manager_), ReleaseOutcome::TooShort);
    EXPECT_TRUE(journal_has("panel dictation hide"));
}

TEST_F(DictationTest, ANewPressBeforeTheHideDelayKeepsThePill) {
    commits({"first"});
    ASSERT_EQ(dictate(300ms), ReleaseOutcome::Finish);
    // The fake clock stands still until the next advance, so this is also the moment of "done" and
    // the start of the first hide's 1,200 ms.
    const auto first_done = clock_.monotonic();
    ASSERT_EQ(final_state()["phase"], "done");
    ASSERT_TRUE(wait_scheduled(first_done + 1200ms));

    // Pressed again at once and held past the first dictation's hide time.
    const auto count_before = states().size();
    start(*manager_);
    // The second press happens at the same fake time as the first "done", so its recognition delay
    // ends at first_done + 250 ms.
    ASSERT_TRUE(wait_scheduled(first_done + kRecognitionDelay));
    // Passes both the recognition delay at 250 ms and the first hide at 1,200 ms while the second
    // dictation is still recording. This is the moment when a leftover hide could take the pill
    // away.
    advance(1300ms);
    auto until = std::chrono::steady_clock::now() + 30s;  // the first hide's wait has ended
    while (std::chrono::steady_clock::now() < until) {
        auto due = runtime_->timers().scheduled();
        // Only once the first hide's wait has left the timers has it had its chance to act;
        // checking earlier could pass just because it had not run yet.
        if (std::find(due.begin(), due.end(), first_done + 1200ms) == due.end()) break;
        std::this_thread::sleep_for(1ms);  // polling a condition, not waiting for time
    }
    ASSERT_EQ(release(*manager_), ReleaseOutcome::Finish);
    ASSERT_EQ(final_state(count_before)["phase"], "done");
    EXPECT_EQ(last_visibility(), "panel dictation show") << ::testing::PrintToString(desktop_->journal())
                                                         << ::testing::PrintToString(phases());

    // The second one's own delay still hides it.
    ASSERT_TRUE(wait_scheduled(clock_.monotonic() + 1200ms));
    advance(1200ms);
    EXPECT_EQ(last_visibility_once_hidden(), "panel dictation hide");
}

// ---- against the speech service's and a model's loopback peers ----

using peers::RealtimeSttPeer;

// Capture and paste stay scripted; the recognition speaks the realtime service's wire format to
// a loopback peer and the styles ask an OpenAI-compatible one.
class DictationPeersTest : public DictationTest {
protected:
    void SetUp() override {
        // The base SetUp already builds the manager through the env() below. The key and the model
        // provider are put in after that, but before the first press.
        DictationTest::SetUp();
        must(keychain::set(keychain::kSttElevenLabs, "sk_dictation"));
        // The peer's address is known only at run time, so it is spliced into the JSON text, which
        // is then parsed.
        must(store_->patch(json::parse(R"({"ai": {"chatProviderId": "p1", "fastProviderId": "p1", "providers": [
              {"id": "p1", "name": "Local GPT", "kind": "openAiCompatible", "baseUrl": ")" +
                                       model_.url("/v1") + R"(", "model": "gpt-test"}]}})")
                            .value()));
    }
    DictationEnv env() override {
        // Set before system_dictation_env is called, because that takes the same services and the
        // recognition must be pointed at the loopback peer and not at the real service.
        app_->services().speech_endpoint = std::make_shared<stt::SpeechServiceEndpoint>(
            must(stt::SpeechServiceEndpoint::rebased(stt_.origin())));
        auto env = fake_env();
        auto real = system_dictation_env(app_->services());
        // Only these three parts are real. Capture, paste and clock stay fake, so the tests need
        // no devices and still control the time.
        env.credentials = real.credentials;
        env.recognize = real.recognize;
        env.format = real.format;
        return env;
    }
    // A complete streamed answer: the text in one piece, the token counts, then the end marker.
    static peers::Reply model_says(const std::string& text) {
        return peers::openai::stream_reply(
            {peers::openai::delta(text), peers::openai::usage(200, 20), peers::openai::done()});
    }

    RealtimeSttPeer stt_;
    peers::HttpPeer model_;
};

TEST_F(DictationPeersTest, TheServicesCommitsBecomeTheDictation) {
    using Action = RealtimeSttPeer::Action;
    struct Case {
        const char* name;
        RealtimeSttPeer::Script script;
        std::string phase;
        std::string text_or_reason;
    };
    // Each script ends the connection itself, so the release comes after all it said.
    Case cases[] = {
        {"commits before a fatal error are kept",
         RealtimeSttPeer::Script{}
             .at_open(Action::text(RealtimeSttPeer::committed("First part.")))
             .at_open(Action::text(RealtimeSttPeer::committed("Second part.")))
             .at_open(Action::text(RealtimeSttPeer::error("quota_exceeded", "No credits left."))),
         "done", "First part. Second part."},
        {"a fatal error with nothing heard is the reason",
         RealtimeSttPeer::Script{}.at_open(Action::text(RealtimeSttPeer::error("auth_error", "Invalid key."))),
         "cancelled", "ElevenLabs rejected the API key. Invalid key."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number of connections so far is also the index of the next one, as they are counted
        // from 0.
        const auto connection = stt_.connection_count();
        stt_.script({c.script});
        const auto before = states().size();
        const auto pressed = clock_.monotonic();
        start(*manager_);
        ASSERT_TRUE(wait_scheduled(pressed + kRecognitionDelay));
        advance(300ms);
        ASSERT_TRUE(stt_.wait_for_connections(connection + 1));
        // The release waits until the peer has ended the connection. Released earlier, the
        // dictation could finish before the scripted messages had arrived.
        ASSERT_TRUE(stt_.wait_for_end(connection));
        ASSERT_EQ(release(*manager_), ReleaseOutcome::Finish);
        auto final = final_state(before);
        EXPECT_EQ(final["phase"], c.phase) << json::compact(final);
        // The key depends on the phase: a finished dictation has a text, a cancelled one a reason.
        EXPECT_EQ(final[c.phase == "done" ? "text" : "reason"], c.text_or_reason) << json::compact(final);
        const auto seen = stt_.connections().at(connection);
        EXPECT_NE(seen.target.find("audio_format=pcm_16000"), std::string::npos) << seen.target;
        EXPECT_EQ(seen.header("xi-api-key"), "sk_dictation");
    }
    std::lock_guard lock(script_->m);
    // One paste for two dictations: the one without words never gets as far as delivery.
    ASSERT_EQ(script_->pastes.size(), 1u);
    EXPECT_EQ(script_->pastes[0].first, "First part. Second part.");
}

TEST_F(DictationPeersTest, TheAudioReachesTheServiceAndEndsWithACommit) {
    ASSERT_EQ(dictate(300ms), ReleaseOutcome::Finish);
    EXPECT_EQ(json::compact(final_state()), R"({"phase":"cancelled","reason":"Nothing was heard."})");
    ASSERT_TRUE(stt_.wait_for_end(0));
    const auto audio = stt_.connections().at(0).audio;
    ASSERT_FALSE(audio.empty());
    // The commit on the last message tells the service that the audio is complete; without it the
    // final words could remain uncommitted.
    EXPECT_TRUE(audio.back().commit);
    EXPECT_EQ(peers::total_samples(audio), 3200u);  // both scripted chunks, nothing lost or doubled
    for (const auto& m : audio) EXPECT_TRUE(m.well_formed) << m.raw;
    EXPECT_EQ(count("usage_events"), 1);
}

TEST_F(DictationPeersTest, AStyleAsksTheModelAndItsReplyIsCleaned) {
    must(store_->patch({{"dictation", {{"style", "email"}}}}));
    // A lambda, because each dictation needs a fresh script with the same content.
    auto said = [] {
        return RealtimeSttPeer::Script{}
            .at_open(RealtimeSttPeer::Action::text(RealtimeSttPeer::committed("Um, send the report.")))
            .at_open(RealtimeSttPeer::Action::text(RealtimeSttPeer::error("quota_exceeded")));  // no reconnecting
    };
    // Unlike dictate(), this waits for the end of the connection between the hold and the release,
    // so the words are in before the dictation is finished.
    auto dictate_until_closed = [&] {
        const auto connection = stt_.connection_count();
        stt_.script({said()});
        const auto before = states().size();
        const auto pressed = clock_.monotonic();
        start(*manager_);
        EXPECT_TRUE(wait_scheduled(pressed + kRecognitionDelay));
        advance(300ms);
        EXPECT_TRUE(stt_.wait_for_end(connection));
        EXPECT_EQ(release(*manager_), ReleaseOutcome::Finish);
        return final_state(before);
    };
    model_.queue("POST", std::string(peers::openai::kPath), model_says("```text\nPlease find the report attached.\n```"));
    auto final = dictate_until_closed();
    EXPECT_EQ(final["phase"], "done");
    EXPECT_EQ(final["text"], "Please find the report attached.");

    auto requests = model_.requests_to("POST", peers::openai::kPath);
    // One reply was queued and one request is expected: a style asks the model once per dictation.
    ASSERT_EQ(requests.size(), 1u);
    auto body = requests[0].json_body();
    EXPECT_EQ(body["messages"][0]["content"], *style_system_text(settings::DictationStyle::Email));
    // The raw words travel as their own message after the system text, exactly as they were
    // recognised.
    EXPECT_EQ(body["messages"][1]["content"], "Um, send the report.");
    EXPECT_EQ(body["max_tokens"], 1500);

    // The model failing: the raw text is delivered.
    model_.queue("POST", std::string(peers::openai::kPath), peers::openai::error_reply(500, "overloaded"));
    final = dictate_until_closed();
    EXPECT_EQ(final["phase"], "done");
    EXPECT_EQ(final["text"], "Um, send the report.");
}

// ---- the middle-mouse trigger ----

class MouseTriggerTest : public DictationTest {
protected:
    // The trigger is given the store, the runtime and the manager, so it can be made only after
    // the base SetUp has built them.
    void SetUp() override {
        DictationTest::SetUp();
        trigger_ = std::make_shared<MouseTrigger>(hook_, store_, *runtime_, manager_);
        app_->services().mouse_trigger = trigger_;
    }
    bool wait_for(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            shell::MainQueue::drain();  // the hook's presses place the pill from another thread
            if (done()) return true;
            std::this_thread::sleep_for(1ms);  // polling a condition, not waiting for time
        }
        return false;
    }

    std::shared_ptr<platform::FakeMiddleButtonHook> hook_ = std::make_shared<platform::FakeMiddleButtonHook>();
    std::shared_ptr<MouseTrigger> trigger_;
};

TEST_F(MouseTriggerTest, ArmsFromTheSettingsAndInstallsOnce) {
    // Calling this with dictation off is no error; it leaves the trigger disarmed.
    must(set_mouse_hook(trigger_.get()));  // dictation off: nothing installed
    EXPECT_FALSE(trigger_->armed());
    EXPECT_EQ(hook_->installs(), 0);
    // The result of a press tells whether the trigger took it. False means that the click goes on
    // to the application under the pointer.
    EXPECT_FALSE(hook_->press(true));

    // The hook's own message has to come back unchanged. The failure must also leave nothing
    // marked as installed, or the next attempt would skip the installation.
    hook_->refusal = "The X server refused the mouse hook: another program holds the middle button.";
    must(store_->patch({{"dictation", {{"enabled", true}, {"trigger", "middleMouse"}}}}));
    auto refused = set_mouse_hook(trigger_.get());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), hook_->refusal);
    EXPECT_FALSE(mouse_hook_installed(trigger_.get()));

    hook_->refusal.clear();
    must(set_mouse_hook(trigger_.get()));
    // The second call finds the hook in place and only arms again, so the count stays at 1.
    must(set_mouse_hook(trigger_.get()));
    EXPECT_TRUE(mouse_hook_installed(trigger_.get()));
    EXPECT_EQ(hook_->installs(), 1);

    // The shortcut trigger: every middle click passes, the hook stays installed.
    must(store_->patch({{"dictation", {{"trigger", "shortcut"}}}}));
    must(set_mouse_hook(trigger_.get()));
    EXPECT_FALSE(hook_->press(true));
    EXPECT_FALSE(hook_->press(false));
    EXPECT_TRUE(mouse_hook_installed(trigger_.get()));
}

TEST_F(MouseTriggerTest, ShortClicksAreGivenBackLongOnesDictate) {
    must(store_->patch({{"dictation", {{"enabled", true}, {"trigger", "middleMouse"}}}}));
    must(set_mouse_hook(trigger_.get()));
    EXPECT_TRUE(hook_->press(true));
    // The press is handled on another thread, so the test waits for the session before it moves
    // the clock.
    ASSERT_TRUE(wait_for([&] { return manager_->has_session(); }));
    advance(100ms);
    EXPECT_TRUE(hook_->press(false));
    // The press was withheld from the application, so after a short hold of 100 ms the trigger has
    // to produce the click itself.
    ASSERT_TRUE(wait_for([&] { return hook_->clicks() == 1; }));
    EXPECT_EQ(json::compact(final_state()), R"({"phase":"cancelled","reason":null})");

    commits({"by the mouse"});
    const auto before = states().size();
    const auto pressed = clock_.monotonic();
    EXPECT_TRUE(hook_->press(true));
    ASSERT_TRUE(wait_for([&] { return manager_->has_session(); }));
    ASSERT_TRUE(wait_scheduled(pressed + kRecognitionDelay));
    advance(400ms);
    EXPECT_TRUE(hook_->press(false));
    EXPECT_EQ(final_state(before)["text"], "by the mouse");
    // Still the one click from the short press: a long hold is used up by the dictation and is not
    // passed on.
    EXPECT_EQ(hook_->clicks(), 1);
}

// However long the microphone takes to open, a quick click goes back to the application at its
// release, and the hold is measured between the press and the release as they happened.
TEST_F(MouseTriggerTest, AQuickClickGoesBackAtOnceWhileTheMicrophoneOpens) {
    must(store_->patch({{"dictation", {{"enabled", true}, {"trigger", "middleMouse"}}}}));
    must(set_mouse_hook(trigger_.get()));
    // The capture blocks on this promise, so the test decides when the microphone opens.
    std::promise<void> open_mic;
    {
        std::lock_guard lock(script_->m);
        script_->capture_gate = open_mic.get_future().share();
    }
    struct Case {
        const char* name;
        std::optional<platform::MiddleButtonHook::ServerTime> down, up;  // none: the trigger's clock
        std::chrono::milliseconds clock_between;
    };
    // In the last two cases the dictation's clock shows 400 ms, enough for a dictation, while the
    // server's times show a quick click; the server's times have to win. The wrap is at 2^32 =
    // 4,294,967,296, so from 4,294,967,290 to 40 it is 6 + 40 = 46 ms.
    const std::vector<Case> cases = {
        {"measured on the dictation's clock", std::nullopt, std::nullopt, 100ms},
        // The hook's thread heard of the release late; the server says it came 90 ms after the press.
        {"measured by the server", 10'000ms, 10'090ms, 400ms},
        // The server's clock wrapped around between the two.
        {"across the server clock's wrap", 4'294'967'290ms, 40ms, 400ms},
    };
    int clicks = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(hook_->press(true, std::nullopt, c.down));
        // Makes sure that the capture is really held at the gate, so the release below comes while
        // the microphone is still opening.
        ASSERT_TRUE(wait_for([&] { return script_->captures_waiting == 1; }));
        advance(c.clock_between);
        EXPECT_TRUE(hook_->press(false, std::nullopt, c.up));
        // Checked straight after the release, with no polling: the click has to be given back
        // within the release itself.
        EXPECT_EQ(hook_->clicks(), ++clicks) << "the click waited for the microphone";
        // The microphone opens long after; the press it started ends as a short one.
        advance(500ms);
        // Noted before the gate opens, as the "cancelled" state can follow immediately from
        // another thread.
        const auto before = states().size();
        open_mic.set_value();
        EXPECT_EQ(json::compact(final_state(before)), R"({"phase":"cancelled","reason":null})");
        EXPECT_FALSE(manager_->has_session());
        EXPECT_EQ(hook_->clicks(), clicks);  // given once
        // A promise can be fulfilled only once, so each round needs a new one, and the script has
        // to be given its future before the next press.
        open_mic = std::promise<void>();
        std::lock_guard lock(script_->m);
        script_->capture_gate = open_mic.get_future().share();
    }
    {
        // Takes the gate away, so a later capture would no longer wait; the promise left over from
        // the last round is fulfilled after it.
        std::lock_guard lock(script_->m);
        script_->capture_gate.reset();
    }
    open_mic.set_value();
}

// Armed with the middle button, the pill's page is made at once: a press that fails at once
// (no speech key) finds it listening.
TEST_F(MouseTriggerTest, ArmingMakesThePillReadyForTheFirstPress) {
    EXPECT_EQ(app_->window(windows::kDictationLabel), nullptr);
    must(store_->patch({{"dictation", {{"enabled", true}, {"trigger", "middleMouse"}}}}));
    must(set_mouse_hook(trigger_.get()));
    // No press is made here: arming alone has to create the window, and it is done by way of the
    // main queue, which wait_for drains.
    EXPECT_TRUE(wait_for([&] { return app_->window(windows::kDictationLabel) != nullptr; }));
}

TEST_F(MouseTriggerTest, ThePillOpensWhereThePressWasNotWhereThePointerWentSince) {
    must(store_->patch({{"dictation", {{"enabled", true}, {"trigger", "middleMouse"}}}}));
    must(set_mouse_hook(trigger_.get()));
    // The pointer has moved on by the time the press is handled (a busy machine, a quick click
    // handled before it).
    desktop_->set_cursor(std::make_pair(900.0, 700.0));
    // The position travels with the press. The pill is expected at 318, 322, which is 300 + 18 and
    // 300 + 22, and not next to the pointer at 900, 700.
    EXPECT_TRUE(hook_->press(true, std::make_pair(300.0, 300.0)));
    ASSERT_TRUE(wait_for([&] {
        // The window may not exist yet in the first rounds, so it is checked before its position
        // is read.
        auto pill = app_->window(windows::kDictationLabel);
        return pill && pill->position() == std::make_pair(318.0, 322.0);
    }));
    advance(400ms);
    EXPECT_TRUE(hook_->press(false, std::make_pair(900.0, 700.0)));
}

TEST_F(MouseTriggerTest, DisarmingWhileTheButtonIsHeldStillEndsTheDictation) {
    must(store_->patch({{"dictation", {{"enabled", true}, {"trigger", "middleMouse"}}}}));
    must(set_mouse_hook(trigger_.get()));
    commits({"still ends"});
    const auto pressed = clock_.monotonic();
    EXPECT_TRUE(hook_->press(true));
    ASSERT_TRUE(wait_for([&] { return manager_->has_session(); }));
    ASSERT_TRUE(wait_scheduled(pressed + kRecognitionDelay));

    // Turned off in the middle of a hold. The trigger has to remember that it took the press;
    // otherwise the release would pass by and the dictation would go on recording.
    must(store_->patch({{"dictation", {{"enabled", false}}}}));
    must(set_mouse_hook(trigger_.get()));
    advance(400ms);
    EXPECT_TRUE(hook_->press(false));  // the release of a taken press is taken
    EXPECT_EQ(final_state()["text"], "still ends");
    EXPECT_FALSE(manager_->has_session());
    // Disarmed: the next press passes and starts nothing.
    EXPECT_FALSE(hook_->press(true));
    EXPECT_FALSE(hook_->press(false));
}

// ---- paste ----

class PasteTest : public ::testing::Test {
protected:
    PasteTest() {
        devices.clipboard = clipboard;
        devices.keyboard = keyboard;
        // Reads the member on each call, so a test can change `trusted` after the devices have
        // been put together.
        devices.trusted = [this] { return trusted; };
        devices.timers = &timers;
    }
    // Runs the paste on its own thread, moving the clock once the restore wait is in place.
    Result<bool> paste(const std::string& text, settings::DictationOutput output) {
        // Written by the worker and read only after the join, so it needs no lock. The optional is
        // there because no result exists until the paste has returned.
        std::optional<Result<bool>> result;
        std::thread worker([&] { result.emplace(paste_text(devices, text, output)); });
        // Only a paste whose keys were sent waits to restore the clipboard. In the other cases no
        // timer ever appears, and the loop would use up its full 30 s.
        if (output == settings::DictationOutput::Paste && trusted && keyboard->error.empty()) {
            auto until = std::chrono::steady_clock::now() + 30s;
            while (timers.pending() == 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(1ms);  // polling a condition, not waiting for time
            }
            clock.advance(kRestoreWait);
            timers.clock_changed();
        }
        worker.join();
        return std::move(*result);
    }

    FakeClock clock;
    // Declared after the clock it refers to: members are built in the order of their declaration
    // and destroyed in reverse, so the clock outlives the timers.
    runtime::TimerService timers{clock};
    std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
    std::shared_ptr<platform::FakeKeyboard> keyboard = std::make_shared<platform::FakeKeyboard>();
    bool trusted = true;
    PasteDevices devices;
};

TEST_F(PasteTest, PastesThenPutsThePreviousContentsBack) {
    // Two formats, one of them 1 MiB, so the restore has to bring back every format whole and not
    // just the text.
    const platform::ClipboardContents previous{{"UTF8_STRING", "before"}, {"image/png", std::string(1 << 20, 'p')}};
    clipboard->copy_elsewhere(previous);
    std::string seen;
    // Reads the clipboard at the moment of the key press, which is when the receiving application
    // would be asked to paste.
    keyboard->on_chord = [&] { seen = clipboard->text(); };
    auto pasted = paste("dictated", settings::DictationOutput::Paste);
    ASSERT_TRUE(pasted.ok()) << pasted.error().display();
    EXPECT_TRUE(*pasted);
    EXPECT_EQ(seen, "dictated");
    EXPECT_EQ(clipboard->contents(), previous);

    // An empty clipboard is empty again.
    (void)clipboard->set_contents({});
    ASSERT_TRUE(paste("again", settings::DictationOutput::Paste).ok());
    EXPECT_TRUE(clipboard->contents().empty());
}

TEST_F(PasteTest, AChangeDuringTheWaitIsKept) {
    clipboard->copy_elsewhere({{"UTF8_STRING", "before"}});
    // The copy takes place at the key press, so it falls into the restore wait. Putting "before"
    // back would then destroy something the user has just copied.
    keyboard->on_chord = [&] { clipboard->copy_elsewhere({{"UTF8_STRING", "copied meanwhile"}}); };
    ASSERT_TRUE(paste("dictated", settings::DictationOutput::Paste).ok());
    EXPECT_EQ(clipboard->text(), "copied meanwhile");
}

TEST_F(PasteTest, ClipboardModeAndFailuresLeaveTheTextOnTheClipboard) {
    clipboard->copy_elsewhere({{"UTF8_STRING", "before"}});
    auto copied = paste("only copied", settings::DictationOutput::Clipboard);
    ASSERT_TRUE(copied.ok());
    // False is a success without a paste. The text stays, as nothing is restored in this mode.
    EXPECT_FALSE(*copied);
    EXPECT_EQ(clipboard->text(), "only copied");

    trusted = false;
    auto untrusted = paste("untrusted", settings::DictationOutput::Paste);
    ASSERT_FALSE(untrusted.ok());
    EXPECT_EQ(untrusted.error().display(),
              "Pasting needs an X11 session with the XTest and XInput2 extensions. The text is on the clipboard.");
    EXPECT_EQ(clipboard->text(), "untrusted");
    // Without the permission no key may be sent, but the text is put on the clipboard first, so it
    // can still be pasted by hand.
    EXPECT_EQ(keyboard->chords(), 0);

    trusted = true;
    keyboard->error = "cannot create a key event";
    auto failed = paste("no keys", settings::DictationOutput::Paste);
    ASSERT_FALSE(failed.ok());
    // The keyboard's error and the hint are joined with a space. The old contents are not put back
    // here, as the hint would then be untrue.
    EXPECT_EQ(failed.error().display(), "cannot create a key event The text is on the clipboard.");
    EXPECT_EQ(clipboard->text(), "no keys");
}

}  // namespace
}  // namespace tolvarin::dictation
