// Answer streams: the cost of one delta through the events reader and the chunk parsers, how it
// scales with the stream's length, and how long a delta takes from its bytes arriving to the sink.
//
//   OpenAiStream/N and AnthropicStream/N: N bytes of small deltas fed in 16 KiB pieces (as
//     curl hands them over); items/s is deltas per second, and the fitted complexity must be
//     O(N): the reader never rescans what it buffered.
//   DeltaToSinkInProcess: one event's bytes handed to the reader until on_delta returns.
//   DeltaToSinkLoopback: a loopback server writes one event; the time until the sink is called
//     on the client side (TCP, curl, reader, parser). The goal is well under a millisecond.

#include "llm/anthropic.hpp"
#include "llm/llm.hpp"
#include "llm/openai.hpp"
#include "llm/sse.hpp"
#include "net/sse.hpp"

#include "bench/paced_server.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tolvarin::llm {
namespace {

using Clock = std::chrono::steady_clock;

class CountingSink final : public AnswerSink {
public:
    void on_delta(std::string_view text) override {
        ++deltas;
        bytes += text.size();
    }
    void on_meta(std::optional<std::string>, std::optional<std::string>) override {}
    std::size_t deltas = 0;
    std::size_t bytes = 0;
};

std::string openai_event(std::size_t i) {
    return fmt::format(R"(data: {{"id":"c","model":"gpt-bench","choices":[{{"index":0,"delta":{{"content":"tok{} "}}}}]}})"
                       "\n\n",
                       i % 1000);
}

std::string anthropic_event(std::size_t i) {
    return fmt::format(
        "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{{\"type\":\"text_delta\",\"text\":\"tok{} \"}}}}\n\n",
        i % 1000);
}

template <class Make>
std::string stream_of(std::size_t bytes, Make make, std::size_t& events) {
    std::string out;
    events = 0;
    while (out.size() < bytes) out += make(events++);
    return out;
}

template <class Handler>
void feed_all(benchmark::State& state, const std::string& body, std::size_t events, Handler handler, bool anthropic) {
    constexpr std::size_t kPiece = 16 * 1024;
    for (auto _ : state) {
        CountingSink sink;
        sse::StreamState stream(sink);
        if (anthropic) stream.usage = TokenUsage{};
        net::sse::EventReader reader;
        const net::sse::EventHandler on_event = [&](std::string_view data) { return handler(data, stream); };
        for (std::size_t at = 0; at < body.size(); at += kPiece) {
            auto more = reader.feed(std::string_view(body).substr(at, kPiece), on_event);
            if (!more.ok()) state.SkipWithError("handler failed");
        }
        (void)reader.finish(on_event);
        if (sink.deltas != events) state.SkipWithError("deltas lost");
        benchmark::DoNotOptimize(stream.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
    state.SetComplexityN(static_cast<std::int64_t>(body.size()));
}

void OpenAiStream(benchmark::State& state) {
    std::size_t events = 0;
    std::string body = stream_of(static_cast<std::size_t>(state.range(0)), openai_event, events);
    feed_all(state, body, events, openai::parse_chunk, false);
}
BENCHMARK(OpenAiStream)->RangeMultiplier(4)->Range(160 << 10, 10 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void AnthropicStream(benchmark::State& state) {
    std::size_t events = 0;
    std::string body = stream_of(static_cast<std::size_t>(state.range(0)), anthropic_event, events);
    feed_all(state, body, events, anthropic::handle_event, true);
}
BENCHMARK(AnthropicStream)->RangeMultiplier(4)->Range(160 << 10, 10 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void DeltaToSinkInProcess(benchmark::State& state) {
    CountingSink sink;
    sse::StreamState stream(sink);
    net::sse::EventReader reader;
    const net::sse::EventHandler on_event = [&](std::string_view data) { return openai::parse_chunk(data, stream); };
    const std::string event = openai_event(7);
    for (auto _ : state) {
        auto more = reader.feed(event, on_event);
        benchmark::DoNotOptimize(more);
        stream.text.clear();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(DeltaToSinkInProcess);


// A whole stream through curl and the reader from a loopback server that writes as fast as it is
// read: what the transport adds to the parsing above.
void OpenAiStreamLoopback(benchmark::State& state) {
    std::size_t events = 0;
    const std::string body = stream_of(static_cast<std::size_t>(state.range(0)), openai_event, events) + "data: [DONE]\n\n";
    bench::BurstServer server(body, 16 * 1024);
    settings::ProviderConfig provider;
    provider.id = "bench";
    provider.name = "Bench";
    provider.base_url = server.url();
    provider.model = "gpt-bench";
    for (auto _ : state) {
        CountingSink sink;
        ModelRequest request;
        request.messages.push_back({"user", {ContentPart::text_part("go")}});
        request.provider = &provider;
        request.sink = &sink;
        auto outcome = send(request);
        if (!outcome.ok() || sink.deltas != events) return state.SkipWithError("the stream did not arrive whole");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(OpenAiStreamLoopback)->Arg(10 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

class TimedSink final : public AnswerSink {
public:
    void on_delta(std::string_view) override {
        std::lock_guard lock(mutex);
        last = Clock::now();
        ++count;
        cv.notify_all();
    }
    void on_meta(std::optional<std::string>, std::optional<std::string>) override {}
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t count = 0;
    Clock::time_point last;
};

void DeltaToSinkLoopback(benchmark::State& state) {
    bench::PacedServer server(openai_event);
    settings::ProviderConfig provider;
    provider.id = "bench";
    provider.name = "Bench";
    provider.base_url = server.url();
    provider.model = "gpt-bench";
    TimedSink sink;
    ModelRequest request;
    request.messages.push_back({"user", {ContentPart::text_part("go")}});
    request.provider = &provider;
    request.sink = &sink;
    std::thread client([&] { (void)send(request); });

    std::size_t n = 0;
    for (auto _ : state) {
        auto sent = server.send_next();
        if (!sink.wait_for(++n)) {
            state.SkipWithError("no delta");
            break;
        }
        std::chrono::duration<double> latency;
        {
            std::lock_guard lock(sink.mutex);
            latency = sink.last - sent;
        }
        state.SetIterationTime(std::max(latency.count(), 0.0));
    }
    server.finish();
    client.join();
}
BENCHMARK(DeltaToSinkLoopback)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace tolvarin::llm
