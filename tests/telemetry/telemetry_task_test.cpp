/*
 * Runs single telemetry passes, then the periodic task that repeats them, against a loopback
 * server. A test records timings into the shared buffer, runs a pass, and compares its outcome
 * with the requests the server saw, the rows of the sync log and what is left in the buffer. The
 * last test lets the runtime run the passes instead, driven by a fake clock, and learns of each
 * one through a callback.
 */
#include "tolvarin_version.hpp"
#include "telemetry/telemetry_task.hpp"

#include "runtime/periodic.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/timings.hpp"
#include "tests/telemetry/fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

namespace tolvarin::telemetry {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TelemetryFixture;

class TelemetryPassTest : public TelemetryFixture {
protected:
    void SetUp() override {
        TelemetryFixture::SetUp();
        // The answer a post gets unless a test sets another for the same path.
        peer_.on("POST", "/api/v1/telemetry", peers::Reply::empty(204));
    }
    // Reads the settings at the moment of the call, so a change made by set_server or set_timings
    // counts from the next pass on.
    TelemetryPass pass(TelemetryOptions options = {}) {
        return run_telemetry_pass(buffer_, settings_->get(), *db_, "0.7.18", options);
    }
    TimingBuffer buffer_;
};

TEST_F(TelemetryPassTest, PostsTheDrainedEntriesAndLogsTheRow) {
    buffer_.record("answer_start", 1234ms, "listen", " gpt-4o ");
    buffer_.record("capture_start", 80ms, "dictation", std::nullopt);
    buffer_.record("custom", 3ms, "", "  ");

    auto outcome = pass();
    EXPECT_EQ(outcome.events, 3u);
    EXPECT_FALSE(outcome.error);
    ASSERT_EQ(peer_.request_count(), 1u);
    auto request = peer_.requests()[0];
    // Compared as exact text, so the order of the keys matters too. The model arrives trimmed, and
    // a missing or blank model or an empty mode leaves its key out altogether.
    const std::string expected =
        R"({"platform":"linux","version":"0.7.18","events":[)"
        R"({"metric":"answer_start","ms":1234,"mode":"listen","model":"gpt-4o"},)"
        R"({"metric":"capture_start","ms":80,"mode":"dictation"},)"
        R"({"metric":"custom","ms":3}]})";
    EXPECT_EQ(request.body, expected);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), std::string(kProductUserAgent));
    EXPECT_FALSE(request.header("Authorization"));

    auto rows = sync_log();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "timings");
    // The title carries the number of events as text.
    EXPECT_EQ(rows[0].title, "3");
    EXPECT_EQ(rows[0].bytes, static_cast<std::int64_t>(expected.size()));
    EXPECT_TRUE(rows[0].ok);
    EXPECT_FALSE(rows[0].error);
    EXPECT_FALSE(rows[0].conversation_id);
    EXPECT_EQ(buffer_.size(), 0u);
}

