// The meeting recording's cost, with the real ffmpeg converter on files in a temporary folder.
//
//   FinishOneHourRecording: flush, header, conversion to .m4a and rename of a one-hour recording.
//     Targets: at most 0.01 of the audio length; core memory growth at most 16 MB (measured in a
//     child process, so the converter's own process is not counted).
//   ContinueOneHourRecording: opening a conversation's one-hour .m4a to record more (unpacked and
//     its audio copied into the new part). Targets: at most 0.005 of its length, growth 16 MB.
//   RecorderMixBothSources: 20 ms of each source placed and written. Target: 0.001 of real time.
//   AssignSpeakersThreeHours: the speaker mapping of 30,000 words over 3,000 lines. Target 0.5 s.

#include "listen/recording.hpp"
#include "listen/speakers.hpp"
#include "platform/audio_converter.hpp"
#include "tests/support/test_timers.hpp"

#include "bench/support.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace {

using namespace tolvarin;
using listen::AudioSource;
using bench::must;

constexpr std::int64_t kChunk = 320;  // 20 ms at 16 kHz
constexpr std::int64_t kHourChunks = 3600 * 1000 / 20;

std::vector<float> tone(double hz) {
    std::vector<float> out(kChunk);
    for (std::int64_t i = 0; i < kChunk; ++i) out[i] = 0.2f * static_cast<float>(std::sin(2 * M_PI * hz * i / 16000.0));
    return out;
}

// A recorder holding `chunks` of both sources, side by side in wall-clock time.
listen::Recorder record(const std::filesystem::path& folder, const std::string& id,
                        const std::shared_ptr<const platform::AudioConverter>& converter, std::int64_t chunks) {
    auto recorder = must(listen::open_recording(folder, id, converter));
    auto mic = tone(440), system = tone(660);
    const std::int64_t start = 1'767'225'600'000;
    for (std::int64_t i = 1; i <= chunks; ++i) {
        listen::recorder_mix(recorder, AudioSource::Mic, mic, start + i * 20);
        listen::recorder_mix(recorder, AudioSource::System, system, start + i * 20);
    }
    return recorder;
}

void FinishOneHourRecording(benchmark::State& state) {
    auto folder = bench::temp_dir("tolvarin-bench-recording");
    auto converter = std::make_shared<const platform::AudioConverter>(test_support::test_timers());
    double seconds = 0, growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto recorder = record(folder, "meeting", converter, kHourChunks);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        growth = bench::peak_growth([&] { must(listen::finish_recording(std::move(recorder))); });
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        if (!std::filesystem::exists(folder / "meeting.m4a")) state.SkipWithError("no .m4a was written");
        std::filesystem::remove(folder / "meeting.m4a");
        state.ResumeTiming();
    }
    state.counters["of_audio_length"] = seconds / 3600.0;
    state.counters["core_growth_MB"] = growth / 1e6;
    std::filesystem::remove_all(folder);
}
BENCHMARK(FinishOneHourRecording)->Iterations(1)->Unit(benchmark::kSecond);

void ContinueOneHourRecording(benchmark::State& state) {
    auto folder = bench::temp_dir("tolvarin-bench-recording");
    auto converter = std::make_shared<const platform::AudioConverter>(test_support::test_timers());
    must(listen::finish_recording(record(folder, "meeting", converter, kHourChunks)));
    double seconds = 0, growth = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        growth = bench::peak_growth([&] { (void)must(listen::open_recording(folder, "meeting", converter)); });
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["of_audio_length"] = seconds / 3600.0;
    state.counters["core_growth_MB"] = growth / 1e6;
    std::filesystem::remove_all(folder);
}
BENCHMARK(ContinueOneHourRecording)->Iterations(1)->Unit(benchmark::kSecond);

void RecorderMixBothSources(benchmark::State& state) {
    auto folder = bench::temp_dir("tolvarin-bench-recording");
    auto converter = std::make_shared<const platform::AudioConverter>(test_support::test_timers());
    auto recorder = must(listen::open_recording(folder, "meeting", converter));
    auto mic = tone(440), system = tone(660);
    std::int64_t wall = 1'767'225'600'000;
    for (auto _ : state) {
        wall += 20;
        listen::recorder_mix(recorder, AudioSource::Mic, mic, wall);
        listen::recorder_mix(recorder, AudioSource::System, system, wall);
    }
    // Seconds of work per second of audio.
    state.counters["of_real_time"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.02,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    recorder = {};
    std::filesystem::remove_all(folder);
}
BENCHMARK(RecorderMixBothSources)->Unit(benchmark::kMicrosecond);

void AssignSpeakersThreeHours(benchmark::State& state) {
    const std::int64_t start = 1'767'225'600'000;
    std::vector<listen::MeetingAudioBuffer::Anchor> anchors;
    for (std::uint64_t s = 0; s < 3 * 3600; ++s) anchors.push_back({s * 16000, start + static_cast<std::int64_t>(s) * 1000});
    std::vector<listen::DiarizedWord> words;
    for (int i = 0; i < 30'000; ++i) words.push_back({i * 0.36, fmt::format("speaker_{}", (i / 37) % 3)});
    std::vector<db::TranscriptLine> lines;
    for (int i = 0; i < 3'000; ++i) {
        db::TranscriptLine line;
        line.id = fmt::format("line-{}", i);
        line.source = i % 4 == 0 ? AudioSource::Mic : AudioSource::System;
        line.offset_ms = i * 3600;
        line.created_at = start + (i + 1) * 3600;
        lines.push_back(std::move(line));
    }
    for (auto _ : state) benchmark::DoNotOptimize(listen::assign_speakers(words, anchors, lines, start));
}
BENCHMARK(AssignSpeakersThreeHours)->Unit(benchmark::kMillisecond);

}  // namespace
