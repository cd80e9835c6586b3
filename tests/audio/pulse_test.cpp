// Capture on a real PulseAudio server of the test's own, with audio made by espeak-ng and sox.

#include "audio/input_devices.hpp"
#include "audio/mic.hpp"
#include "audio/resample.hpp"
#include "audio/system_audio.hpp"
#include "tests/audio/collector.hpp"
#include "tests/audio/pulse_server.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/test_timers.hpp"
#include "tests/support/built_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace tolvarin::audio {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr float kLoud = 0.02f;

// Counts the streams the capture logic builds on the real layer.
class CountingDevices final : public platform::AudioDevices {
public:
    explicit CountingDevices(platform::AudioDevices& real) : real_(real) {}
    std::atomic<int> builds{0};

    Result<std::vector<platform::InputDevice>> input_devices() override { return real_.input_devices(); }
    Result<platform::InputDevice> default_input() override { return real_.default_input(); }
    Result<platform::InputConfig> default_input_config(const platform::InputDevice& device) override {
        return real_.default_input_config(device);
    }
    Result<std::unique_ptr<platform::InputStream>> build_input_stream(const platform::InputDevice& device,
                                                                      const platform::InputConfig& config,
                                                                      bool follows_default, platform::InputCallback on_data,
                                                                      platform::ErrorCallback on_error) override {
        ++builds;
        return real_.build_input_stream(device, config, follows_default, std::move(on_data), std::move(on_error));
    }
    Result<std::unique_ptr<platform::InputStream>> open_default_monitor(std::uint32_t rate, std::uint16_t channels,
                                                                        platform::InputCallback on_data,
                                                                        platform::ErrorCallback on_error) override {
        ++builds;
        return real_.open_default_monitor(rate, channels, std::move(on_data), std::move(on_error));
    }

private:
    platform::AudioDevices& real_;
};

class PulseCaptureTest : public ::testing::Test {
protected:
    enum class ThreadBodyKind { FollowingDefault, Plain };

    void SetUp() override {
        pulse = PulseServer::start();
        ASSERT_FALSE(HasFailure()) << "the test's sound server did not start";
        if (!pulse) GTEST_SKIP() << "needs pulseaudio, pactl and parec";
        real = platform::pulse_audio_devices(pulse->options());
        devices = std::make_unique<CountingDevices>(*real);
        auto [tx, rx] = runtime::channel<AudioChunk>(LISTEN_CAPTURE_CAPACITY);
        capture = std::move(tx);
        collector = std::make_unique<Collector>(std::move(rx));
    }
    void TearDown() override {
        mic.stop();
        system.stop();
        collector.reset();
    }

    CaptureEnv env() { return CaptureEnv{devices.get(), &test_support::test_timers()}; }

    void start_mic(ThreadBodyKind kind = ThreadBodyKind::FollowingDefault) {
        auto body = [this, kind](Handshake handshake, StopReceiver stop) {
            MicThreadInputs inputs{std::move(handshake), std::move(stop), notice_fn(), std::nullopt, capture, env(),
                                   health};
            if (kind == ThreadBodyKind::FollowingDefault)
                mic_thread_following_default(std::move(inputs));
            else
                mic_capture_thread(std::move(inputs));
        };
        auto started = start_capture_thread("mic-capture", body, "microphone thread died", "mic thread");
        ASSERT_TRUE(started.ok()) << started.error().display();
        mic = std::move(*started);
    }
    void start_system() {
        auto body = [this](Handshake handshake, StopReceiver stop) {
            system_audio_thread(SystemThreadInputs{std::move(handshake), std::move(stop), capture, env(), health});
        };
        auto started = start_capture_thread("system-audio", body, "system audio thread died", "system audio thread");
        ASSERT_TRUE(started.ok()) << started.error().display();
        system = std::move(*started);
    }

    NoticeFn notice_fn() {
        return [this](const std::string& text) {
            std::lock_guard lock(notice_mutex);
            notices.push_back(text);
            notice_cv.notify_all();
        };
    }
    bool wait_notices(std::size_t n) {
        std::unique_lock lock(notice_mutex);
        return notice_cv.wait_for(lock, 30s, [&] { return notices.size() >= n; });
    }
    std::vector<std::string> notices_now() {
        std::lock_guard lock(notice_mutex);
        return notices;
    }
    // Plays a file into a sink and waits until it has been heard as `source`.
    void play_and_hear(const std::filesystem::path& file, const std::string& sink, AudioSource source) {
        std::size_t from = collector->count();
        auto player = pulse->play(file, sink);
        EXPECT_TRUE(collector->wait_until([&](const auto& a) { return Collector::heard(a, source, kLoud, from); }))
            << "nothing loud arrived as " << log_name(source);
        (void)player.wait();
    }

