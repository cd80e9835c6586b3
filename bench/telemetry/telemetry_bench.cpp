// record_timing sits on hot paths (first partial, answer start): one call alone and with eight
// threads recording at once into a full buffer (target: under 1 µs per call).

#include "telemetry/timings.hpp"

#include "bench/support.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace tolvarin;
using namespace std::chrono_literals;

telemetry::TimingBuffer& full_buffer() {
    static auto* buffer = [] {
        auto* b = new telemetry::TimingBuffer();
        for (std::size_t i = 0; i < telemetry::kTimingCapacity; ++i) b->record("answer_start", 1ms, "ask", "gpt-4o");
        return b;
    }();
    return *buffer;
}

void BM_RecordTiming(benchmark::State& state) {
    auto& buffer = full_buffer();
    for (auto _ : state) buffer.record("answer_start", 1234ms, "listen", " gpt-4o-mini ");
}
BENCHMARK(BM_RecordTiming);
BENCHMARK(BM_RecordTiming)->Threads(8)->UseRealTime();

void BM_RecordTimingWithoutModel(benchmark::State& state) {
    auto& buffer = full_buffer();
    for (auto _ : state) buffer.record("first_partial", 250ms, "listen", std::nullopt);
}
BENCHMARK(BM_RecordTimingWithoutModel);
BENCHMARK(BM_RecordTimingWithoutModel)->Threads(8)->UseRealTime();

}  // namespace
