// The task runtime: workers, the blocking pool, coroutines and shutdown.
#include "runtime/asio.hpp"
#include "runtime/blocking_wait.hpp"
#include "runtime/runtime.hpp"
#include "tests/runtime/helpers.hpp"
#include "tests/support/test_timers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

namespace tolvarin::runtime {
namespace {

using namespace testing;

// Drives a real Runtime from the test's own thread and checks what comes back from plain tasks,
// blocking jobs and coroutines, up to and including shutdown. Work goes in through spawn,
// spawn_blocking or co_spawn, and results return over channels or one-shot receivers that are read
// with a generous deadline, so lost work usually fails an expectation instead of hanging the run.
// These options give two workers and at most eight blocking threads, and a test that needs other
// limits changes them before it builds its Runtime. Where time matters, a FakeClock or FakeTime
// moves it by hand. Channels, clocks and latches that coroutines hold by reference have to outlive
// those coroutines, which decides the order of many declarations below.
Runtime::Options small(const Clock* clock = nullptr) {
    Runtime::Options options;
    options.workers = 2;
    options.max_blocking_threads = 8;
    options.name = "test";
    options.clock = clock;
    return options;
}

TEST(Runtime, SpawnRunsTasksOnWorkersAndSurvivesAThrowingTask) {
    Runtime rt(small());
    auto [tx, rx] = unbounded_channel<std::thread::id>();
    // Goes first so that the hundred tasks after it need workers that outlived the throw. An
    // exception leaving a thread's function calls std::terminate, so the runtime has to catch it
    // for this test to get any further.
    rt.spawn([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 100; ++i) {
        // Each task owns a copy of the sender while the original stays in the test, so the channel
        // keeps a sender whatever order the tasks end in.
        rt.spawn([tx = tx]() mutable { tx.send(std::this_thread::get_id()); });
    }
    std::set<std::thread::id> threads;
    for (int i = 0; i < 100; ++i) {
        Waited<std::thread::id> got = rx.recv(CancelToken::none(), test_support::deadline_after(kGenerous));
        ASSERT_TRUE(got.ok());
        threads.insert(*got);
    }
    // The test's own id would show up here if spawn ever ran a task inline on the caller.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    // An upper bound and not an equality, because one quick worker may take all hundred tasks
    // before the other gets one.
    EXPECT_LE(threads.size(), 2u);
}

TEST(Runtime, SpawnBlockingDeliversResultsAndReportsFailureAsClosed) {
    Runtime rt(small());
    auto value = rt.spawn_blocking([] { return std::string("converted"); });
    // A job that returns nothing still gets a receiver, so its caller can wait for the end of the
    // job.
    auto nothing = rt.spawn_blocking([] {});
    auto failed = rt.spawn_blocking([]() -> int { throw std::runtime_error("disk full"); });
    EXPECT_EQ(*value.recv(CancelToken::none(), test_support::deadline_after(kGenerous)), "converted");
    EXPECT_TRUE(nothing.recv(CancelToken::none(), test_support::deadline_after(kGenerous)).ok());
    // The exception itself does not reach the caller: all that the receiver shows is that no value
    // will come.
    EXPECT_TRUE(failed.recv(CancelToken::none(), test_support::deadline_after(kGenerous)).closed());

    std::promise<int> done;
    // The callback form hands the result on instead of returning it through a receiver: 41 goes in
    // as v and 42 is stored. Taking the future afterwards is fine even if the callback ran first,
    // as the promise keeps the value.
    rt.spawn_blocking([] { return 41; }, [&](int v) { done.set_value(v + 1); });
    auto future = done.get_future();
    // Bounded wait first, because get() on a promise that is never fulfilled would block for good.
    ASSERT_EQ(future.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(future.get(), 42);
}

// Blocking jobs that wait for each other can only finish if each got a thread of its own.
TEST(Runtime, BlockingPoolGrowsSoOneStuckJobHoldsUpNoOther) {
    Runtime rt(small());
    constexpr int kJobs = 6;
    // Opens at the sixth arrival only, so all six jobs must be inside the pool at the same moment.
    // With five threads the sixth job would stay queued and the other five would never return.
    std::latch all_running(kJobs);
    std::vector<OneshotReceiver<std::monostate>> jobs;
    for (int i = 0; i < kJobs; ++i) {
        jobs.push_back(rt.spawn_blocking([&] { all_running.arrive_and_wait(); }));
    }
    for (auto& job : jobs) EXPECT_TRUE(job.recv(CancelToken::none(), test_support::deadline_after(kGenerous)).ok());
    // Six jobs ran at once, so at least six threads exist, and they still count just after their
    // jobs ended. The upper bound is the maximum of eight set in small().
    EXPECT_GE(rt.blocking_thread_count(), size_t(kJobs));
    EXPECT_LE(rt.blocking_thread_count(), 8u);
}

// Jobs that wait for someone outside give their places to the jobs queued behind them: with every
// thread of the pool waiting so, a job posted later still runs, and once the waits end the threads
// beyond the maximum go.
TEST(Runtime, JobsWaitingAsideLeaveTheirPlacesToQueuedJobs) {
    std::mutex m;
    std::condition_variable cv;
    bool outside_answered = false;
    auto answer_outside = [&] {
        {
            // The flag changes under the mutex that the waiters hold between testing it and going
            // to sleep, so the notification cannot fall into that gap and be lost.
            std::lock_guard lock(m);
            outside_answered = true;
        }
        cv.notify_all();
    };
    Runtime::Options options = small();
    options.max_blocking_threads = 2;
    Runtime rt(options);
    // However the test ends, the waits end before the runtime joins its threads.
    struct Release {
        std::function<void()> fn;
        // Declared after rt and therefore destroyed before it, also when an ASSERT returns early.
        // On the normal path answer_outside has run already, and a second call merely sets the
        // flag again.
        ~Release() { fn(); }
    } release{answer_outside};
    // Four jobs against a maximum of two: the latch reaches zero only if the pool goes beyond its
    // maximum while the earlier jobs wait.
    std::latch all_waiting(4);
    std::vector<OneshotReceiver<std::monostate>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(rt.spawn_blocking([&] {
            std::unique_lock lock(m);
            // Covers the rest of the job, the count-down and the whole wait included. It is
            // declared after the lock, so it ends first, while m is still held.
            BlockingWait aside;
            all_waiting.count_down();
            cv.wait(lock, [&] { return outside_answered; });
        }));
    }
    // Posted behind four jobs that cannot end until the test answers them, so it runs only if
    // their places were given up.
    auto later = rt.spawn_blocking([] { return 7; });
    Waited<int> ran = later.recv(CancelToken::none(), test_support::deadline_after(kGenerous));
    ASSERT_TRUE(ran.ok()) << "a job queued behind jobs waiting aside never ran";
    EXPECT_EQ(*ran, 7);
    // The later job may have run before all four waiting jobs had started. Only after this point
    // is it certain that four threads are held at once, which the next check relies on.
    all_waiting.wait();
    EXPECT_GE(rt.blocking_thread_count(), 4u);
    answer_outside();
    for (auto& job : waiting) EXPECT_TRUE(job.recv(CancelToken::none(), test_support::deadline_after(kGenerous)).ok());
    // Polled, because a job's result can arrive before its thread has left the pool.
    EXPECT_TRUE(test_support::eventually([&] { return rt.blocking_thread_count() <= 2; }))
        << rt.blocking_thread_count() << " threads stayed";
    // Outside the pool it does nothing.
    { BlockingWait nowhere; }
}

// Three coroutines on two workers, each awaiting a job that waits for all three jobs: they end
// only if an awaiting coroutine holds no worker. A job that throws is Closed to its awaiter.
TEST(Runtime, AsyncBlockingAwaitsThePoolWithoutHoldingAWorker) {
    Runtime rt(small());
    constexpr int kCoroutines = 3;
    // If an awaiting coroutine kept its worker, two coroutines would occupy both workers, the
    // third would never post its job, and the latch would stop at one.
    std::latch all_running(kCoroutines);
    std::vector<OneshotReceiver<std::string>> results;
    for (int i = 0; i < kCoroutines; ++i) {
        // What the coroutine needs is passed as parameters and not captured. Parameters are copied
        // into the coroutine's frame, while captures live in the lambda object, a temporary that
        // is gone at the end of this statement, before the coroutine has finished.
        results.push_back(co_spawn_with_result(rt, [](Runtime& rt, std::latch& all, int i) -> asio::awaitable<std::string> {
            auto job = [&all, i] {
                all.arrive_and_wait();
                return "job " + std::to_string(i);
            };
            auto got = co_await async_blocking(rt, std::move(job));
            co_return got.ok() ? *got : std::string("closed");
        }(rt, all_running, i)));
    }
    // Every coroutine has its own receiver, so reading in index order works whichever job finishes
    // first.
    for (int i = 0; i < kCoroutines; ++i) {
        auto got = results[i].recv(CancelToken::none(), test_support::deadline_after(kGenerous));
        ASSERT_TRUE(got.ok()) << i;
        EXPECT_EQ(*got, "job " + std::to_string(i));
    }

    auto failed = co_spawn_with_result(rt, [](Runtime& rt) -> asio::awaitable<bool> {
        auto job = []() -> int { throw std::runtime_error("disk full"); };
        auto got = co_await async_blocking(rt, std::move(job));
        // Two results are nested here: the job's receiver is closed, while the coroutine ends
        // normally and returns true. The checks below therefore want ok() first and the value
        // second.
        co_return got.closed();
    }(rt));
    auto closed = failed.recv(CancelToken::none(), test_support::deadline_after(kGenerous));
    ASSERT_TRUE(closed.ok());
    EXPECT_TRUE(*closed);
}

TEST(Runtime, CoroutinesReceiveSleepAndObserveCancel) {
    // Declared before the runtime, which is given a pointer to it, so the clock is destroyed after
    // the runtime.
    FakeClock clock;
    Runtime rt(small(&clock));
    auto [tx, rx] = channel<int>(4);
    auto [steps_tx, steps] = unbounded_channel<std::string>();
    CancelToken token;
    // The coroutine reports after each wait, and the test reads that report before it triggers the
    // next one. That keeps the two in step without any real sleeping.
    co_spawn(rt, [](Receiver<int>& rx, Runtime& rt, CancelToken token, UnboundedSender<std::string> out) -> asio::awaitable<void> {
        Waited<int> first = co_await async_recv(rx, token);
        out.send(first.ok() ? std::to_string(*first) : "no item");
        Waited<void> slept = co_await async_sleep_for(rt.timers(), std::chrono::seconds(10), token);
        out.send(slept.ok() ? "slept" : "no sleep");
        Waited<int> second = co_await async_recv(rx, token);
        out.send(second.cancelled() ? "cancelled" : "not cancelled");
    }(rx, rt, token, steps_tx));
    // The init-capture gives the structured binding a name that the lambda can hold by reference.
    // On a timeout the result is "(none)", which makes the comparison at the call fail with a
    // readable text.
    auto next = [&steps = steps] {
        Waited<std::string> step = steps.recv(CancelToken::none(), test_support::deadline_after(kGenerous));
        return step.ok() ? *step : std::string("(none)");
    };
    ASSERT_EQ(tx.try_send(5), TrySend::Sent);
    EXPECT_EQ(next(), "5");
    // The coroutine now sleeps on the fake clock; move time once its timer is in.
    auto until = std::chrono::steady_clock::now() + kGenerous;
    while (rt.timers().pending() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // Had time moved before the timer was in, the sleep would have counted its ten seconds from
    // the new time and never ended. The step is exactly ten seconds, so a timer must fire when its
    // due time is reached, not only once it is past.
    clock.advance(std::chrono::seconds(10));
    // Comes after advance, so that the timer service looks at the clock when it already shows the
    // new time.
    rt.timers().clock_changed();
    EXPECT_EQ(next(), "slept");
    // The one item was consumed by the first receive and tx is still alive, so neither an item nor
    // a closed channel can end the second receive.
    token.cancel();
    EXPECT_EQ(next(), "cancelled");
}

TEST(Runtime, AsyncRecvTimesOutOnItsDeadline) {
    // The deadline runs on this fake time, while the runtime itself gets no clock from the test.
    // It is declared first so that its timers outlive the coroutine that waits on them.
    FakeTime time;
    Runtime rt(small());
    auto [tx, rx] = channel<int>(1);
    // Nothing is sent and tx stays in scope, so the channel is neither filled nor closed and the
    // deadline is the only thing that can end the wait.
    auto result = co_spawn_with_result(rt, [](Receiver<int>& rx, Deadline deadline) -> asio::awaitable<bool> {
        Waited<int> got = co_await async_recv(rx, CancelToken::none(), deadline);
        co_return got.timed_out();
    }(rx, Deadline::after(std::chrono::seconds(3), time.timers)));
    // Time moves only when a timer is pending on the fake service, so it is that timer which has
    // to end the wait.
    ASSERT_TRUE(time.wait_pending(1));
    time.advance(std::chrono::seconds(3));
    Waited<bool> timed_out = result.recv(CancelToken::none(), test_support::deadline_after(kGenerous));
    ASSERT_TRUE(timed_out.ok());
    EXPECT_TRUE(*timed_out);
}

// Many coroutines all waiting on one channel each; every wake reaches its coroutine.
TEST(Runtime, ManyCoroutinesEachGetTheirItem) {
    Runtime rt(small());
    constexpr int kTasks = 200;
    auto [done_tx, done_rx] = unbounded_channel<int>();
    std::vector<Sender<int>> senders;
    // Coroutines keep references to the receivers while this vector still grows. The unique_ptr
    // keeps each receiver at a fixed address when the vector moves its elements.
    std::vector<std::unique_ptr<Receiver<int>>> receivers;
    for (int i = 0; i < kTasks; ++i) {
        auto [tx, rx] = channel<int>(1);
        senders.push_back(std::move(tx));
        receivers.push_back(std::make_unique<Receiver<int>>(std::move(rx)));
        co_spawn(rt, [](Receiver<int>& rx, UnboundedSender<int> out) -> asio::awaitable<void> {
            Waited<int> got = co_await async_recv(rx);
            // A wait that ends without an item sends -1, so a lost item shows up as a wrong sum
            // and not as a missing report.
            out.send(got.ok() ? *got : -1);
        }(*receivers.back(), done_tx));
    }
    // Sends from a thread outside the runtime while the workers are still starting coroutines, so
    // some items arrive before their receiver waits and others after. The vectors no longer change
    // by now, so the thread can index them freely.
    std::thread feeder([&] {
        for (int i = 0; i < kTasks; ++i) ASSERT_EQ(senders[i].try_send(i), TrySend::Sent);
    });
    long sum = 0;
    for (int i = 0; i < kTasks; ++i) {
        Waited<int> got = done_rx.recv(CancelToken::none(), test_support::deadline_after(kGenerous));
        ASSERT_TRUE(got.ok());
        sum += *got;
    }
    feeder.join();
    // The items are 0 to 199, which add up to 200 * 199 / 2 = 19900.
    EXPECT_EQ(sum, long(kTasks) * (kTasks - 1) / 2);
}

// An item and a cancel land at any moment of a coroutine's wait: it always ends, with the item
// or with Cancelled.
TEST(Runtime, AsyncWaitNeverMissesARacingWake) {
    Runtime rt(small());
    auto [done_tx, done_rx] = unbounded_channel<int>();
    constexpr int kRounds = 1000;
    std::vector<Sender<int>> senders;
    std::vector<std::unique_ptr<Receiver<int>>> receivers;
    std::vector<CancelToken> tokens;
    for (int i = 0; i < kRounds; ++i) {
        auto [tx, rx] = channel<int>(1);
        senders.push_back(std::move(tx));
        receivers.push_back(std::make_unique<Receiver<int>>(std::move(rx)));
        // The coroutine gets a copy of this token and the waker cancels the stored one, so copies
        // have to share one state for the cancel to arrive.
        tokens.emplace_back();
        co_spawn(rt, [](Receiver<int>& rx, CancelToken token, UnboundedSender<int> out) -> asio::awaitable<void> {
            Waited<int> got = co_await async_recv(rx, token);
            // 1 stands for an item, 2 for a cancel and 3 for any other end, which the loop below
            // rejects.
            out.send(got.ok() ? 1 : got.cancelled() ? 2 : 3);
        }(*receivers.back(), tokens.back(), done_tx));
    }
    // Starts when all coroutines are spawned but many may not have run yet. Its wakes therefore
    // land before a wait is registered, while it is being registered, and after.
    std::thread waker([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Even rounds get an item and odd rounds a cancel, never both, so each coroutine has
            // exactly one wake and a missed one cannot be covered by another.
            if (i % 2 == 0) {
                (void)senders[i].try_send(i);
            } else {
                tokens[i].cancel();
            }
        }
    });
    int items = 0, cancels = 0;
    for (int i = 0; i < kRounds; ++i) {
        Waited<int> got = done_rx.recv(CancelToken::none(), test_support::deadline_after(kGenerous));
        ASSERT_TRUE(got.ok()) << "a coroutine was never woken";
        ASSERT_NE(*got, 3);
        (*got == 1 ? items : cancels)++;
    }
    waker.join();
    // With one wake per coroutine the split is exact: 500 items and 500 cancels out of 1000
    // rounds.
    EXPECT_EQ(items, kRounds / 2);
    EXPECT_EQ(cancels, kRounds / 2);
}

// A coroutine parked forever on a channel must not keep shutdown from joining, and must not
// leak (the sanitizer build checks the latter).
TEST(Runtime, ShutdownJoinsWithParkedCoroutinesAndRefusesLateWork) {
    // Created before the runtime so that the receiver the coroutine refers to is still there while
    // the runtime tears that coroutine down.
    auto [tx, rx] = channel<int>(1);
    auto rt = std::make_unique<Runtime>(small());
    std::latch parked(1);
    co_spawn(*rt, [](Receiver<int>& rx, std::latch& parked) -> asio::awaitable<void> {
        // Counted down just before the wait, so parked.wait() proves that the coroutine has
        // started, though it may still be on its way into async_recv.
        parked.count_down();
        co_await async_recv(rx);
    }(rx, parked));
    parked.wait();
    // Fetched before the shutdown and checked after it, to show that a token already handed out
    // sees the event.
    CancelToken seen_shutdown = rt->shutdown_token();
    finishes([&] {
        rt->shutdown();
        return true;
    });
    EXPECT_TRUE(seen_shutdown.is_cancelled());
    EXPECT_TRUE(rt->is_shut_down());
    // Late work is refused through the receiver: the call still returns one, and it reads as
    // closed, just as for a job that threw.
    auto late = rt->spawn_blocking([] { return 1; });
    EXPECT_TRUE(late.recv(CancelToken::none(), test_support::deadline_after(kGenerous)).closed());
    // Destroys a runtime that has already been shut down, so the destructor has to cope with the
    // work being done.
    rt.reset();
    // The channel outlives the runtime; sending now must touch nothing of it.
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
}

// With one worker, a coroutine waiting for a child's output must leave the worker free.
TEST(Runtime, CoroutineReadsAChildWithoutHoldingTheWorker) {
    Runtime::Options options = small();
    options.workers = 1;
    Runtime rt(options);
    // The script prints a line and then blocks in read until its input comes, so the coroutine's
    // second read cannot finish before the test writes. Exit code 7 shows that the real status is
    // passed on.
    Result<Process> spawned = Process::spawn(Command({"/bin/sh", "-c", "echo one; read x; echo \"$x\"; exit 7"}));
    ASSERT_TRUE(spawned.ok());
    Process& p = *spawned;
    auto result = co_spawn_with_result(rt, [](Process& p) -> asio::awaitable<std::string> {
        Waited<std::string> a = co_await async_read_line(p);
        Waited<std::string> b = co_await async_read_line(p);
        Waited<ExitStatus> status = co_await async_wait(p);
        // A read or wait that failed turns into "?", so the final comparison shows which of the
        // three steps went wrong.
        co_return (a.ok() ? *a : "?") + "," + (b.ok() ? *b : "?") + "," + (status.ok() ? status->describe() : "?");
    }(p));
    auto [free_tx, free_rx] = oneshot<bool>();
    // The child is still waiting for input, so the coroutine cannot have ended. With a single
    // worker, this task runs only if the waiting coroutine has let go of it.
    rt.spawn([tx = std::move(free_tx)]() mutable { tx.send(true); });
    EXPECT_TRUE(free_rx.recv(CancelToken::none(), test_support::deadline_after(kGenerous)).ok()) << "the worker is held by a wait";
    // The newline is needed, as the shell's read returns at the end of a line.
    ASSERT_TRUE(p.write_stdin("two\n", CancelToken::none(), test_support::deadline_after(kGenerous)).ok());
    Waited<std::string> got = result.recv(CancelToken::none(), test_support::deadline_after(kGenerous));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "one,two,exit code 7");
}

TEST(Runtime, AsyncChildReadEndsOnCancel) {
    Runtime rt(small());
    // With exec the shell is replaced by sleep, so the child is a single process. It prints
    // nothing and outlasts the test, which leaves the cancel as the only end for the read.
    Result<Process> spawned = Process::spawn(Command({"/bin/sh", "-c", "exec sleep 100000"}));
    ASSERT_TRUE(spawned.ok());
    CancelToken token;
    auto result = co_spawn_with_result(rt, [](Process& p, CancelToken token) -> asio::awaitable<bool> {
        Waited<std::string> line = co_await async_read_line(p, token);
        co_return line.cancelled();
    }(*spawned, token));
    // May come before the coroutine has begun to read or after it; both orders have to end as
    // cancelled.
    token.cancel();
    Waited<bool> cancelled = result.recv(CancelToken::none(), test_support::deadline_after(kGenerous));
    ASSERT_TRUE(cancelled.ok());
    EXPECT_TRUE(*cancelled);
}

// A task that calls shutdown() would join its own thread; it is refused instead of hanging.
// Tearing a runtime down while its coroutines' timers are firing, on its own timers and on the
// process's: nothing may touch a destroyed executor (the sanitizer build checks).
TEST(Runtime, DestroyedWhileTimersFire) {
    for (int round = 0; round < 20; ++round) {
        auto rt = std::make_unique<Runtime>(small());
        for (int i = 0; i < 50; ++i) {
            // Even coroutines sleep on the runtime's own timers, which go down with it. Odd ones
            // use timers shared by the process, which keep running and may fire for a runtime that
            // is being destroyed.
            TimerService& timers = i % 2 == 0 ? rt->timers() : test_support::test_timers();
            co_spawn(*rt, [](TimerService& timers, int i) -> asio::awaitable<void> {
                for (int k = 0; k < 3; ++k) {
                    // The sleeps last 0 to 300 microseconds depending on i, so expiries are spread
                    // around the moment of destruction. Multiples of seven sleep for zero time,
                    // which covers timers that are due at once.
                    co_await async_sleep_for(timers, std::chrono::microseconds(50 * (i % 7)));
                }
            }(timers, i));
        }
        // Follows the spawns without waiting, so teardown can meet coroutines that have not
        // started, are asleep or are just being resumed.
        rt.reset();
    }
}

TEST(Runtime, ShutdownFromItsOwnThreadIsRefused) {
    Runtime rt(small());
    auto from_task = rt.spawn_blocking([&rt] {
        // This job runs on one of the runtime's own threads, which shutdown would have to join.
        // The call has to return, and is_shut_down() must stay false.
        rt.shutdown();
        return rt.is_shut_down();
    });
    Waited<bool> shut = from_task.recv(CancelToken::none(), test_support::deadline_after(kGenerous));
    ASSERT_TRUE(shut.ok());
    EXPECT_FALSE(*shut);
    // The refused call must not leave the runtime half closed: the same call from an outside
    // thread still completes.
    rt.shutdown();
    EXPECT_TRUE(rt.is_shut_down());
}

}  // namespace
}  // namespace tolvarin::runtime
