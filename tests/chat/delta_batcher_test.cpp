// Joining an answer's text pieces by frame, on a clock the test moves.

#include "chat/delta_batcher.hpp"
#include "tests/runtime/helpers.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tolvarin::llm::engine {
namespace {

using runtime::testing::FakeTime;
using runtime::testing::kGenerous;
using namespace std::chrono_literals;

class Sent {
public:
    void add(std::string text) {
        {
            std::lock_guard lock(mutex_);
            got_.push_back(std::move(text));
        }
        cv_.notify_all();
    }
    // Waits (generously) until `count` pieces were sent; what was sent then.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, kGenerous, [&] { return got_.size() >= count; });
        return got_;
    }
    std::vector<std::string> now() {
        std::lock_guard lock(mutex_);
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> got_;
};

TEST(DeltaBatcher, JoinsThePiecesOfOneFrameAndKeepsTheirOrder) {
    FakeTime time;
    Sent sent;
    DeltaBatcher batcher(time.timers, 16ms, [&](std::string text) { sent.add(std::move(text)); });

    // The first piece goes at once: a slow answer shows each word without waiting for a frame.
    batcher.add("Hel");
    EXPECT_EQ(sent.now(), std::vector<std::string>{"Hel"});
    // The rest of the frame waits, joined, for the frame's end.
    batcher.add("lo");
    batcher.add(", ");
    batcher.add("");
    time.advance(10ms);
    batcher.add("wor");
    EXPECT_EQ(sent.now().size(), 1u);
    time.advance(6ms);
    EXPECT_EQ(sent.wait_for(2), (std::vector<std::string>{"Hel", "lo, wor"}));

    // Within the next frame: waits again; an explicit flush (another message is due) sends it now.
    time.advance(1ms);
    batcher.add("ld");
    EXPECT_EQ(sent.now().size(), 2u);
    batcher.flush();
    EXPECT_EQ(sent.now(), (std::vector<std::string>{"Hel", "lo, wor", "ld"}));
    // After a quiet frame (its timer finds nothing left to send), a piece goes at once again.
    time.advance(20ms);
    batcher.add("!");
    EXPECT_EQ(sent.now(), (std::vector<std::string>{"Hel", "lo, wor", "ld", "!"}));
    batcher.flush();
    EXPECT_EQ(sent.now().size(), 4u);
}

// Text that reaches the bound within a frame goes without waiting for the frame's end; what
// follows still waits for it, and nothing is lost or reordered.
TEST(DeltaBatcher, TextThatReachesItsBoundGoesAtOnce) {
    FakeTime time;
    Sent sent;
    DeltaBatcher batcher(time.timers, 16ms, [&](std::string text) { sent.add(std::move(text)); }, 8);

    batcher.add("first");
    batcher.add("abc");
    batcher.add("defg");
    EXPECT_EQ(sent.now(), (std::vector<std::string>{"first"}));
    batcher.add("h");  // 8 bytes wait: they go now, within the frame
    EXPECT_EQ(sent.now(), (std::vector<std::string>{"first", "abcdefgh"}));
    batcher.add("a piece larger than the bound");
    EXPECT_EQ(sent.now().size(), 3u);
    batcher.add("ij");
    EXPECT_EQ(sent.now().size(), 3u);
    time.advance(16ms);
    EXPECT_EQ(sent.wait_for(4),
              (std::vector<std::string>{"first", "abcdefgh", "a piece larger than the bound", "ij"}));
}

// A batcher that ends with its timer armed sends nothing afterwards.
TEST(DeltaBatcher, SendsNothingOnceGone) {
    FakeTime time;
    Sent sent;
    {
        DeltaBatcher batcher(time.timers, 16ms, [&](std::string text) { sent.add(std::move(text)); });
        batcher.add("a");
        batcher.add("b");
        EXPECT_EQ(time.timers.pending(), 1u);
    }
    EXPECT_EQ(time.timers.pending(), 0u);
    time.advance(20ms);
    EXPECT_EQ(sent.now(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace tolvarin::llm::engine
