// Events reader throughput on a stream of small chat deltas. The reader must be linear in
// its input: the time per byte stays flat from 1 MB to 10 MB, whatever the chunk size.

#include "net/sse.hpp"

#include <benchmark/benchmark.h>

namespace {

using tolvarin::Result;
using tolvarin::net::sse::EventHandler;
using tolvarin::net::sse::EventReader;

// A body of OpenAI-style delta events, about `bytes` long, with some non-ASCII text.
std::string make_body(std::size_t bytes, std::size_t* events) {
    std::string body;
    body.reserve(bytes + 128);
    std::size_t n = 0;
    while (body.size() < bytes) {
        body += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
        body += (n % 3 == 0) ? "слово " : "word ";
        body += "\"}}]}\n\n";
        ++n;
    }
    *events = n;
    return body;
}

void run(benchmark::State& state, std::size_t chunk) {
    std::size_t events = 0;
    const std::string body = make_body(static_cast<std::size_t>(state.range(0)), &events);
    std::size_t delivered = 0;
    EventHandler handler = [&](std::string_view data) -> Result<bool> {
        delivered += data.size();
        return true;
    };
    for (auto _ : state) {
        EventReader reader;
        std::string_view rest = body;
        while (!rest.empty()) {
            std::size_t n = std::min(chunk, rest.size());
            auto more = reader.feed(rest.substr(0, n), handler);
            benchmark::DoNotOptimize(more);
            rest.remove_prefix(n);
        }
        auto end = reader.finish(handler);
        benchmark::DoNotOptimize(end);
    }
    benchmark::DoNotOptimize(delivered);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    // items/s is deltas per second: its inverse is the cost of one delta.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events));
    state.SetComplexityN(state.range(0));
}

void BM_SseReader_16KiBChunks(benchmark::State& state) { run(state, 16 * 1024); }
void BM_SseReader_TinyChunks(benchmark::State& state) { run(state, 7); }
// One huge chunk: the whole stream arrives at once.
void BM_SseReader_OneChunk(benchmark::State& state) { run(state, static_cast<std::size_t>(state.range(0)) + 1); }

}  // namespace

BENCHMARK(BM_SseReader_16KiBChunks)->RangeMultiplier(10)->Range(100'000, 10'000'000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseReader_TinyChunks)->RangeMultiplier(10)->Range(100'000, 10'000'000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseReader_OneChunk)->RangeMultiplier(10)->Range(100'000, 10'000'000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
