// A listening session's steady work: a committed line stored and announced (per line, median;
// target 1 ms, and within 1.5x when the conversation already holds a three-hour transcript), the
// capture task with the echo canceller (target: 0.02 of real time on one core, merged and not),
// and a call-detection tick while nothing records (target 5 ms; run under
// scripts/with-services.sh for a sound server and an X display).

#include "calls/calls.hpp"
#include "db/db.hpp"
#include "listen/duplex.hpp"
#include "listen/transcript.hpp"

#include "bench/support.hpp"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

using namespace tolvarin;
using listen::AudioSource;

void BM_CommittedLineStoredAndEmitted(benchmark::State& state) {
    auto dir = bench::temp_dir("tolvarin-bench-listen");
    auto db = bench::must(db::Db::open(dir / "tolvarin.db", Clock::system()));
    auto conversation = bench::must(db->create_conversation(db::ConversationKind::Listen, "Bench", std::nullopt, std::nullopt));
    const std::string text = "So the plan for Friday is to ship the release and then look at the feedback together.";
    for (std::int64_t i = 0; i < state.range(0); ++i)
        bench::must(listen::insert_transcript_line(*db, conversation.id, i % 2 ? AudioSource::Mic : AudioSource::System,
                                                   text, i * 3600, i));
    // Lines a few seconds apart, as in a meeting: the echo window then holds a line or two.
    FakeClock clock(1'767'225'600'000);
    listen::TranscriptInputs in;
    in.clock = &clock;
    in.db = db.get();
    in.conversation_id = conversation.id;
    in.emit = [](listen::ListenEvent event) { benchmark::DoNotOptimize(json::compact(event.to_json())); };
    in.session_start = clock.monotonic();
    in.offset_base_ms = state.range(0) * 3600;
    in.echo = true;
    listen::TranscriptProcessor processor(std::move(in));
    std::size_t n = 0;
    for (auto _ : state) {
        clock.advance(std::chrono::milliseconds(3600));
        processor.handle(stt::SttEvent(stt::SttEvent::Committed{text + " " + std::to_string(n++), AudioSource::System}));
    }
    db.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CommittedLineStoredAndEmitted)
    ->Arg(0)
    ->Arg(3000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Ten seconds of both sides in 100 ms chunks, as the capture threads deliver them.
void BM_CaptureTaskWithEchoCanceller(benchmark::State& state) {
    const bool merged = state.range(0) != 0;
    constexpr std::size_t kChunk = 1600;
    constexpr int kChunks = 100;
    std::vector<float> mic(kChunk), system(kChunk);
    for (std::size_t i = 0; i < kChunk; ++i) {
        system[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f) + 0.1f * std::sin(static_cast<float>(i) * 0.31f);
        mic[i] = 0.5f * system[i] + 0.2f * std::sin(static_cast<float>(i) * 0.013f);
    }
    for (auto _ : state) {
        listen::CaptureInputs in;
        auto [mic_tx, mic_rx] = runtime::channel<std::vector<float>>(4096);
        auto [system_tx, system_rx] = runtime::channel<std::vector<float>>(4096);
        if (!merged) in.senders.emplace(AudioSource::Mic, std::move(mic_tx));
        in.senders.emplace(AudioSource::System, std::move(system_tx));
        in.duplex = std::make_unique<listen::DuplexProcessor>();
        in.duplex->canceller = bench::must(listen::webrtc_echo_canceller());
        in.duplex->merged = merged;
        in.merged = merged;
        in.meeting_audio = std::make_shared<listen::MeetingAudioBuffer>();
        in.level_history = std::make_shared<listen::LevelHistory>();
        in.emit = [](listen::ListenEvent event) { benchmark::DoNotOptimize(event); };
        in.session_start = std::chrono::steady_clock::now();
        listen::CaptureProcessor capture(std::move(in));
        for (int i = 0; i < kChunks; ++i) {
            capture.handle_chunk(audio::AudioChunk{AudioSource::System, system});
            capture.handle_chunk(audio::AudioChunk{AudioSource::Mic, mic});
            for (auto got = mic_rx.try_recv(); got.ok(); got = mic_rx.try_recv()) benchmark::DoNotOptimize(got);
            for (auto got = system_rx.try_recv(); got.ok(); got = system_rx.try_recv()) benchmark::DoNotOptimize(got);
        }
        capture.flush();
    }
    // Seconds spent per second of audio: the share of real time.
    state.counters["share_of_real_time"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kChunks * 0.1,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CaptureTaskWithEchoCanceller)->ArgName("merged")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Another program's recording is what a tick looks for; with none, every tick asks the sound
// server and finds nothing.
void BM_CallDetectionTickWhileNothingRecords(benchmark::State& state) {
    std::shared_ptr<calls::CallProbe> probe(calls::desktop_probe());
    calls::DetectorInputs in;
    in.detection_on = [] { return true; };
    in.listening = [] { return false; };
    in.dictating = [] { return false; };
    in.probe = probe.get();
    in.show_overlay = []() -> std::optional<std::string> { std::abort(); };
    in.emit = [](const std::optional<std::string>&) { std::abort(); };
    calls::CallDetector detector(std::move(in));
    for (auto _ : state) detector.tick();
}
BENCHMARK(BM_CallDetectionTickWhileNothingRecords)->Unit(benchmark::kMillisecond);

}  // namespace
