// The connection loop's rules between connections, against the loopback fake on a fake clock:
// back-off and its one notice, the 30 s reset, the 300 s give-up, quiet time-limit reconnects
// and the end of the input while backing off.

#include "tests/stt/harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvarin::stt {
namespace {

using namespace testing;
using Ev = SttEvent;
using ::testing::ElementsAre;
constexpr auto Mic = AudioSource::Mic;
const std::string kLost = "Lost the connection to speech recognition. Reconnecting...";
const std::string kRefused500 = "ElevenLabs connection failed: the server answered 500 instead of switching protocols";

std::vector<Script> refusals(std::size_t n) { return std::vector<Script>(n, Script{.refuse_status = 500}); }

TEST(Loop, BackOffGrowsByFourHundredMillisecondsUpToFiveSecondsWithOneNotice) {
    StreamHarness h;
    h.peer.script(refusals(15));
    h.start();
    // The first failure is retried at once; the n-th waits min((n - 1) × 400 ms, 5 s).
    ASSERT_TRUE(h.peer.wait_for_connections(2));
    for (std::size_t failure = 2; failure <= 14; ++failure) {
        SCOPED_TRACE(failure);
        auto delay = std::min<std::chrono::milliseconds>((failure - 1) * 400ms, 5s);
        ASSERT_TRUE(h.wait_timer_in(delay));
        h.advance(delay - 1ms);
        EXPECT_EQ(h.peer.connection_count(), failure);
        h.advance(1ms);
        ASSERT_TRUE(h.peer.wait_for_connections(failure + 1));
    }
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
    EXPECT_THAT(h.buffered_events(), ElementsAre(notice(kLost)));
}

TEST(Loop, ExactlyThreeHundredSecondsOfFailuresIsRetriedTheNextFailureGivesUp) {
    StreamHarness h;
    h.peer.script(refusals(10));
    h.start();
    ASSERT_TRUE(h.peer.wait_for_connections(2));
    ASSERT_TRUE(h.wait_timer_in(400ms));
    h.advance(300s);  // the third attempt fails exactly 300 s after the first
    ASSERT_TRUE(h.peer.wait_for_connections(3));
    ASSERT_TRUE(h.wait_timer_in(800ms));
    h.advance(800ms);
    std::string text = "Speech recognition keeps disconnecting: " + kRefused500;
    EXPECT_EQ(h.result(), text);
    EXPECT_EQ(h.peer.connection_count(), 4u);
    EXPECT_EQ(h.buffered_events(),
              (std::vector<SttEvent>{notice(kLost), notice(text, true)}));
}

TEST(Loop, AConnectionThatLastedThirtySecondsStartsANewRun) {
    StreamHarness h;
    h.peer.script({Script{.refuse_status = 500}, Script{.refuse_status = 500},
                   Script{}.after(1, Action::drop()), Script{}.after(1, Action::drop())});
    h.start();
    ASSERT_TRUE(h.peer.wait_for_connections(2));
    ASSERT_TRUE(h.wait_timer_in(400ms));
    h.advance(400ms);
    EXPECT_THAT(h.events(3), ElementsAre(notice(kLost),
                                         notice("Speech recognition is back."), started()));
    // 30 s later the first keep-alive makes the fake drop the connection: retried at once, no
    // notice owed any more.
    h.advance(30s);
    EXPECT_EQ(h.next_event(), started());
    EXPECT_EQ(h.peer.connection_count(), 4u);
    // A drop after less than 30 s continues that new run: the second failure, the notice again.
    h.advance(1s);
    EXPECT_EQ(h.next_event(), notice(kLost));
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
}

TEST(Loop, TheSessionTimeLimitReconnectsQuietly) {
    StreamHarness h;
    auto limit = Script{}.at_open(Action::text(Peer::error("session_time_limit_exceeded")));
    h.peer.script({limit, limit});
    h.start();
    ASSERT_TRUE(h.peer.wait_for_connections(2));
    ASSERT_TRUE(h.wait_timer_in(400ms));
    h.advance(400ms);
    EXPECT_THAT(h.events(3), ElementsAre(started(), started(), started()));
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
    EXPECT_TRUE(h.buffered_events().empty());
}

TEST(Loop, InputClosedWhileBackingOffEndsWithSuccess) {
    StreamHarness h;
    h.peer.script(refusals(3));
    h.start();
    ASSERT_TRUE(h.peer.wait_for_connections(2));
    ASSERT_TRUE(h.wait_timer_in(400ms));
    h.send_audio(loud());  // kept in the backlog meanwhile
    h.close_audio();
    EXPECT_EQ(h.result(), std::nullopt);
    EXPECT_EQ(h.peer.connection_count(), 2u);
}

TEST(Loop, AudioHeldWhileBackingOffGoesOutFirst) {
    StreamHarness h;
    h.peer.script(refusals(2));
    h.start();
    ASSERT_TRUE(h.peer.wait_for_connections(2));
    ASSERT_TRUE(h.wait_timer_in(400ms));
    for (int i = 0; i < 5; ++i) h.send_audio(loud(500));
    ASSERT_TRUE(h.wait_until([&] { return h.audio_queued() == 0; }));
    h.advance(400ms);
    ASSERT_TRUE(h.peer.wait_for_audio(2, 2));
    auto audio = h.peer.connections().at(2).audio;
    EXPECT_EQ(audio[0].samples.size(), 1'600u);
    EXPECT_EQ(audio[1].samples.size(), 900u);
    h.stop.cancel();
    EXPECT_EQ(h.result(), std::nullopt);
}

}  // namespace
}  // namespace tolvarin::stt
