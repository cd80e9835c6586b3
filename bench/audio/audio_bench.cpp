// resample_to_16k over one second of audio in 10 ms blocks (goal: at most 0.5 ms per second of
// audio), and audio_input_devices against the sound server of PULSE_SERVER (goal: median at most
// 15 ms with 20 sources; run.sh adds them).

#include "audio/input_devices.hpp"
#include "audio/resample.hpp"
#include "bench/support.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

namespace tolvarin::audio {
namespace {

void BM_ResampleOneSecond(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto channels = static_cast<std::uint16_t>(state.range(1));
    const std::size_t block_frames = rate / 100;
    std::vector<float> second(static_cast<std::size_t>(rate) * channels);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = std::sin(static_cast<float>(i) * 0.01f);
    Resampler resampler = Resampler::for_device(rate, channels);
    for (auto _ : state) {
        for (std::size_t at = 0; at < rate; at += block_frames) {
            auto out = resample_to_16k(resampler, std::span<const float>(second).subspan(at * channels, block_frames * channels));
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetLabel("time per second of audio");
}
BENCHMARK(BM_ResampleOneSecond)
    ->Args({48'000, 2})
    ->Args({44'100, 2})
    ->Args({48'000, 1})
    ->Args({16'000, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_InputDevices(benchmark::State& state) {
    if (!std::getenv("PULSE_SERVER")) {
        state.SkipWithError("needs PULSE_SERVER (bench/audio/run.sh)");
        return;
    }
    auto& devices = platform::pulse_audio_devices();
    std::size_t listed = 0;
    for (auto _ : state) {
        auto list = input_devices(devices);
        listed = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["devices"] = static_cast<double>(listed);
}
BENCHMARK(BM_InputDevices)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tolvarin::audio
