// Channel throughput, task and blocking hand-off, and the cost of starting a child.
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/test_timers.hpp"

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

using namespace tolvarin::runtime;

// One producer, one consumer through a bounded channel with blocking sends.
static void BM_ChannelSpsc(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    constexpr int kItems = 100000;
    for (auto _ : state) {
        auto [tx, rx] = channel<int>(capacity);
        // The closure owns the only sender, so the channel closes when the producer finishes, and
        // that is what ends the recv loop below.
        std::thread producer([tx = std::move(tx)]() mutable {
            for (int i = 0; i < kItems; ++i) (void)tx.send(i);
        });
        // The sum of 0 to 99999 is 4,999,950,000, which does not fit a 32-bit int.
        long sum = 0;
        while (auto item = rx.recv()) sum += *item;
        // Join only after draining: the items outnumber the capacity (16 or 1024), so a producer
        // blocked in send would never finish if this thread waited for it first.
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelSpsc)->Arg(16)->Arg(1024)->UseRealTime();

// Device threads: several producers try_send 16 kHz-sized chunks; full means dropped.
static void BM_ChannelMpscTrySend(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    constexpr int kEach = 20000;
    long delivered = 0;
    for (auto _ : state) {
        auto [tx, rx] = channel<std::vector<float>>(64);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([tx = tx]() mutable {
                // 160 samples are 10 ms at 16 kHz. The vector is built before the attempt, so a
                // dropped chunk still costs its allocation.
                for (int i = 0; i < kEach; ++i) (void)tx.try_send(std::vector<float>(160, 0.5f));
            });
        }
        // Each thread holds its own copy of the sender. The one kept here must go too, or the
        // channel would stay open and recv would wait forever after the last chunk.
        tx = Sender<std::vector<float>>();
        while (auto chunk = rx.recv()) ++delivered;
        for (auto& t : threads) t.join();
    }
    // Counts attempts, not deliveries: 4 producers make 80,000 items per iteration however many
    // were dropped.
    state.SetItemsProcessed(state.iterations() * producers * kEach);
    state.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ChannelMpscTrySend)->Arg(1)->Arg(4)->UseRealTime();

static void BM_SpawnTaskRoundTrip(benchmark::State& state) {
    // Built once outside the timed loop, so only the hand-off and the reply are measured.
    Runtime rt;
    for (auto _ : state) {
        auto [tx, rx] = oneshot<int>();
        rt.spawn([tx = std::move(tx)]() mutable { tx.send(1); });
        benchmark::DoNotOptimize(rx.recv());
    }
}
BENCHMARK(BM_SpawnTaskRoundTrip)->UseRealTime();

static void BM_SpawnBlockingRoundTrip(benchmark::State& state) {
    Runtime rt;
    for (auto _ : state) {
        auto rx = rt.spawn_blocking([] { return 1; });
        benchmark::DoNotOptimize(rx.recv());
    }
}
BENCHMARK(BM_SpawnBlockingRoundTrip)->UseRealTime();

// Start /bin/true, wait for it, reap it.
static void BM_ProcessSpawnAndWait(benchmark::State& state) {
    for (auto _ : state) {
        auto process = Process::spawn(Command({"/bin/true"}));
        if (!process.ok()) {
            state.SkipWithError(process.error().display().c_str());
            return;
        }
        benchmark::DoNotOptimize(process->wait());
    }
}
BENCHMARK(BM_ProcessSpawnAndWait)->UseRealTime();

// The CLI tools' pattern: one call with input, output captured.
static void BM_RunCatSmallInput(benchmark::State& state) {
    for (auto _ : state) {
        // The deadline is taken inside the loop, so each run gets its full ten seconds however
        // long the benchmark has been going.
        auto out = run(Command({"cat"}), "hello\n", tolvarin::test_support::deadline_after(std::chrono::seconds(10)));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_RunCatSmallInput)->UseRealTime();
