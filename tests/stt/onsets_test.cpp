// Where a stream's utterances began, from the blocks it took and when they reached it: audio a
// busy machine held back is placed where it was captured, audio that never came is quiet, and an
// onset is handed to one utterance only.

#include "stt/onsets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvarin::stt {
namespace {

using namespace std::chrono_literals;
using runtime::TimePoint;

const TimePoint t0{std::chrono::hours(1)};

std::vector<float> loud() { return std::vector<float>(1600, 0.2f); }
std::vector<float> quiet() { return std::vector<float>(1600, 0.0f); }

// A stream's 100 ms blocks as a script: "L" loud, "." quiet, each reaching the stream 100 ms after
// the one before; "_" 100 ms in which no block came; "b" the next block reaches the stream together
// with the one after it (audio held back).
struct Fed {
    VoiceOnsets voice;
    std::vector<TimePoint> arrived;  // of each block, in order
    TimePoint now = t0;
};
Fed feed(const std::string& script, Fed fed = {}) {
    int held = 0;
    for (char c : script) {
        if (c == '_') {
            fed.now += 100ms;
            continue;
        }
        if (c == 'b') {
            ++held;
            continue;
        }
        const auto block = c == 'L' ? loud() : quiet();
        fed.now += 100ms;
        if (held > 0) {
            // Held back: this block arrives with the next one.
            --held;
            (void)note_block(fed.voice, fed.now + 100ms * (held + 1), block);
            fed.arrived.push_back(fed.now + 100ms * (held + 1));
            continue;
        }
        (void)note_block(fed.voice, fed.now, block);
        fed.arrived.push_back(fed.now);
    }
    return fed;
}

TEST(Onsets, AnUtteranceBeginsWhereItsSpeechWasCaptured) {
    struct Case {
        const char* name;
        std::string script;
        std::chrono::milliseconds onset;  // after t0, of the utterance whose text comes at the end
    };
    const Case cases[] = {
        {"speech after a second of quiet audio", "LL..........LL", 1200ms},
        {"speech after a second in which no audio came", "LL__________LL", 1200ms},
        {"speech after nine tenths of quiet goes on", "LL.........LL", 0ms},
        {"speech held back for a second and a half goes on",
         "LL" + std::string(15, 'b') + std::string(15, 'L') + "L", 0ms},
        {"a held-back burst after real quiet is placed where it was captured",
         "LL" + std::string(20, '.') + std::string(5, 'b') + "LLLLLL", 2200ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fed fed = feed(c.script);
        auto onset = take_onset(fed.voice, t0);
        ASSERT_TRUE(onset.has_value());
        EXPECT_EQ(*onset - t0, c.onset);
    }
}

TEST(Onsets, EachOnsetIsTakenOnceAndANoiseNoTextFollowedIsLetGo) {
    // A noise, a second of quiet, speech: the text that comes is the speech's.
    Fed fed = feed("L" + std::string(12, '.') + "LL");
    EXPECT_EQ(take_onset(fed.voice, t0), t0 + 1300ms);
    EXPECT_EQ(take_onset(fed.voice, t0), std::nullopt) << "taken twice";
    EXPECT_EQ(last_loud(fed.voice), t0 + 1500ms);

    // Speech that went on after the first text: the next text's utterance began after it.
    note_commit(fed.voice);
    fed = feed("...L", std::move(fed));
    EXPECT_EQ(take_onset(fed.voice, t0), std::nullopt);
    EXPECT_EQ(loud_since_commit(fed.voice), t0 + 1800ms);
}

TEST(Onsets, AConnectionLetsGoWhatItsPredecessorHeardAndStartsAnUtterance) {
    // A noise heard by the first connection, never answered; the second connection opens with
    // nothing held and hears speech half a second after the noise.
    Fed fed = feed("L.....");
    note_connection(fed.voice, 0);
    fed = feed("LL", std::move(fed));
    EXPECT_EQ(take_onset(fed.voice, t0), t0 + 600ms) << "the old noise was taken for the speech";

    // Speech held while no connection was open goes first, in order, to the next connection.
    Fed held = feed("LL" + std::string(12, '.') + "LL" + std::string(12, '.') + "LL");
    const TimePoint opened = held.now + 50ms;
    note_connection(held.voice, 30 * 1600);
    EXPECT_EQ(take_onset(held.voice, opened), t0);
    EXPECT_EQ(take_onset(held.voice, opened), t0 + 1400ms);
    EXPECT_EQ(take_onset(held.voice, opened), t0 + 2800ms);
}

TEST(Onsets, APauseEndsTheUtterance) {
    Fed fed = feed("LLL");
    (void)take_onset(fed.voice, t0);
    note_break(fed.voice);
    fed = feed("LL", std::move(fed));
    EXPECT_EQ(take_onset(fed.voice, t0), t0 + 300ms);
}


// A sound that never stops under the stream (a hum, a fan) is its noise floor: speech well above it
// still begins an utterance, and a place in a connection's audio maps back to when it was captured,
// past the silence the connection sent while no audio came.
TEST(Onsets, SpeechOverASteadySoundBeginsAnUtteranceAndConnectionTimesMapToCapture) {
    const std::vector<float> hum(1600, 0.02f);  // loud by the fixed rule, a floor here
    Fed fed;
    for (int i = 0; i < 40; ++i) {
        fed.now += 100ms;
        (void)note_block(fed.voice, fed.now, hum);
    }
    ASSERT_TRUE(take_onset(fed.voice, t0).has_value());  // where the hum began: never answered
    note_commit(fed.voice);
    fed = feed("LL", std::move(fed));
    EXPECT_EQ(take_onset(fed.voice, t0), t0 + 4000ms) << "the speech over the hum began no utterance";

    Fed conn;
    note_connection(conn.voice, 0);
    conn = feed("..", std::move(conn));      // 0.0-0.2 s of the connection's audio
    note_filler(conn.voice, 1600);           // 0.2-0.3 s: silence sent, nothing captured
    conn.now += 500ms;                       // audio came back half a second later
    conn = feed("L", std::move(conn));       // 0.3-0.4 s of the connection's audio
    EXPECT_EQ(connection_time(conn.voice, 0.05), t0 + 50ms);
    EXPECT_EQ(connection_time(conn.voice, 0.35), t0 + 750ms);
    EXPECT_EQ(connection_time(conn.voice, 0.25), t0 + 200ms) << "inside the silence sent: where it was sent";
}

}  // namespace
}  // namespace tolvarin::stt