    std::unique_ptr<PulseServer> pulse;
    std::unique_ptr<platform::AudioDevices> real;
    std::unique_ptr<CountingDevices> devices;
    CaptureSender capture;
    std::unique_ptr<Collector> collector;
    std::shared_ptr<CaptureHealth> health;  // a session's, when set before the threads start
    CaptureHandle mic, system;
    std::mutex notice_mutex;
    std::condition_variable notice_cv;
    std::vector<std::string> notices;
};

TEST_F(PulseCaptureTest, SpeechIntoTheMicrophoneArrivesAsLoudMicChunksWithoutGaps) {
    start_mic();
    ASSERT_TRUE(collector->wait_until([](const auto& a) { return !a.empty(); })) << "no first buffer";
    std::size_t from = collector->count();
    auto player = pulse->play(speech_wav(), "tolvarin_mic_feed");
    ASSERT_TRUE(player.wait().ok());
    ASSERT_TRUE(collector->wait_until([&](const auto& a) { return Collector::heard(a, AudioSource::Mic, kLoud, from); }));
    auto arrivals = collector->arrivals();
    for (const auto& arrival : arrivals) EXPECT_EQ(arrival.chunk.source, AudioSource::Mic);
    // 10 ms fragments: hundreds of deliveries over the speech, where the server's default (about
    // 2 s) would make a handful. Counted, not timed: a loaded machine stalls a thread now and then,
    // and what arrives meanwhile comes as one; the gaps' figures are the benchmark's (bench/audio).
    EXPECT_GT(arrivals.size(), 50u);
}

TEST_F(PulseCaptureTest, AToneKeepsItsFrequency) {
    start_mic();
    std::size_t from = collector->count();
    play_and_hear(tone_wav(), "tolvarin_mic_feed", AudioSource::Mic);
    double frequency = tone_frequency(samples_of(collector->arrivals(), AudioSource::Mic, from));
    EXPECT_NEAR(frequency, 1000.0, 30.0);
}

TEST_F(PulseCaptureTest, UnpluggingAndPluggingMicrophonesGivesOneNoticeEach) {
    start_mic();
    pulse->pactl({"unload-module", "module-remap-source"});
    ASSERT_TRUE(wait_notices(1));
    EXPECT_EQ(notices_now(), std::vector<std::string>{
                                 "Microphone disconnected. Waiting for one; the call audio is still transcribed."});

    // Only monitors are left: nothing records as a microphone.
    std::size_t from = collector->count();
    auto player = pulse->play(tone_wav(), "tolvarin_speakers");
    ASSERT_TRUE(player.wait().ok());
    EXPECT_FALSE(Collector::heard(collector->arrivals(), AudioSource::Mic, 0.0f, from))
        << "a monitor was recorded as the microphone";

    pulse->add_microphone("tolvarin_headset", "Headset");
    pulse->pactl({"set-default-source", "tolvarin_headset"});
    ASSERT_TRUE(wait_notices(2));
    EXPECT_EQ(notices_now().at(1), "Microphone changed: now recording from Headset.");
    play_and_hear(speech_wav(), "tolvarin_headset_feed", AudioSource::Mic);
    EXPECT_EQ(notices_now().size(), 2u);
}

// The sound server stops mid-session and comes back: both sides are recorded again, and the
// notices say that both were lost, then that each is back.
TEST_F(PulseCaptureTest, ARestartedSoundServerBringsBackBothSidesAndSaysSo) {
    health = std::make_shared<CaptureHealth>(notice_fn(), test_support::test_timers());
    health->set_present(AudioSource::Mic, true);
    health->set_present(AudioSource::System, true);
    start_mic();
    start_system();
    play_and_hear(tone_wav(), "tolvarin_speakers", AudioSource::System);

    pulse->stop_server();
    ASSERT_TRUE(wait_notices(1));
    EXPECT_EQ(notices_now().at(0),
              "The sound server stopped: neither your microphone nor the call audio is heard. Waiting for it to come back.");
    pulse->start_again();
    ASSERT_TRUE(wait_notices(3)) << ::testing::PrintToString(notices_now());
    auto back = notices_now();
    std::sort(back.begin() + 1, back.end());
    // The same microphone came back: no change to announce.
    EXPECT_EQ(back, (std::vector<std::string>{back.at(0), "Call audio is back.", "Microphone is back."}));
    play_and_hear(tone_wav(), "tolvarin_speakers", AudioSource::System);
    play_and_hear(speech_wav(), "tolvarin_mic_feed", AudioSource::Mic);
}

