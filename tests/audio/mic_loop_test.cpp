// The microphone's open routine and capture loop, on the fake device layer and a fake clock.

#include "audio/mic.hpp"
#include "core/log.hpp"
#include "tests/audio/fake_devices.hpp"
#include "tests/support/basics.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <fstream>
#include <future>
#include <sstream>

namespace tolvarin::audio {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The wording under FollowingDefault; LostOnly leaves off the part about the call audio.
constexpr const char* kLost = "Microphone disconnected. Waiting for one; the call audio is still transcribed.";

class MicLoopTest : public ::testing::Test, public FakeCapture {
protected:
    // Only builds the loop. The test calls open() itself and then plays the thread's part: pass()
    // moves the time that next_wait() asked for, and after_wait() does the work due at that time.
    MicLoop loop(MicNotices notices, std::optional<std::string> device = std::nullopt) {
        return MicLoop(std::move(device), capture, notices, notice_fn(), env());
    }
};

TEST_F(MicLoopTest, FirstOpenPicksTheNamedDeviceElseTheDefault) {
    struct Case {
        std::optional<std::string> configured;
        const char* device;
        const char* name;
        bool follows_default;
    } cases[] = {
        {"USB Microphone", "alsa_input.usb", "USB Microphone", false},
        {"usb microphone", "alsa_input.builtin", "Built-in Microphone", true},  // byte for byte
        {"Gone Headset", "alsa_input.builtin", "Built-in Microphone", true},
        {std::nullopt, "alsa_input.builtin", "Built-in Microphone", true},
    };
    // Each case opens one more stream on the same fake devices, so the checks look at latest() and
    // not at a fixed index.
    for (const auto& c : cases) {
        MicLoop mic = loop(MicNotices::FollowingDefault, c.configured);
        ASSERT_EQ(mic.open(), std::nullopt);
        EXPECT_EQ(devices.device_of(latest()), c.device);
        EXPECT_EQ(mic.device(), c.name);
    }
    // Falling back from a missing name to the default input is silent at the first open, even
    // under FollowingDefault.
    EXPECT_TRUE(taken_notices().empty());

    // A list that cannot be read is no reason to fail: the default input.
    devices.fail_list(true);
    // The USB microphone is still there, but with the list unreadable its name cannot be matched
    // to a device, so open() succeeds on the default.
    MicLoop mic = loop(MicNotices::None, "USB Microphone");
    ASSERT_EQ(mic.open(), std::nullopt);
    EXPECT_EQ(devices.device_of(latest()), "alsa_input.builtin");
}

TEST_F(MicLoopTest, ADeviceWithoutAReadableNameIsCalledMicrophone) {
    // The device has an id but no name; open() still succeeds and device() gives a fixed word in
    // place of the name.
    devices.set_devices({{"alsa_input.odd", std::nullopt}});
    devices.set_default("alsa_input.odd");
    MicLoop mic = loop(MicNotices::None);
    ASSERT_EQ(mic.open(), std::nullopt);
    EXPECT_EQ(mic.device(), "microphone");
}

// Each stage of opening has its own text: no default input, no usable config, a stream that cannot
// be built, and one that is built but does not start. The last three put their prefix before the
// device layer's own message.
TEST_F(MicLoopTest, OpenFailuresSayWhy) {
    struct Case {
        std::function<void()> arrange;
        const char* text;
    } cases[] = {
        {[&] { devices.set_default(std::nullopt); }, "No microphone found."},
        {[&] { devices.set_config("alsa_input.builtin", AppError::message("Sample format is not supported")); },
         "Microphone config: Sample format is not supported"},
        {[&] { devices.fail_build("Device or resource busy"); }, "Cannot open microphone: Device or resource busy"},
        {[&] { devices.fail_play("Access denied"); }, "Cannot start microphone: Access denied"},
    };
    for (const auto& c : cases) {
        // Everything a case may have broken is restored first. Otherwise the config error of the
        // second case would still be set when the third one tests a failing build.
        devices.set_default("alsa_input.builtin");
        devices.set_config("alsa_input.builtin", platform::InputConfig{});
        devices.fail_build(std::nullopt);
        devices.fail_play(std::nullopt);
        c.arrange();
        // FollowingDefault would send notices, so the empty list at the end shows that a failed
        // first open is only returned to the caller, not announced.
        MicLoop mic = loop(MicNotices::FollowingDefault);
        EXPECT_EQ(mic.open(), std::optional<std::string>(c.text));
        EXPECT_FALSE(mic.has_stream());
    }
    EXPECT_TRUE(taken_notices().empty());
}

TEST_F(MicLoopTest, BuffersBecomeMicChunksAtSixteenKilohertz) {
    // At 16 kHz mono there is nothing to resample or mix, so the three samples come out one for
    // one and only the scaling shows: -32768 / 32768 = -1.0 and 16384 / 32768 = 0.5.
    devices.set_config("alsa_input.builtin", platform::InputConfig{16'000, 1, platform::SampleFormat::I16});
    MicLoop mic = loop(MicNotices::None);
    ASSERT_EQ(mic.open(), std::nullopt);
    const std::vector<std::int16_t> block = {-32768, 0, 16384};
    ASSERT_TRUE(devices.deliver(latest(), platform::InputData(std::span<const std::int16_t>(block))));
    auto chunk = chunks.try_recv();
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(chunk->source, AudioSource::Mic);
    EXPECT_EQ(chunk->samples, (std::vector<float>{-1.0f, 0.0f, 0.5f}));

    // A block too short for one frame yields no chunk (but still counts as a buffer).
    devices.set_config("alsa_input.builtin", platform::InputConfig{48'000, 2, platform::SampleFormat::F32});
    // The first loop's stream is still open, so latest() now means this one.
    MicLoop stereo = loop(MicNotices::None);
    ASSERT_EQ(stereo.open(), std::nullopt);
    const std::vector<float> half = {0.5f};
    // The short buffer comes at 1500 ms and the check at 3499 ms: 1999 ms after that buffer, but
    // well over two seconds after the open.
    pass(1500ms);
    ASSERT_TRUE(devices.deliver(latest(), platform::InputData(std::span<const float>(half))));
    EXPECT_EQ(chunks.try_recv().error(), runtime::WaitError::Empty);
    pass(1999ms);
    stereo.after_wait();
    EXPECT_TRUE(devices.alive(latest())) << "the short buffer was a sign of life";
}

TEST_F(MicLoopTest, TwoSecondsWithoutABufferIsALoss) {
    MicLoop mic = loop(MicNotices::FollowingDefault);
    ASSERT_EQ(mic.open(), std::nullopt);
    // With a stream open the loop wakes four times a second to look for errors and silence;
    // without one it waits 500 ms between attempts.
    EXPECT_EQ(mic.next_wait(), 250ms);
    pass(1999ms);
    mic.after_wait();
    EXPECT_EQ(devices.streams_built(), 1u);
    // This buffer comes at 1999 ms, so the check at 3998 ms sees 1999 ms of silence and keeps the
    // stream. One millisecond more makes exactly 2000, which already counts as a loss.
    ASSERT_TRUE(feed(0));
    pass(1999ms);
    mic.after_wait();
    EXPECT_EQ(devices.streams_built(), 1u) << "a buffer restarts the count";
    pass(1ms);
    // One call does both halves of the recovery: it drops stream 0 and opens stream 1.
    mic.after_wait();
    EXPECT_EQ(devices.streams_built(), 2u);
    EXPECT_FALSE(devices.alive(0));
    EXPECT_TRUE(devices.alive(1));
    EXPECT_TRUE(taken_notices().empty()) << "the same device again is no change";
}

TEST_F(MicLoopTest, OnlyLossKindsOfErrorsReopen) {
    const StreamErrorKind kinds[] = {StreamErrorKind::DeviceBusy, StreamErrorKind::HostUnavailable, StreamErrorKind::Xrun,
                                     StreamErrorKind::Backend, StreamErrorKind::RouteChanged,
                                     StreamErrorKind::DeviceNotAvailable};
    for (auto kind : kinds) {
        // A new set of devices for each kind, so the stream is always index 0 and the count of
        // built streams starts from none.
        FakeCapture fresh;
        // Declared after fresh and so destroyed before it, as env() holds pointers into fresh.
        MicLoop mic(std::nullopt, fresh.capture, MicNotices::FollowingDefault, {}, fresh.env());
        ASSERT_EQ(mic.open(), std::nullopt);
        ASSERT_TRUE(fresh.devices.report(0, StreamError{kind, "trouble"}));
        // A buffer arriving after the error does not cancel it: the two loss kinds still lead to a
        // new stream. It also keeps silence out of the picture for the others.
        ASSERT_TRUE(fresh.feed(0));
        fresh.pass(250ms);
        mic.after_wait();
        // Only these two mean that the stream no longer serves the right device. After any other
        // kind in the list the loop keeps the stream it has.
        bool loss = kind == StreamErrorKind::RouteChanged || kind == StreamErrorKind::DeviceNotAvailable;
        EXPECT_EQ(fresh.devices.streams_built(), loss ? 2u : 1u) << static_cast<int>(kind);
        // The dropped stream's errors do not count against the next one.
        fresh.pass(250ms);
        mic.after_wait();
        EXPECT_EQ(fresh.devices.streams_built(), loss ? 2u : 1u) << static_cast<int>(kind);
    }
}

// The configured name counts for the first open only. The USB microphone is still listed when its
// stream reports the loss, yet the reopen goes to the default input.
TEST_F(MicLoopTest, ReopensUseTheDefaultInputNotTheConfiguredDevice) {
    MicLoop mic = loop(MicNotices::FollowingDefault, "USB Microphone");
    ASSERT_EQ(mic.open(), std::nullopt);
    ASSERT_EQ(devices.device_of(0), "alsa_input.usb");
    ASSERT_TRUE(devices.report(0, StreamError{StreamErrorKind::DeviceNotAvailable, "gone"}));
    pass(250ms);
    mic.after_wait();
    ASSERT_EQ(devices.streams_built(), 2u);
    EXPECT_EQ(devices.device_of(1), "alsa_input.builtin");
    // The reopen worked at the first attempt, so there is no notice of a loss, only one of the new
    // name.
    EXPECT_EQ(taken_notices(), std::vector<std::string>{"Microphone changed: now recording from Built-in Microphone."});
}

TEST_F(MicLoopTest, NoticesOfEachBody) {
    struct Case {
        MicNotices notices;
        // Expected after each of the two losses below, so a second run must give the same notices
        // as the first.
        std::vector<std::string> when_lost;
        std::vector<std::string> when_back;
    } cases[] = {
        {MicNotices::FollowingDefault, {kLost}, {"Microphone changed: now recording from Headset."}},
        {MicNotices::LostOnly, {"Microphone disconnected. Waiting for one."}, {}},
        {MicNotices::None, {}, {}},
    };
    for (const auto& c : cases) {
        FakeCapture f;
        MicLoop mic(std::nullopt, f.capture, c.notices, f.notice_fn(), f.env());
        ASSERT_EQ(mic.open(), std::nullopt);
        // The only microphone goes: one notice for the whole run of failed reopens.
        f.devices.set_default(std::nullopt);
        // The default is gone before the error is reported, so the reopen in after_wait() fails
        // and the loop is left without a stream.
        ASSERT_TRUE(f.devices.report(0, StreamError{StreamErrorKind::DeviceNotAvailable, "gone"}));
        f.pass(250ms);
        mic.after_wait();
        EXPECT_FALSE(mic.has_stream());
        EXPECT_EQ(mic.next_wait(), 500ms);
        // Four more failed attempts over two seconds; none of them may add a notice to the first.
        for (int i = 0; i < 4; ++i) {
            f.pass(500ms);
            mic.after_wait();
        }
        EXPECT_EQ(f.taken_notices(), c.when_lost);
        // A headset arrives.
        f.devices.set_devices({{"bluez_input.headset", "Headset"}});
        f.devices.set_default("bluez_input.headset");
        f.pass(500ms);
        mic.after_wait();
        EXPECT_TRUE(mic.has_stream());
        // The return is announced under FollowingDefault only, and as a change, because Headset is
        // not the name that was lost.
        EXPECT_EQ(f.taken_notices(), c.when_back);
        // It goes too: a new run gives a new notice.
        f.devices.set_default(std::nullopt);
        ASSERT_TRUE(f.devices.report(f.latest(), StreamError{StreamErrorKind::DeviceNotAvailable, "gone"}));
        f.pass(250ms);
        mic.after_wait();
        // The successful reopen ended the first run of failures, so this loss is announced afresh.
        EXPECT_EQ(f.taken_notices(), c.when_lost);
    }
}

TEST_F(MicLoopTest, TheSameMicrophoneComingBackIsNoChange) {
    MicLoop mic = loop(MicNotices::FollowingDefault);
    ASSERT_EQ(mic.open(), std::nullopt);
    // Kept so that the very same device can be made the default again.
    const std::string device = devices.device_of(0);
    // The sound server goes, and comes back with the same microphone.
    devices.set_default(std::nullopt);
    ASSERT_TRUE(devices.report(0, StreamError{StreamErrorKind::DeviceNotAvailable, "gone"}));
    pass(250ms);
    mic.after_wait();
    EXPECT_EQ(taken_notices(), std::vector<std::string>{kLost});
    devices.set_default(device);
    pass(500ms);
    mic.after_wait();
    ASSERT_TRUE(mic.has_stream());
    // Since the loss was announced, the return is too, though the name is unchanged. A reopen of
    // the same device that works at once, as in TwoSecondsWithoutABufferIsALoss, says nothing.
    EXPECT_EQ(taken_notices(), std::vector<std::string>{"Microphone is back."});
}

TEST_F(MicLoopTest, ARouteChangeToAnotherNameIsAnnounced) {
    MicLoop mic = loop(MicNotices::FollowingDefault);
    ASSERT_EQ(mic.open(), std::nullopt);
    devices.set_default("alsa_input.usb");
    // The built-in microphone is still there; only the default has moved. The loop changes over
    // within one after_wait(), so no lost notice comes before the change.
    ASSERT_TRUE(devices.report(0, StreamError{StreamErrorKind::RouteChanged, "new default"}));
    pass(250ms);
    mic.after_wait();
    EXPECT_EQ(devices.device_of(1), "alsa_input.usb");
    EXPECT_EQ(taken_notices(), std::vector<std::string>{"Microphone changed: now recording from USB Microphone."});
}

// Runs the same loop with the log going to a directory of its own, so a test can count the lines
// written.
class MicLogTest : public MicLoopTest {
protected:
    void SetUp() override {
        dir_ = test_support::make_temp_dir("tolvarin-mic-log");
        log::init({dir_, false});
    }
    void TearDown() override {
        // The log is shut down before its directory is removed.
        log::shutdown();
        std::filesystem::remove_all(dir_);
    }
    std::string log_text() {
        // Shuts the log down so that the file is no longer being written while it is read, then
        // starts it again in the same directory. TearDown therefore finds a running log, and a
        // test may go on logging.
        log::shutdown();
        std::ifstream in(dir_ / log::kFileName);
        std::stringstream text;
        text << in.rdbuf();
        log::init({dir_, false});
        return text.str();
    }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        // Moves on by one character after each match, so overlapping ones count too: "aa" is found
        // twice in "aaa".
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    std::filesystem::path dir_;
};

TEST_F(MicLogTest, StreamErrorsAreLoggedAndAFailedRunWarnsOnce) {
    MicLoop mic = loop(MicNotices::None);
    ASSERT_EQ(mic.open(), std::nullopt);
    // An overrun is not a loss and is only logged; the loss in this test comes from the 2000 ms of
    // silence below.
    ASSERT_TRUE(devices.report(0, StreamError{StreamErrorKind::Xrun, "overrun"}));
    devices.set_default(std::nullopt);
    pass(2000ms);
    // The first turn finds the silence at 2000 ms and fails to reopen; the other four retry at
    // 2500, 3000, 3500 and 4000 ms. The run as a whole gives one warning, with the reason of the
    // failed reopen, even though MicNotices::None sends no notices.
    for (int i = 0; i < 5; ++i) {
        mic.after_wait();
        pass(500ms);
    }
    std::string text = log_text();
    EXPECT_EQ(count(text, "[tolvarin_lib::audio::mic][WARN] mic stream error: overrun"), 1u) << text;
    EXPECT_EQ(count(text, "[tolvarin_lib::audio::mic][WARN] microphone lost: No microphone found."), 1u) << text;
}

// The thread bodies and the start function, on real threads. The fake clock never moves, so
// only the stop channel can end a wait.
TEST_F(MicLoopTest, AStopMessageOrAClosedStopChannelEndsTheThreadAtOnce) {
    for (bool send_stop : {true, false}) {
        auto [report_tx, report_rx] = runtime::oneshot<StartReport>();
        auto [stop_tx, stop_rx] = runtime::channel<Stop>(1);
        // The thread takes over the reporting end and the stop receiver, while the test keeps
        // their opposite ends.
        std::thread thread(mic_thread_following_default,
                           MicThreadInputs{std::move(report_tx), std::move(stop_rx), notice_fn(), std::nullopt, capture, env(), nullptr});
        // Waits until the thread has tried to open the microphone, so the stream can be checked
        // next. An empty report means success; a failure would carry its text.
        auto report = report_rx.recv();
        ASSERT_TRUE(report.ok());
        EXPECT_EQ(*report, std::nullopt);
        ASSERT_TRUE(devices.alive(latest()));
        // Assigning an empty StopSender drops the test's sender, and that closes the channel.
        if (send_stop)
            ASSERT_EQ(stop_tx.try_send(Stop{}), runtime::TrySend::Sent);
        else
            stop_tx = StopSender();
        thread.join();
        EXPECT_FALSE(devices.alive(latest())) << "the stream goes with the thread";
    }
}

TEST_F(MicLoopTest, StartMicCaptureReportsTheOpenAndStopsWhenDropped) {
    // A channel of its own rather than the fixture's: after the move the test holds no sender, so
    // the receiver closes once the thread has gone.
    auto [tx, rx] = runtime::channel<AudioChunk>(DICTATION_CAPTURE_CAPACITY);
    {
        // The inner block ends the handle's life; dropping it stops the capture without a call to
        // stop().
        auto mic = start_mic_capture(std::nullopt, std::move(tx), env());
        ASSERT_TRUE(mic.ok()) << mic.error().display();
        EXPECT_TRUE(mic->running());
        ASSERT_TRUE(feed(0));
        auto chunk = rx.recv();
        ASSERT_TRUE(chunk.ok());
        // 480 samples at 48 kHz become 480 / 3 = 160 at 16 kHz, still 10 ms of sound.
        EXPECT_EQ(chunk->samples.size(), 160u);
    }
    EXPECT_FALSE(devices.alive(0));
    EXPECT_TRUE(rx.recv().closed()) << "the thread's sender went with it";

    devices.set_default(std::nullopt);
    auto [tx2, rx2] = runtime::channel<AudioChunk>(DICTATION_CAPTURE_CAPACITY);
    // The open fails on the new thread, and its text comes back through the report as the caller's
    // error.
    auto failed = start_mic_capture(std::nullopt, std::move(tx2), env());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), AppError::message("No microphone found."));
}

TEST(CaptureThread, AThreadThatNeverReportsDied) {
    // The body drops its handshake without sending, so there is no report to pass on and the
    // caller gets the "died" text given here.
    auto started = start_capture_thread(
        "mic-capture", [](Handshake handshake, StopReceiver) { handshake = Handshake(); }, "microphone thread died",
        "mic thread");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), AppError::message("microphone thread died"));

    std::promise<std::string> name;
    auto named = start_capture_thread(
        "system-audio",
        [&name](Handshake handshake, StopReceiver stop) {
            // Linux thread names take at most 16 bytes with the terminator; "system-audio" needs
            // 13.
            char buffer[16] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            // Set before the report is sent, so the name is there by the time the start function
            // returns.
            name.set_value(buffer);
            // Reports success; the thread then waits for the stop channel, so it stays alive until
            // its handle ends it.
            handshake.send(std::nullopt);
            (void)stop.recv();
        },
        "system audio thread died", "system audio thread");
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(name.get_future().get(), "system-audio");
}

}  // namespace
}  // namespace tolvarin::audio
