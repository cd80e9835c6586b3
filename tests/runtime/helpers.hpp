#pragma once
// Shared pieces of the runtime tests: a fake-clock timer service and bounded waits on events.

#include "core/clock.hpp"
#include "runtime/cancel.hpp"
#include "tests/support/basics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace tolvarin::runtime::testing {

using namespace std::chrono_literals;

// Generous: only a hang ever gets near it.
inline constexpr auto kGenerous = std::chrono::seconds(30);

// A timer service on a FakeClock; advance() moves time and lets what is due fire.
struct FakeTime {
    FakeClock clock;
    TimerService timers{clock};

    void advance(std::chrono::milliseconds by) {
        clock.advance(by);
        timers.clock_changed();
    }
    // Waits (real time, bounded) until at least n callbacks are scheduled: a sleeper or a
    // deadline has registered.
    bool wait_pending(std::size_t n) {
        auto until = std::chrono::steady_clock::now() + kGenerous;
        while (timers.pending() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::yield();
        }
        return true;
    }
};

// Runs fn on its own thread and returns its result, failing the test if it does not finish
// within a generous bound (the thread is then left to the test's timeout).
template <class F>
auto finishes(F fn) {
    auto future = std::async(std::launch::async, std::move(fn));
    EXPECT_EQ(future.wait_for(kGenerous), std::future_status::ready) << "did not finish: a wait was never woken";
    return future.get();
}

// Polls a condition that becomes true through an event outside our control (the kernel
// delivering a signal), with a generous bound.
inline bool eventually(const std::function<bool()>& condition) { return test_support::eventually(condition, kGenerous); }

}  // namespace tolvarin::runtime::testing
