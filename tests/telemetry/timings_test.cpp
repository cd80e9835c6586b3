/*
 * Checks what the timing buffer accepts, how it shapes an entry into an event, and how it behaves
 * when full or shared between threads. Entries go in through record or the recorder interface and
 * come out through drain, which also empties the buffer. No server, settings or clock is involved,
 * since the spans are passed in directly.
 */
#include "telemetry/timings.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tolvarin::telemetry {
namespace {

using namespace std::chrono_literals;

TEST(TimingBuffer, RecordsWhatTheRulesKeep) {
    struct Case {
        const char* label;
        std::chrono::nanoseconds elapsed;
        const char* mode;
        std::optional<std::string_view> model;
        json::Value event;  // null: not recorded
    };
    // The hour limit applies to the exact span, before it is cut to milliseconds: 3600 s + 1 ns
    // would otherwise become 3,600,000 ms and be kept. Spans that come to zero are still recorded.
    const Case cases[] = {
        {"an hour exactly is kept", 3600s, "listen", std::nullopt,
         {{"metric", "m"}, {"ms", 3'600'000}, {"mode", "listen"}}},
        {"one nanosecond over an hour is dropped", 3600s + 1ns, "listen", std::nullopt, nullptr},
        {"milliseconds truncate", 1s + 234ms + 500us, "ask", "gpt-4o",
         {{"metric", "m"}, {"ms", 1234}, {"mode", "ask"}, {"model", "gpt-4o"}}},
        {"a blank model is absent", 5ms, "ask", " \t\n ", {{"metric", "m"}, {"ms", 5}, {"mode", "ask"}}},
        {"the model is trimmed", 5ms, "notes", "  claude \n", {{"metric", "m"}, {"ms", 5}, {"mode", "notes"}, {"model", "claude"}}},
        {"an empty mode has no key", 7ms, "", "x", {{"metric", "m"}, {"ms", 7}, {"model", "x"}}},
        {"a span below a millisecond is zero", 999us, "dictation", std::nullopt,
         {{"metric", "m"}, {"ms", 0}, {"mode", "dictation"}}},
        {"a negative span counts as zero", -5ms, "listen", std::nullopt, {{"metric", "m"}, {"ms", 0}, {"mode", "listen"}}},
    };
    for (const auto& c : cases) {
        TimingBuffer buffer;
        buffer.record("m", c.elapsed, c.mode, c.model);
        auto entries = buffer.drain();
        if (c.event.is_null()) {
            EXPECT_TRUE(entries.empty()) << c.label;
        } else {
            // Stops the test on a wrong count, since the next line reads the first entry.
            ASSERT_EQ(entries.size(), 1u) << c.label;
            EXPECT_EQ(entries[0].to_event().dump(), c.event.dump()) << c.label;
        }
    }
}

TEST(TimingBuffer, KeepsTheNewest500AndDrainsOldestFirst) {
    TimingBuffer buffer;
    // Each span equals its turn, so the values show which entries survive: 501 recordings into 500
    // places push out 1 and leave 2 to 501.
    for (int i = 1; i <= 501; ++i) buffer.record("m", std::chrono::milliseconds(i), "ask", std::nullopt);
    EXPECT_EQ(buffer.size(), kTimingCapacity);
    auto entries = buffer.drain();
    ASSERT_EQ(entries.size(), 500u);
    EXPECT_EQ(entries.front().ms, 2u);  // the first recording went
    EXPECT_EQ(entries.back().ms, 501u);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_TRUE(buffer.drain().empty());
}

TEST(TimingBuffer, TheRecorderInterfaceFeedsTheSameBuffer) {
    TimingBuffer buffer;
    TimingRecorder& recorder = buffer;
    // This string is a temporary, gone before the drain, so the entry cannot depend on it.
    recorder.record_timing("answer_start", 1500ms, "listen", std::string(" gpt-4o "));
    recorder.record_timing("answer_start", 20ms, "ask", std::nullopt);
    auto entries = buffer.drain();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].to_event().dump(), R"({"metric":"answer_start","ms":1500,"mode":"listen","model":"gpt-4o"})");
    EXPECT_EQ(entries[1].to_event().dump(), R"({"metric":"answer_start","ms":20,"mode":"ask"})");
}

TEST(TimingBuffer, ManyThreadsNeverOverfillIt) {
    TimingBuffer buffer;
    std::vector<std::thread> threads;
    // 8 threads with 1000 recordings each make 8000, far above the capacity, while another thread
    // drains. How many entries get dropped depends on scheduling, so only the upper limit is
    // checked.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&buffer] {
            for (int i = 0; i < 1000; ++i) buffer.record("capture_start", 1ms, "listen", std::nullopt);
        });
    }
    std::thread drainer([&buffer] {
        for (int i = 0; i < 50; ++i) EXPECT_LE(buffer.drain().size(), kTimingCapacity);
    });
    // The threads use the buffer by reference, so all of them must end before the last check and
    // before it is destroyed.
    for (auto& thread : threads) thread.join();
    drainer.join();
    EXPECT_LE(buffer.size(), kTimingCapacity);
}

}  // namespace
}  // namespace tolvarin::telemetry
