// The system-audio thread's loop on the fake device layer and a fake clock.

#include "audio/system_audio.hpp"
#include "tests/audio/fake_devices.hpp"

#include <gtest/gtest.h>

namespace tolvarin::audio {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Runs the system-audio loop against fake devices and a fake clock, so no test waits for real time
// to pass. A test opens the loop, reports stream errors or makes the monitor fail, moves the clock
// with pass and then calls after_wait, where the loop reacts. Sound fed to a stream comes out as
// chunks on the receiver. The health test replays losses and returns through CaptureHealth, and
// the last test runs the same loop on a real thread, from start report to stop.
class SystemLoopTest : public ::testing::Test, public FakeCapture {};

TEST_F(SystemLoopTest, StartsOnTheMonitorAndSendsSystemChunks) {
    SystemAudioLoop loop(capture, env());
    // An empty optional from open means success; otherwise it holds the text of the failure.
    ASSERT_EQ(loop.open(), std::nullopt);
    ASSERT_EQ(devices.monitors_opened(), 1u);
    ASSERT_TRUE(feed(0));
    auto chunk = chunks.try_recv();
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(chunk->source, AudioSource::System);
    // One fed block arrives as 160 samples, already resampled and at an unchanged level of 0.25.
    EXPECT_EQ(chunk->samples, std::vector<float>(160, 0.25f));
}

TEST_F(SystemLoopTest, AStartFailureSaysWhy) {
    // Set before open, because the failure has to be in place when the monitor is first requested.
    // Its text ends up behind the loop's own prefix.
    devices.fail_monitor("Connection refused");
    SystemAudioLoop loop(capture, env());
    EXPECT_EQ(loop.open(), std::optional<std::string>("System audio capture failed to start: Connection refused"));
    EXPECT_FALSE(loop.has_stream());
}

TEST_F(SystemLoopTest, FollowsTheDefaultOutputSilently) {
    SystemAudioLoop loop(capture, env());
    ASSERT_EQ(loop.open(), std::nullopt);

    // Trouble that is not a move keeps the stream.
    ASSERT_TRUE(devices.report(0, StreamError{StreamErrorKind::Xrun, "overrun"}));
    pass(250ms);
    loop.after_wait();
    EXPECT_EQ(devices.monitors_opened(), 1u);

    // A new default output: the new default's monitor.
    ASSERT_TRUE(devices.report(0, StreamError{StreamErrorKind::RouteChanged, "new default"}));
    pass(250ms);
    loop.after_wait();
    EXPECT_EQ(devices.monitors_opened(), 2u);
    // The old stream must be gone once the new one is open, or both would deliver the same call
    // audio.
    EXPECT_FALSE(devices.alive(0));

    // The output goes and no other is there yet: retried every wait until one is.
    devices.fail_monitor("no default output device");
    // The failure is armed before the report so that the reopening in after_wait already meets it.
    // Index 1 is the stream opened after the route change.
    ASSERT_TRUE(devices.report(1, StreamError{StreamErrorKind::DeviceNotAvailable, "gone"}));
    pass(250ms);
    loop.after_wait();
    EXPECT_FALSE(loop.has_stream());
    // Without a stream the loop asks for a 500 ms wait, and each after_wait that follows is one
    // more attempt.
    EXPECT_EQ(loop.next_wait(), 500ms);
    pass(500ms);
    loop.after_wait();
    EXPECT_FALSE(loop.has_stream());
    devices.fail_monitor(std::nullopt);
    pass(500ms);
    loop.after_wait();
    ASSERT_TRUE(loop.has_stream());
    // Takes the newest stream by count, so the test does not depend on how many were built during
    // the retries.
    ASSERT_TRUE(feed(devices.streams_built() - 1));
    EXPECT_TRUE(chunks.try_recv().ok());
}

// What a session's capture threads say as their sides go and come back, on the fake clock: a
// loss is said once it settled, in one text when both sides went.
TEST_F(SystemLoopTest, CaptureHealthSaysWhatIsLostAndWhatIsBack) {
    using S = AudioSource;
    struct Step {
        enum { Lost, Back, Wait, SameBack } what;
        // The default lets a Wait step leave out the side, which it does not use.
        S side = S::Mic;
    };
    struct Case {
        const char* name;
        bool mic_present;
        std::vector<Step> steps;
        // The complete list of texts in order, so an extra or repeated message fails the case as
        // well.
        std::vector<std::string> said;
    };
    const std::string mic_lost = "Microphone disconnected. Waiting for one; the call audio is still transcribed.";
    const std::string call_lost = "Call audio disconnected. Waiting for it; your microphone is still transcribed.";
    const std::string both_lost =
        "The sound server stopped: neither your microphone nor the call audio is heard. Waiting for it to come back.";
    const std::string mic_back = "Microphone changed: now recording from Headset.";
    const Case cases[] = {
        {"the sound server stops and returns", true,
         {{Step::Lost, S::Mic}, {Step::Lost, S::System}, {Step::Wait}, {Step::Back, S::Mic}, {Step::Back, S::System}},
         {both_lost, mic_back, "Call audio is back."}},
        {"the microphone alone", true, {{Step::Lost, S::Mic}, {Step::Wait}, {Step::Back, S::Mic}}, {mic_lost, mic_back}},
        {"the call audio alone", true, {{Step::Lost, S::System}, {Step::Wait}, {Step::Back, S::System}},
         {call_lost, "Call audio is back."}},
        {"the call audio of a session without microphone", false, {{Step::Lost, S::System}, {Step::Wait}},
         {"Call audio disconnected. Waiting for it."}},
        {"one side, then the other", true, {{Step::Lost, S::Mic}, {Step::Wait}, {Step::Lost, S::System}, {Step::Wait}},
         {mic_lost, both_lost}},
        {"back before it settled: no loss to tell", true,
         {{Step::Lost, S::System}, {Step::Back, S::System}, {Step::Wait}}, {}},
        // The same microphone coming back is no change.
        {"the sound server returns with the same microphone", true,
         {{Step::Lost, S::Mic}, {Step::Lost, S::System}, {Step::Wait}, {Step::SameBack, S::Mic}, {Step::Back, S::System}},
         {both_lost, "Microphone is back.", "Call audio is back."}},
        {"the same microphone back before it settled", true,
         {{Step::Lost, S::Mic}, {Step::SameBack, S::Mic}, {Step::Wait}}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> said;
        // Each case gets its own health object, so no loss carries over from the case before. The
        // list is declared first and outlives the callback that writes to it.
        CaptureHealth health([&](const std::string& text) { said.push_back(text); }, timers);
        // Presence shapes the wording: with no microphone in the session, the call audio text does
        // not promise that one is still transcribed.
        health.set_present(S::Mic, c.mic_present);
        health.set_present(S::System, true);
        for (const auto& step : c.steps) {
            if (step.what == Step::Lost) health.lost(step.side);
            else if (step.what == Step::Back) health.back(step.side, "Headset");
            else if (step.what == Step::SameBack) health.back(step.side, "Headset", false);
            else {
                // The two passes add up to exactly kSettle, so a loss reported just before is due
                // by the second poll. Two losses before one Wait therefore become one text, while
                // a Wait between them gives two.
                pass(CaptureHealth::kSettle - 1ms);
                health.poll();
                pass(1ms);
                health.poll();
            }
        }
        EXPECT_EQ(said, c.said) << c.name;
    }
}

TEST_F(SystemLoopTest, TheThreadReportsOnceAndEndsOnStop) {
    auto [report_tx, report_rx] = runtime::oneshot<StartReport>();
    auto [stop_tx, stop_rx] = runtime::channel<Stop>(1);
    std::thread thread(system_audio_thread, SystemThreadInputs{std::move(report_tx), std::move(stop_rx), capture, env(), nullptr});
    // Blocks until the thread has tried to open its stream. The report follows the convention of
    // open, so nullopt means it started.
    auto report = report_rx.recv();
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(*report, std::nullopt);
    ASSERT_EQ(stop_tx.try_send(Stop{}), runtime::TrySend::Sent);
    // The join comes before the device check because the stream is released by the thread on its
    // way out.
    thread.join();
    EXPECT_FALSE(devices.alive(0));
}

}  // namespace
}  // namespace tolvarin::audio