TEST_F(PulseCaptureTest, ANewDefaultMicrophoneIsFollowed) {
    start_mic();
    pulse->add_microphone("tolvarin_headset", "Headset");
    pulse->pactl({"set-default-source", "tolvarin_headset"});
    ASSERT_TRUE(wait_notices(1));
    EXPECT_EQ(notices_now().at(0), "Microphone changed: now recording from Headset.");
    play_and_hear(speech_wav(), "tolvarin_headset_feed", AudioSource::Mic);
}

TEST_F(PulseCaptureTest, ASuspendedMicrophoneIsReopened) {
    start_mic(ThreadBodyKind::Plain);
    ASSERT_EQ(devices->builds.load(), 1);
    pulse->pactl({"suspend-source", "tolvarin_mic", "1"});
    ASSERT_TRUE(eventually([&] { return devices->builds.load() >= 2; })) << "a source that stopped delivering was kept";
    pulse->pactl({"suspend-source", "tolvarin_mic", "0"});
    play_and_hear(speech_wav(), "tolvarin_mic_feed", AudioSource::Mic);
}

TEST_F(PulseCaptureTest, SystemAudioHearsTheDefaultOutputAndFollowsIt) {
    start_system();
    std::size_t from = collector->count();
    play_and_hear(tone_wav(), "tolvarin_speakers", AudioSource::System);
    EXPECT_NEAR(tone_frequency(samples_of(collector->arrivals(), AudioSource::System, from)), 1000.0, 30.0);

    pulse->add_sink("tolvarin_headphones", "Headphones");
    pulse->pactl({"set-default-sink", "tolvarin_headphones"});
    ASSERT_TRUE(eventually([&] { return devices->builds.load() >= 2; }));
    play_and_hear(tone_wav(), "tolvarin_headphones", AudioSource::System);
}

TEST_F(PulseCaptureTest, AfterItsOutputGoesSystemAudioNeverHearsTheMicrophone) {
    std::string headphones = pulse->add_sink("tolvarin_headphones", "Headphones");
    pulse->pactl({"set-default-sink", "tolvarin_headphones"});
    start_system();
    start_mic(ThreadBodyKind::Plain);
    // Someone speaks into the microphone while the output goes away; the server's own rescue would
    // move the orphaned monitor stream to the default source, the microphone.
    auto player = pulse->play(long_speech_wav(), "tolvarin_mic_feed");
    ASSERT_TRUE(collector->wait_until([&](const auto& a) { return Collector::heard(a, AudioSource::Mic, kLoud); }));
    std::size_t from = collector->count();
    pulse->pactl({"unload-module", headphones});
    ASSERT_TRUE(player.wait().ok());
    EXPECT_GE(devices->builds.load(), 3) << "system audio did not go on with the new default output";
    EXPECT_FALSE(Collector::heard(collector->arrivals(), AudioSource::System, 0.001f, from))
        << "the microphone was heard as system audio";
    play_and_hear(tone_wav(), "tolvarin_speakers", AudioSource::System);
}

