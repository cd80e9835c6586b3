// The capture side: frame steps, the render side running ahead, the merge ring, levels, the
// meeting audio buffer, and the real echo canceller on a delayed copy of the system signal.
#include "listen/duplex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>

namespace tolvarin::listen {
namespace {

using namespace std::chrono_literals;

// Counts the canceller's calls; frames pass unchanged.
class CountingCanceller final : public EchoCanceller {
public:
    Status render(const Frame&) override {
        ++renders;
        return {};
    }
    Status capture(Frame& frame) override {
        ++captures;
        for (auto& x : frame) x *= scale;
        return fail ? Status(AppError::message("boom")) : Status();
    }
    float scale = 1.0f;  // what the canceller leaves of the microphone
    int renders = 0;
    int captures = 0;
    bool fail = false;
};

struct Rig {
    FakeClock clock{1'767'225'600'000};
    CountingCanceller* canceller = nullptr;
    runtime::Receiver<std::vector<float>> mic_rx;
    runtime::Receiver<std::vector<float>> system_rx;
    std::vector<json::Value> events;
    bool meter_seen = true;
    std::unique_ptr<CaptureProcessor> capture;

    explicit Rig(bool duplex, bool merged = false, std::shared_ptr<MeetingAudioBuffer> buffer = nullptr,
                 std::shared_ptr<EchoLevels> echo_levels = nullptr) {
        CaptureInputs in;
        auto [mic_tx, mic] = runtime::channel<std::vector<float>>(512);
        auto [system_tx, system] = runtime::channel<std::vector<float>>(512);
        mic_rx = std::move(mic);
        system_rx = std::move(system);
        if (!merged) in.senders.emplace(AudioSource::Mic, std::move(mic_tx));
        in.senders.emplace(AudioSource::System, std::move(system_tx));
        if (duplex) {
            auto counting = std::make_unique<CountingCanceller>();
            canceller = counting.get();
            in.duplex = std::make_unique<DuplexProcessor>();
            in.duplex->canceller = std::move(counting);
            in.duplex->merged = merged;
        }
        in.merged = merged;
        in.meeting_audio = std::move(buffer);
        in.echo_levels = std::move(echo_levels);
        in.emit = [this](ListenEvent e) { events.push_back(e.to_json()); };
        in.levels_seen = [this] { return meter_seen; };
        in.clock = &clock;
        in.session_start = clock.monotonic();
        capture = std::make_unique<CaptureProcessor>(std::move(in));
    }
    void chunk(AudioSource source, std::size_t n, float value = 0.1f) {
        capture->handle_chunk(audio::AudioChunk{source, std::vector<float>(n, value)});
    }
    static std::vector<std::size_t> drained(runtime::Receiver<std::vector<float>>& rx) {
        std::vector<std::size_t> sizes;
        for (auto got = rx.try_recv(); got.ok(); got = rx.try_recv()) sizes.push_back(got->size());
        return sizes;
    }
};

// Audio goes on in pieces of at least 100 ms, and whatever waits goes at the stop.
TEST(Capture, AudioIsForwardedInMessagesAndAllOfItAtTheStop) {
    struct Case {
        const char* name;
        bool duplex;
        AudioSource source;
        std::vector<std::size_t> chunks;
        std::vector<std::size_t> before_stop;
        std::vector<std::size_t> at_stop;
    };
    const Case cases[] = {
        {"microphone alone, small fragments", false, AudioSource::Mic, {320, 100}, {}, {420}},
        {"microphone alone, a full message", false, AudioSource::Mic, {1000, 700, 160}, {1700}, {160}},
        {"a large fragment goes at once", false, AudioSource::Mic, {2000}, {2000}, {}},
        {"system audio beside the canceller", true, AudioSource::System, std::vector<std::size_t>(25, 160), {1600, 1600}, {800}},
    };
    for (const auto& c : cases) {
        Rig rig(c.duplex);
        auto& rx = c.source == AudioSource::Mic ? rig.mic_rx : rig.system_rx;
        for (std::size_t n : c.chunks) rig.chunk(c.source, n);
        EXPECT_EQ(Rig::drained(rx), c.before_stop) << c.name;
        rig.capture->flush();
        EXPECT_EQ(Rig::drained(rx), c.at_stop) << c.name;
    }
}

TEST(Capture, MicrophoneRunsThroughFramesOnceEnoughWaits) {
    Rig rig(true);
    rig.chunk(AudioSource::Mic, 1000);
    EXPECT_EQ(rig.canceller->captures, 0);
    rig.chunk(AudioSource::Mic, 1000);  // 2,000 waiting: two steps leave 1,680
    EXPECT_EQ(rig.canceller->captures, 2);
    EXPECT_EQ(rig.capture->duplex()->mic_ring.size(), 1680u);
    EXPECT_TRUE(Rig::drained(rig.mic_rx).empty());  // 320 wait for a message's worth
    // The render side is kept one frame ahead of the capture side.
    EXPECT_GE(rig.capture->duplex()->render_count, rig.capture->duplex()->capture_count);
}

TEST(Capture, FlushFramesWhatIsLeftAndDropsTheRemainder) {
    struct Case {
        std::size_t waiting;
        int frames;
    };
    for (const Case c : {Case{150, 0}, Case{170, 1}}) {
        Rig rig(true);
        rig.chunk(AudioSource::Mic, c.waiting);
        rig.capture->flush();
        EXPECT_EQ(rig.canceller->captures, c.frames) << c.waiting;
        EXPECT_TRUE(rig.capture->duplex()->mic_ring.empty());
    }
}

TEST(Capture, SilentCaptureFramesKeepUpWithSystemAudioAlone) {
    Rig rig(true);
    for (int i = 0; i < 20; ++i) rig.chunk(AudioSource::System, 1600);
    const auto& p = *rig.capture->duplex();
    EXPECT_EQ(p.render_count, 32'000u);
    EXPECT_LE(p.render_count, p.capture_count + kCaptureLag);
    EXPECT_EQ(Rig::drained(rig.system_rx).size(), 20u);  // unchanged, outside merged mode
}

TEST(Capture, MergedRingSendsSystemAudioAloneBeyond600Ms) {
    Rig rig(true, true);
    rig.chunk(AudioSource::System, 9600);
    EXPECT_TRUE(Rig::drained(rig.system_rx).empty());
    rig.chunk(AudioSource::System, 1);  // 9,601 waiting: all but the newest 1,600 go out
    EXPECT_EQ(Rig::drained(rig.system_rx), (std::vector<std::size_t>{8001}));
    EXPECT_EQ(rig.capture->duplex()->system_ring.size(), 1600u);
    rig.chunk(AudioSource::Mic, 3200);  // ten frames mix the remaining system samples
    EXPECT_EQ(Rig::drained(rig.system_rx), (std::vector<std::size_t>{1600}));
    EXPECT_TRUE(rig.capture->duplex()->system_ring.empty());
}

TEST(Capture, CancellerErrorsPassTheFrameThrough) {
    Rig rig(true);
    rig.canceller->fail = true;
    rig.chunk(AudioSource::Mic, 1760, 0.25f);
    rig.capture->flush();
    auto got = rig.mic_rx.try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), 1760u);
    EXPECT_EQ(std::count(got->begin(), got->end(), 0.25f), 1760);
}

TEST(Capture, LevelsEveryEightyMillisecondsGoOutInPairs) {
    Rig rig(false);
    rig.chunk(AudioSource::Mic, 160, 0.5f);
    rig.clock.advance(80ms);
    rig.chunk(AudioSource::Mic, 160, 0.25f);  // the loudest of the first 80 ms
    EXPECT_TRUE(rig.events.empty());           // waits for the second level
    rig.clock.advance(80ms);
    rig.chunk(AudioSource::Mic, 160, 0.125f);
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(json::compact(rig.events[0]), R"({"type":"level","mic":0.125,"system":0.0,"earlier":[[0.5,0.0]]})");
}

// Each level interval of a run: the microphone's value, and whether the meter is seen.
TEST(Capture, LevelsGoOutOnlyWhereTheMeterWouldChange) {
    struct Step {
        float mic;
        bool seen;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::size_t sent;    // events
        std::size_t levels;  // levels in them
        const char* last;
    };
    std::vector<Step> quiet_run(kQuietLevelsShown + 30, Step{0.0f, true});
    std::vector<Step> speech_then_quiet{{0.5f, true}};
    speech_then_quiet.insert(speech_then_quiet.end(), quiet_run.begin(), quiet_run.end());
    std::vector<Step> hidden_then_quiet(10, Step{0.5f, false});
    hidden_then_quiet.insert(hidden_then_quiet.end(), quiet_run.begin(), quiet_run.end());
    std::vector<Step> speech_then_hidden(3, Step{0.5f, true});
    speech_then_hidden.insert(speech_then_hidden.end(), 5, Step{0.5f, false});
    const char* quiet_pair = R"({"type":"level","mic":0.0,"system":0.0,"earlier":[[0.0,0.0]]})";
    const Case cases[] = {
        {"speech every interval", std::vector<Step>(100, Step{0.5f, true}), 50, 100,
         R"({"type":"level","mic":0.5,"system":0.0,"earlier":[[0.5,0.0]]})"},
        {"below the meter's floor counts as quiet", {{0.001f, true}, {0.001f, true}}, 1, 2, quiet_pair},
        {"a quiet run stops once the meter shows only quiet", quiet_run, kQuietLevelsShown / 2, kQuietLevelsShown, quiet_pair},
        // the odd level left waiting goes out alone once the quiet run ends
        {"speech before the quiet run", speech_then_quiet, kQuietLevelsShown / 2 + 1, kQuietLevelsShown + 1,
         R"({"type":"level","mic":0.0,"system":0.0})"},
        {"nothing while hidden", std::vector<Step>(50, Step{0.5f, false}), 0, 0, nullptr},
        {"a level waiting when the meter hides is dropped", speech_then_hidden, 1, 2, nullptr},
        {"quiet bars again once seen", hidden_then_quiet, kQuietLevelsShown / 2, kQuietLevelsShown, quiet_pair},
    };
    for (const auto& c : cases) {
        Rig rig(false);
        for (const auto& step : c.steps) {
            rig.meter_seen = step.seen;
            rig.clock.advance(80ms);
            rig.chunk(AudioSource::Mic, 160, step.mic);
        }
        ASSERT_EQ(rig.events.size(), c.sent) << c.name;
        std::size_t levels = 0;
        for (const auto& e : rig.events) levels += 1 + (e.contains("earlier") ? e["earlier"].size() : 0);
        EXPECT_EQ(levels, c.levels) << c.name;
        if (c.last) EXPECT_EQ(json::compact(rig.events.back()), c.last) << c.name;
    }
}

TEST(MuLaw, StandardBytes) {
    struct Case {
        float sample;
        std::uint8_t byte;
    };
    const Case cases[] = {
        {0.0f, 0xFF}, {1.0f, 0x80}, {-1.0f, 0x00}, {2.0f, 0x80}, {-0.5f, 0x0F}, {0.5f, 0x8F},
        {100.0f / 32767.0f, 0xF2}, {-100.0f / 32767.0f, 0x72},
    };
    for (const auto& c : cases) EXPECT_EQ(mu_law(c.sample), c.byte) << c.sample;
}

TEST(MeetingAudio, AnchorsMarkPausesButNotDrift) {
    MeetingAudioBuffer buffer;
    const std::int64_t t0 = 1'767'225'600'000;
    buffer.append(std::vector<float>(1600, 0.0f), t0);           // 100 ms, starts at t0 - 100
    buffer.append(std::vector<float>(1600, 0.0f), t0 + 100 + 200);  // 200 ms drift: no anchor
    buffer.append(std::vector<float>(1600, 0.0f), t0 + 2500);     // after a 2 s pause: anchor
    using A = MeetingAudioBuffer::Anchor;
    EXPECT_EQ(buffer.anchors(), (std::vector<A>{{0, t0 - 100}, {3200, t0 + 2400}}));
    auto taken = buffer.take();
    EXPECT_EQ(taken.samples.size(), 4800u);
    EXPECT_EQ(buffer.size(), 0u);
}

// A busy machine held the chunks back in the capture channel: the meeting audio and the
// recording place them where they were captured, not where they were handled; audio dropped
// before a chunk is logged and told to the user, at most every half minute.
TEST(Capture, HeldBackChunksKeepTheirCaptureTimeAndLostAudioIsTold) {
    auto buffer = std::make_shared<MeetingAudioBuffer>();
    Rig rig(false, false, buffer);
    const std::int64_t t0 = rig.clock.now_ms();
    auto notices = [&] {
        std::vector<std::string> out;
        for (const auto& e : rig.events)
            if (e["type"] == "notice") out.push_back(e["message"].get<std::string>());
        return out;
    };
    // Captured two seconds before it was handled.
    audio::AudioChunk held{AudioSource::System, std::vector<float>(1600, 0.1f)};
    held.captured = std::chrono::steady_clock::now() - 2s;
    rig.capture->handle_chunk(std::move(held));
    ASSERT_EQ(buffer->anchors().size(), 1u);
    EXPECT_NEAR(double(buffer->anchors()[0].at_ms), double(t0 - 2000 - 100), 500.0);
    EXPECT_TRUE(notices().empty());

    // 1.5 s of the call audio dropped: told at once, rounded up.
    audio::AudioChunk after_loss{AudioSource::System, std::vector<float>(160, 0.1f)};
    after_loss.lost_before = 24'000;
    rig.capture->handle_chunk(std::move(after_loss));
    EXPECT_EQ(notices(), (std::vector<std::string>{"The computer was too busy: 2 s of the call audio were lost."}));
    // More within the half minute waits, and is told with what came since once it is up.
    audio::AudioChunk mic_loss{AudioSource::Mic, std::vector<float>(160, 0.1f)};
    mic_loss.lost_before = 1'600;
    rig.capture->handle_chunk(std::move(mic_loss));
    rig.clock.advance(29s);
    rig.chunk(AudioSource::Mic, 160);
    EXPECT_EQ(notices().size(), 1u);
    rig.clock.advance(1s);
    rig.chunk(AudioSource::Mic, 160);
    EXPECT_EQ(notices(), (std::vector<std::string>{"The computer was too busy: 2 s of the call audio were lost.",
                                                   "The computer was too busy: 1 s of your audio were lost."}));
}

// Ten-millisecond chunks of a meeting of two minutes: the buffer finds room for them in a few
// steps, never more than its cap; grown a chunk at a time, every chunk copies the meeting so far.
TEST(MeetingAudio, GrowsInFewStepsUpToItsCap) {
    for (std::size_t cap : {kMeetingAudioCap, std::size_t{1'000'000}}) {
        SCOPED_TRACE(cap);
        MeetingAudioBuffer buffer(cap);
        const std::vector<float> chunk(160, 0.1f);
        std::size_t steps = 0, room = 0;
        for (int i = 0; i < 12'000; ++i) {
            buffer.append(chunk, 1'767'225'600'000 + i * 10);
            if (buffer.capacity() != room) ++steps, room = buffer.capacity();
            ASSERT_LE(room, cap);
        }
        EXPECT_EQ(buffer.size(), std::min<std::size_t>(cap, 12'000 * 160));
        EXPECT_LE(steps, 20u);
    }
}

TEST(MeetingAudio, StopsGrowingAtItsCap) {
    MeetingAudioBuffer buffer(1000);
    buffer.append(std::vector<float>(600, 0.1f), 0);
    buffer.append(std::vector<float>(600, 0.1f), 100);
    EXPECT_EQ(buffer.size(), 1000u);
    buffer.append(std::vector<float>(600, 0.1f), 200);
    EXPECT_EQ(buffer.size(), 1000u);
    EXPECT_EQ(kMeetingAudioCap, 3u * 3600u * 16000u);
}

// System audio, and the microphone hearing it at half level 50 ms later.
TEST(EchoCanceller, RemovesADelayedCopyOfTheSystemSignal) {
    auto canceller = webrtc_echo_canceller();
    ASSERT_TRUE(canceller.ok()) << canceller.error().display();
    DuplexProcessor p;
    p.canceller = std::move(canceller).value();
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    const std::size_t total = 16000 * 12;
    const std::size_t delay = 800;  // 50 ms
    std::vector<float> system(total);
    for (auto& s : system) s = std::clamp(noise(rng), -1.0f, 1.0f);
    double in_energy = 0;
    double out_energy = 0;
    std::size_t frames = 0;
    DuplexOutput out;
    for (std::size_t at = 0; at < total; at += 1600) {
        std::vector<float> chunk(system.begin() + at, system.begin() + at + 1600);
        feed_render(p, chunk, out);
        for (std::size_t i = at; i < at + 1600; ++i) p.mic_ring.push_back(i >= delay ? 0.5f * system[i - delay] : 0.0f);
        while (p.mic_ring.size() >= kMicBatch) {
            double frame_in = 0;
            for (std::size_t i = 0; i < kFrame; ++i) frame_in += p.mic_ring[i] * p.mic_ring[i];
            const std::size_t before = out.mic.size();
            duplex_frame_step(p, out);
            // Judged after ten seconds of adaptation.
            if (++frames * kFrame > 16000 * 10) {
                in_energy += frame_in;
                for (std::size_t i = before; i < out.mic.size(); ++i) out_energy += out.mic[i] * out.mic[i];
            }
        }
    }
    ASSERT_GT(in_energy, 0);
    const double reduction_db = 10 * std::log10(in_energy / std::max(out_energy, 1e-12));
    EXPECT_GE(reduction_db, 10.0);
}


// With both sides on devices of their own the far end never comes back through the microphone,
// and the microphone goes on as captured, whatever the canceller would make of it while both
// speak; once the microphone's level follows the far end's, later and quieter, the canceller's
// output goes on.
TEST(Capture, TheMicrophoneGoesOnAsCapturedUntilTheFarEndIsHeardInIt) {
    // Speech-like levels: 250 ms stretches at varied loudness, some silent.
    auto far_level = [](int ms) {
        static const float levels[] = {0.3f, 0.0f, 0.12f, 0.25f, 0.0f, 0.05f, 0.2f, 0.0f, 0.35f, 0.08f, 0.0f, 0.15f};
        return ms < 0 ? 0.0f : levels[(ms / 250) % 12];
    };
    auto own_level = [](int ms) {
        static const float levels[] = {0.0f, 0.3f, 0.4f, 0.0f, 0.25f, 0.0f, 0.35f};
        return levels[(ms / 170) % 7];
    };
    struct Case {
        const char* name;
        bool echo_path;
        float expected_scale;
    };
    const Case cases[] = {{"the user over the far end, no way back", false, 1.0f},
                          {"the far end heard again 200 ms later at half its level", true, 0.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(true, false, nullptr, std::make_shared<EchoLevels>());
        rig.canceller->scale = 0.5f;
        std::vector<float> said;
        std::vector<float> forwarded;
        for (int ms = 0; ms < 8000; ms += 10) {
            rig.chunk(AudioSource::System, 160, far_level(ms));
            const float mic = c.echo_path ? 0.5f * far_level(ms - 200) : own_level(ms);
            said.insert(said.end(), 160, mic);
            rig.chunk(AudioSource::Mic, 160, mic);
            rig.clock.advance(10ms);
            for (auto got = rig.mic_rx.try_recv(); got.ok(); got = rig.mic_rx.try_recv())
                forwarded.insert(forwarded.end(), got->begin(), got->end());
        }
        ASSERT_GT(forwarded.size(), 16'000u * 3);
        double in = 0, out = 0;
        for (std::size_t i = forwarded.size() - 16'000; i < forwarded.size(); ++i) {
            in += std::abs(said[i]);
            out += std::abs(forwarded[i]);
        }
        ASSERT_GT(in, 0);
        EXPECT_NEAR(out / in, c.expected_scale, 0.01);
    }
}

}  // namespace
}  // namespace tolvarin::listen
