// How fast a cancel ends an answer of each kind of command-line tool (the target is 200 ms):
// the time from cancel() to llm::send returning, with the tool stalled mid-answer.

#include "llm/cli/claude_session.hpp"
#include "tests/cli/fakes.hpp"
#include "tests/support/test_timers.hpp"

#include <benchmark/benchmark.h>

#include <future>

namespace tolvarin::llm::cli {
namespace {

using testing::FakeTools;
using testing::RecordingSink;

// The answer runs on a second thread while this one waits until it has begun, cancels it and times
// how long the outcome takes to come back. wait_meta chooses which sign of a beginning to wait
// for: the metadata when true, a delta when false.
void cancel_latency(benchmark::State& state, const std::string& tool, const std::string& mode, bool wait_meta) {
    FakeTools fakes;
    if (!fakes.available) {
        state.SkipWithError("python3 is needed for the fake tools");
        return;
    }
    fakes.set_mode(tool, mode);
    auto provider = testing::cli_provider(tool, "m1");
    for (auto _ : state) {
        RecordingSink sink;
        auto request = testing::request_to(provider, sink);
        request.skip_prewarm = true;
        request.fresh_session = true;
        // The lambda holds request and sink by reference. The future is declared after both, so it
        // is destroyed first, and the destructor of a std::async future waits for its thread to
        // end.
        auto running = std::async(std::launch::async, [&] { return llm::send(request); });
        bool started = wait_meta ? sink.wait_for_meta() : sink.wait_for_delta();
        if (!started) {
            state.SkipWithError("the fake tool never started answering");
            break;
        }
        // The clock starts only now, so launching the tool and waiting for its first output stay
        // out of the figure.
        auto begin = std::chrono::steady_clock::now();
        request.cancel.cancel();
        auto outcome = running.get();
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin);
        // Manual time is given in seconds; kMillisecond below only changes how it is printed.
        state.SetIterationTime(elapsed.count());
        if (outcome.ok() || !outcome.error().is_cancelled()) state.SkipWithError("the answer was not cancelled");
    }
}

void BM_CancelGemini(benchmark::State& state) { cancel_latency(state, "gemini", "stall", false); }
void BM_CancelCodexAppServer(benchmark::State& state) { cancel_latency(state, "codex", "stall", false); }
void BM_CancelClaude(benchmark::State& state) { cancel_latency(state, "claude", "stall", true); }

// The count is fixed because the library would otherwise choose it from the manual time alone, and
// short cancels would then mean a great many untimed tool starts.
BENCHMARK(BM_CancelGemini)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CancelCodexAppServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CancelClaude)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A question to a warm, parked Claude process against one that has to start first.
void BM_ClaudeTurn(benchmark::State& state) {
    FakeTools fakes;
    if (!fakes.available) {
        state.SkipWithError("python3 is needed for the fake tools");
        return;
    }
    const bool reuse = state.range(0) != 0;
    auto provider = testing::cli_provider("claude", "sonnet");
    // The pool outlives the loop, so what one turn leaves in it is there for the next.
    claude_session::Pool pool(test_support::test_timers());
    std::optional<std::string> session;
    for (auto _ : state) {
        RecordingSink sink;
        auto request = testing::request_to(provider, sink);
        // Even with reuse the first iteration has no session to pass on, so 1 turn of the 10 goes
        // out without one and still counts in the mean.
        request.session_id = reuse ? session : std::nullopt;
        request.skip_prewarm = true;
        auto outcome = claude_session::turn(pool, fakes.bin("claude"), request);
        if (!outcome.ok()) {
            state.SkipWithError(outcome.error().display().c_str());
            break;
        }
        session = outcome.value().session_id;
    }
}
BENCHMARK(BM_ClaudeTurn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace tolvarin::llm::cli