// The test's microphone (a remapped monitor) hands the server a piece of a frame or a few beside
// most fragments. They are gathered: every delivery holds at least half a fragment, and no frame
// goes missing or comes twice: the tone arrives as one unbroken sine.
TEST_F(PulseCaptureTest, SmallPiecesAreGatheredAndNoFrameIsLost) {
    auto device = test_support::must(real->default_input());
    auto config = test_support::must(real->default_input_config(device));
    ASSERT_EQ(config.sample_rate, 48000u);
    ASSERT_EQ(config.channels, 1u);
    // The samples, and where the loud ones (the tone) begin and end so far.
    struct Heard {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<float> samples;
        std::size_t smallest = SIZE_MAX;
        std::optional<std::size_t> first, last;
        void add(float v) {
            if (std::abs(v) >= 0.25f) {
                if (!first) first = samples.size();
                last = samples.size();
            }
            samples.push_back(v);
        }
    } heard;
    auto on_data = [&heard](const platform::InputData& data) {
        std::lock_guard lock(heard.mutex);
        std::visit(
            [&](auto span) {
                heard.smallest = std::min(heard.smallest, span.size());
                for (auto v : span) {
                    if constexpr (std::is_same_v<decltype(v), float>) heard.add(v);
                    else heard.add(i16_to_f32(v));
                }
            },
            data);
        heard.changed.notify_all();
    };
    auto stream = test_support::must(real->build_input_stream(device, config, false, on_data, [](const platform::StreamError&) {}));
    test_support::must(stream->play());
    auto player = pulse->play(tone_wav(1.0), "tolvarin_mic_feed");
    ASSERT_TRUE(player.wait().ok());
    {
        // The tone, then a tenth of a second of quiet after it.
        std::unique_lock lock(heard.mutex);
        heard.changed.wait_for(lock, 30s, [&] { return heard.last && heard.samples.size() - *heard.last >= 4800; });
    }
    stream.reset();
    ASSERT_TRUE(heard.last && heard.samples.size() - *heard.last >= 4800) << "the tone was not heard to its end";
    const std::size_t first = *heard.first, last = *heard.last;
    // The server itself may miss the tone's first fragment (its sink re-renders what the monitor
    // has already passed on), never more.
    EXPECT_GT(last - first, 47'000u);
    // Inside a sine each sample follows from the two before it; a frame lost or doubled breaks that.
    const float k = static_cast<float>(2 * std::cos(2 * M_PI * 1000 / 48000));
    int breaks = 0;
    const auto& x = heard.samples;
    for (std::size_t i = first + 1; i < last; ++i)
        if (std::abs(x[i + 1] - k * x[i] + x[i - 1]) > 0.02f) ++breaks;
    EXPECT_EQ(breaks, 0);
    EXPECT_GE(heard.smallest, 240u) << "a piece smaller than half a fragment was delivered alone";
}

// The device thread never waits on a full channel: it drops the chunk, and the first chunk that
// gets through again says how much audio was dropped before it. The server hands over pieces of any
// size, so the count is checked against the tone itself: across a gap inside a 1 kHz sine, the
// sample after it follows from the two before it only if the gap is as long as it says.
TEST_F(PulseCaptureTest, AStalledConsumerHoldsAtMostTheCapacityAndHearsOfWhatWasDropped) {
    // Few slots and a long tone: the slots fill, and the chunks that get through one at a time
    // after drops come while the tone still plays, even when a loaded server hands over large pieces.
    constexpr std::size_t kCapacity = 16;
    auto [tx, rx] = runtime::channel<AudioChunk>(kCapacity);
    capture = std::move(tx);
    start_system();
    auto play = pulse->play(tone_wav(5.0), "tolvarin_speakers");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (rx.size() < kCapacity && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rx.size(), kCapacity);
    // One slot at a time while the tone plays: every chunk that takes a freed slot after others
    // were dropped carries their count.
    std::vector<AudioChunk> received;
    while (!play.try_wait() && std::chrono::steady_clock::now() < deadline) {
        while (rx.size() < kCapacity && !play.try_wait() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        auto got = rx.try_recv();
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(got->captured.has_value());
        received.push_back(std::move(*got));
    }
    system.stop();
    EXPECT_LE(rx.size(), kCapacity) << "the callbacks went on after the channel was full";
    for (auto got = rx.try_recv(); got.ok(); got = rx.try_recv()) received.push_back(std::move(*got));

    const double w = 2 * M_PI * 1000 / 16000;
    auto loud = [](std::span<const float> x) {
        return std::ranges::all_of(x, [](float v) { return std::isfinite(v); }) &&
               std::ranges::max(x, {}, [](float v) { return std::abs(v); }) > 0.2f;
    };
    std::size_t gaps = 0, checked = 0;
    for (std::size_t i = 1; i < received.size(); ++i) {
        const auto& before = received[i - 1].samples;
        const auto& after = received[i].samples;
        const std::uint64_t lost = received[i].lost_before;
        if (lost == 0) continue;
        ++gaps;
        if (before.size() < 16 || after.size() < 16) continue;
        if (!loud(std::span(before).last(16)) || !loud(std::span(after).first(16))) continue;
        const double m = static_cast<double>(lost) + 1;
        const double predicted =
            (std::sin((m + 1) * w) * before.back() - std::sin(m * w) * before[before.size() - 2]) / std::sin(w);
        EXPECT_NEAR(after.front(), predicted, 0.05) << "a gap said to be " << lost << " samples long is not";
        ++checked;
    }
    EXPECT_GT(gaps, 0u) << "no chunk told of the ones dropped while the channel was full";
    EXPECT_GT(checked, 0u) << "no gap fell inside the tone";
}

TEST_F(PulseCaptureTest, InputDevicesListsMicrophonesOnly) {
    EXPECT_EQ(to_json(input_devices(*real)).dump(), R"([{"name":"Microphone","isDefault":true}])");
    pulse->add_microphone("tolvarin_usb", "Microphone");
    pulse->add_microphone("tolvarin_headset", "Headset");
    EXPECT_EQ(to_json(input_devices(*real)).dump(),
              R"([{"name":"Microphone","isDefault":true},{"name":"Microphone","isDefault":true},)"
              R"({"name":"Headset","isDefault":false}])");
    pulse->pactl({"unload-module", "module-remap-source"});
    EXPECT_EQ(to_json(input_devices(*real)).dump(), "[]") << "monitors are never microphones";
    // The list's kept connection does not outlive its server: the next server answers at once.
    pulse->restart();
    EXPECT_EQ(to_json(input_devices(*real)).dump(), R"([{"name":"Microphone","isDefault":true}])");
}

TEST(PulseAbsent, NoServerFailsPromptlyAndListsNothing) {
    auto dir = test_support::make_temp_dir("tolvarin-no-pulse");
    auto devices = platform::pulse_audio_devices({"unix:" + (dir / "native").string(), platform::SOUND_SERVER_DEADLINE});
    FakeClock clock;
    runtime::TimerService timers(clock);  // never moves: a wait on it would hang
    CaptureEnv env{devices.get(), &timers};
    auto [tx, rx] = runtime::channel<AudioChunk>(LISTEN_CAPTURE_CAPACITY);

    auto mic = start_mic_capture(std::nullopt, tx, env);
    ASSERT_FALSE(mic.ok());
    EXPECT_EQ(mic.error().display(), "No microphone found.");

    SystemAudioLoop loop(tx, env);
    auto failure = loop.open();
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->starts_with("System audio capture failed to start: ")) << *failure;

    EXPECT_TRUE(input_devices(*devices).empty());
    EXPECT_EQ(to_json(input_devices(*devices)).dump(), "[]");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvarin::audio

namespace tolvarin::audio {
namespace {

using namespace testing;

// The probe as a process: its devices answer and a short capture's JSON lines.
TEST(AudioProbe, ListsDevicesAndReportsACapture) {
    auto pulse = PulseServer::start();
    ASSERT_FALSE(HasFailure()) << "the test's sound server did not start";
    if (!pulse) GTEST_SKIP() << "needs pulseaudio, pactl and parec";
    auto run = [&](std::vector<std::string> args) {
        runtime::Command command({TOLVARIN_BUILT(TOLVARIN_AUDIO_PROBE)});
        for (auto& arg : args) command.arg(arg);
        command.env("PULSE_SERVER", pulse->address()).env("HOME", pulse->dir().string()).env_remove("XDG_DATA_HOME");
        auto process = test_support::must(runtime::Process::spawn(command));
        auto end = test_support::finish_child(process);
        EXPECT_TRUE(end.hang.empty()) << end.hang << "\nIts output:\n" << end.out;
        EXPECT_TRUE(end.exited_ok()) << end.status->describe() << "\n" << process.stderr_tail();
        return end.out;
    };
    EXPECT_EQ(run({"devices"}), "[{\"name\":\"Microphone\",\"isDefault\":true}]\n");

    std::string out = run({"capture", "--mic", "--system", "--seconds", "3.5"});
    std::vector<json::Value> lines;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(json::Value::parse(out.substr(at, end - at)));
    ASSERT_GE(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0].dump(), R"({"event":"opened","source":"system","device":"default output"})");
    EXPECT_EQ(lines[1].dump(), R"({"event":"opened","source":"mic","device":"Microphone"})");
    // A whole second of the microphone: about 16,000 samples. The first one may still be short
    // while a fresh stream starts on a busy machine, so the fullest second counts.
    int fullest = -1;
    for (const auto& line : lines)
        if (line["event"] == "level" && line["source"] == "mic") fullest = std::max(fullest, line["samples"].get<int>());
    ASSERT_GE(fullest, 0) << out;
    EXPECT_GT(fullest, 12'000) << out;
    EXPECT_EQ(lines.back()["event"], "end");
}

}  // namespace
}  // namespace tolvarin::audio