TEST_F(TelemetryPassTest, ARefusedPostIsLoggedAndRecordedNotRetried) {
    struct Case {
        int status;
        const char* error;
    };
    // 599 has no standard reason phrase, so its message ends in a placeholder instead.
    const Case cases[] = {
        {404, "server answered 404 Not Found"},
        {503, "server answered 503 Service Unavailable"},
        {599, "server answered 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        peer_.queue("POST", "/api/v1/telemetry", peers::Reply::text(c.status, "nope"));
        // Needed in every round: the failed pass before it emptied the buffer, and an empty buffer
        // posts nothing.
        buffer_.record("notes", 2s, "notes", "m");
        auto outcome = pass();
        EXPECT_EQ(outcome.error, c.error);
        auto rows = sync_log();
        ASSERT_FALSE(rows.empty());
        EXPECT_FALSE(rows[0].ok);
        // The newest row comes first, so this is the row of the current case. The log text may
        // still hold earlier cases, but the status in each message tells them apart.
        EXPECT_EQ(rows[0].error, c.error);
        EXPECT_THAT(log_text(), HasSubstr(std::string("timings not sent: ") + c.error));
        EXPECT_EQ(buffer_.size(), 0u);  // the failed entries are gone
    }
}

TEST_F(TelemetryPassTest, NothingIsSentWhenOffOrEmpty) {
    set_timings(false);
    buffer_.record("answer_start", 1s, "ask", std::nullopt);
    auto off = pass();
    // Counts the entries taken out of the buffer, not those sent: one here, though nothing was
    // posted.
    EXPECT_EQ(off.events, 1u);
    EXPECT_FALSE(off.posted);
    EXPECT_EQ(buffer_.size(), 0u);  // emptied all the same

    // Turning timings back on does not bring back the entry recorded while they were off.
    set_timings(true);
    auto empty = pass();
    EXPECT_EQ(empty.events, 0u);
    EXPECT_FALSE(empty.posted);

    EXPECT_EQ(peer_.request_count(), 0u);
    EXPECT_TRUE(sync_log().empty());
}

TEST_F(TelemetryPassTest, TrailingSlashesOfTheServerAreTrimmed) {
    EXPECT_EQ(telemetry_url("https://example.test//"), "https://example.test/api/v1/telemetry");
    EXPECT_EQ(telemetry_url("https://example.test"), "https://example.test/api/v1/telemetry");
    set_server(peer_.url("//"));
    buffer_.record("answer_start", 1s, "ask", std::nullopt);
    EXPECT_FALSE(pass().error);
    ASSERT_EQ(peer_.request_count(), 1u);
    EXPECT_EQ(peer_.requests()[0].target, "/api/v1/telemetry");
}

TEST_F(TelemetryPassTest, AStalledPostEndsAtTheTimeOut) {
    peer_.on("POST", "/api/v1/telemetry", peers::Reply::stalled_head());
    buffer_.record("answer_start", 1s, "ask", std::nullopt);
    TelemetryOptions options;
    // The stalled reply never completes, so this limit has to end the pass; it is short to keep
    // the test quick.
    options.post_timeout = 300ms;
    auto outcome = pass(options);
    ASSERT_TRUE(outcome.error);
    auto rows = sync_log();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].ok);
    // The error alone would not show that the client also let go of its connection.
    EXPECT_TRUE(peer_.wait_for_hangups(1));
}

// The endless task on a fake clock: nothing before ten minutes, then one pass per interval.
TEST_F(TelemetryPassTest, TheTaskPostsEveryTenMinutesFromStart) {
    runtime::Runtime rt(runtime::Runtime::Options{.workers = 2, .clock = &clock_});
    // Guards passes, which the callback raises while the test's own thread reads it.
    std::mutex mutex;
    std::condition_variable cv;
    int passes = 0;
    TelemetryTaskOptions options;
    options.buffer = &buffer_;
    options.on_pass = [&](const TelemetryPass&) {
        std::lock_guard lock(mutex);
        ++passes;
        cv.notify_all();
    };
    auto wait_passes = [&](int count) {
        std::unique_lock lock(mutex);
        // The 20 s are real time, not the fake clock's. The count is tested before waiting, so a
        // pass that has already finished is not missed.
        return cv.wait_for(lock, 20s, [&] { return passes >= count; });
    };
    auto task = telemetry_task(rt, settings_, db_, "0.7.18", options);

    buffer_.record("answer_start", 1s, "ask", std::nullopt);
    clock_.advance(599s);
    // Moving the fake clock is followed by telling the timers, so that they look at the new time.
    rt.timers().clock_changed();
    EXPECT_EQ(rt.timers().pending(), 1u);
    {
        // The lock ends with this block, because wait_passes takes the same mutex later.
        std::lock_guard lock(mutex);
        EXPECT_EQ(passes, 0);
    }
    // 599 s + 1 s makes exactly the ten minutes of the first interval.
    clock_.advance(1s);
    rt.timers().clock_changed();
    ASSERT_TRUE(wait_passes(1));
    EXPECT_EQ(peer_.request_count(), 1u);

    buffer_.record("answer_start", 2s, "ask", std::nullopt);
    clock_.advance(600s);
    rt.timers().clock_changed();
    ASSERT_TRUE(wait_passes(2));
    EXPECT_EQ(peer_.request_count(), 2u);
    EXPECT_EQ(sync_log().size(), 2u);

    // Stopped at 1200 s, before the clock reaches the third interval at 1800 s, so the count has
    // to stay at two.
    task->stop();
    clock_.advance(600s);
    rt.timers().clock_changed();
    rt.shutdown();
    std::lock_guard lock(mutex);
    EXPECT_EQ(passes, 2);
}

}  // namespace
}  // namespace tolvarin::telemetry
