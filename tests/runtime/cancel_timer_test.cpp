// Cancel tokens, the timer service on a fake clock, and deadlines.
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "tests/runtime/helpers.hpp"
#include "tests/support/test_timers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvarin::runtime {
namespace {

using namespace testing;

TEST(CancelToken, CallbacksRunOnceAndRegistrationsUnregister) {
    CancelToken token;
    std::atomic<int> kept{0}, dropped{0};
    CancelRegistration keep = token.on_cancel([&] { ++kept; });
    {
        // This registration leaves scope before the token is cancelled, which removes its
        // callback, so dropped must still be 0 at the end.
        CancelRegistration gone = token.on_cancel([&] { ++dropped; });
    }
    EXPECT_FALSE(token.is_cancelled());
    EXPECT_TRUE(token.check().ok());
    token.cancel();
    // The second cancel must not run the callback again: kept stays at 1.
    token.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_TRUE(token.check().error().is_cancelled());

    // Registering on a cancelled token runs the callback at once.
    int late = 0;
    CancelRegistration after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(CancelToken, CopiesShareTheFlagAndChildrenFollowTheirParent) {
    CancelToken parent;
    CancelToken copy = parent;
    CancelToken child = parent.child();
    CancelToken sibling = parent.child();
    // Cancelling one child first shows that cancellation travels only downwards: neither the
    // parent nor the other child may see it.
    sibling.cancel();
    EXPECT_FALSE(parent.is_cancelled()) << "a child must not cancel its parent";
    EXPECT_FALSE(child.is_cancelled());
    // Cancelling through the copy must reach the original and the child made from it, since copies
    // share one state.
    copy.cancel();
    EXPECT_TRUE(parent.is_cancelled());
    EXPECT_TRUE(child.is_cancelled());
    // none() is never cancelled, whatever is done to it.
    CancelToken::none().cancel();
    EXPECT_FALSE(CancelToken::none().is_cancelled());
}

// Cancel lands at every possible moment of a waiter's set-up: the wait must always end.
TEST(CancelToken, NoLostWakeUpWhenCancelRacesTheWait) {
    auto [to_cancel_tx, to_cancel] = unbounded_channel<CancelToken>();
    // The loop ends when recv yields no token, which happens once the sending side is gone.
    std::thread canceller([rx = std::move(to_cancel)]() mutable {
        while (auto token = rx.recv()) token->cancel();
    });
    bool all_ended = finishes([&, &tx = to_cancel_tx] {
        for (int i = 0; i < 3000; ++i) {
            // The sender stays alive for the whole round and sends nothing, so neither a value nor
            // a closed channel can end the receive; only the cancel can.
            auto [unused, rx] = channel<int>(1);
            CancelToken token;
            // From here the other thread may cancel before, during or after the set-up of the
            // receive below.
            tx.send(token);
            if (!rx.recv(token).cancelled()) return false;
        }
        return true;
    });
    // Overwriting the only sender closes the channel, which ends the canceller's loop. Without
    // this the join below would block forever.
    to_cancel_tx = UnboundedSender<CancelToken>();
    canceller.join();
    EXPECT_TRUE(all_ended);
}

TEST(TimerService, SleepEndsWhenTheFakeClockReachesItsTime) {
    FakeTime time;
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        EXPECT_TRUE(time.timers.sleep_for(30s).ok());
        woke = true;
    });
    // The sleeper's timer must be registered before the clock moves. A sleep begun after the
    // advance would count its 30s from the later time and stay asleep.
    ASSERT_TRUE(time.wait_pending(1));
    // A timer due just before the sleeper's time fires first; the sleeper must still be asleep.
    std::promise<void> fired;
    // Once the probe has fired, the service has handled the step to 29s, so finding woke still
    // false means something: the sleeper has 1s left.
    TimerHandle probe = time.timers.schedule_at(time.timers.now() + 29s, [&] { fired.set_value(); });
    time.advance(29s);
    ASSERT_EQ(fired.get_future().wait_for(kGenerous), std::future_status::ready);
    EXPECT_FALSE(woke);
    time.advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke);
}

TEST(TimerService, CallbacksFireInTimeOrder) {
    FakeTime time;
    auto [tx, rx] = unbounded_channel<int>();
    std::vector<TimerHandle> handles;
    // The timers are scheduled out of order, and a single 10s step makes all five due together, so
    // the order received must come from their due times, not from the order of scheduling.
    for (int seconds : {5, 1, 3, 2, 4}) {
        handles.push_back(time.timers.schedule_after(std::chrono::seconds(seconds), [tx = tx, seconds]() mutable { tx.send(seconds); }));
    }
    time.advance(10s);
    for (int expected = 1; expected <= 5; ++expected) {
        Waited<int> got = rx.recv(CancelToken::none(), test_support::deadline_after(kGenerous));
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, expected);
    }
}

TEST(TimerService, CancelledHandleNeverFiresAndSelfCancelDoesNotDeadlock) {
    FakeTime time;
    std::atomic<int> runs{0};
    TimerHandle cancelled = time.timers.schedule_after(1s, [&] { ++runs; });
    cancelled.cancel();
    // Cancelling removes the timer at once, before the clock has moved.
    EXPECT_EQ(time.timers.pending(), 0u);

    std::promise<void> done;
    TimerHandle self;
    // The callback reads self on whichever thread runs it, so the lock makes sure the assignment
    // below is complete first.
    std::mutex self_m;
    {
        std::lock_guard<std::mutex> guard(self_m);
        self = time.timers.schedule_after(2s, [&] {
            std::lock_guard<std::mutex> guard(self_m);
            self.cancel();  // from inside its own callback
            done.set_value();
        });
    }
    // This passes both due times, 1s and 2s. When the later callback reports, the cancelled one
    // has had its chance to run, so runs must be 0.
    time.advance(5s);
    ASSERT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(runs, 0);
}

// cancel() returns only once a running callback is done, so what the callback touches may be
// freed right after it (the sanitizer build catches a use after free).
TEST(TimerService, CancelWaitsForARunningCallback) {
    TimerService timers;
    for (int i = 0; i < 2000; ++i) {
        auto counter = std::make_unique<std::atomic<int>>(0);
        // The callback holds only a raw pointer; the unique_ptr keeps ownership, so cancel is all
        // that keeps the counter alive long enough.
        TimerHandle handle = timers.schedule_at(timers.now(), [c = counter.get()] {
            for (int k = 0; k < 50; ++k) c->fetch_add(1);
        });
        // Yielding on even rounds gives the callback a chance to start, while odd rounds cancel
        // straight away.
        if (i % 2 == 0) std::this_thread::yield();
        handle.cancel();
        // 0 means the callback was cancelled before it began and 50 that it ran to its end; a
        // value such as 17 would mean cancel did not wait.
        int seen = counter->load();
        EXPECT_TRUE(seen == 0 || seen == 50) << "cancel returned while the callback was half done";
        counter.reset();
    }
}

TEST(TimerService, SleepReturnsCancelledWhenCancelled) {
    FakeTime time;
    CancelToken token;
    std::thread canceller([&] {
        // Waiting for the timer makes the cancel reach a sleep already under way. Nothing advances
        // the clock, so the hour never passes.
        time.wait_pending(1);
        token.cancel();
    });
    Waited<void> slept = finishes([&] { return time.timers.sleep_for(1h, token); });
    canceller.join();
    EXPECT_TRUE(slept.cancelled());
}

TEST(Deadline, ExpiryOnTheFakeClockEndsABlockedReceive) {
    FakeTime time;
    // The sender stays open and unused, so the receive can end only through its deadline.
    auto [tx, rx] = channel<int>(4);
    Deadline deadline = Deadline::after(5s, time.timers);
    EXPECT_FALSE(deadline.expired());
    std::thread mover([&] {
        time.wait_pending(1);
        // The clock lands exactly on the deadline, which must already count as expired.
        time.advance(5s);
    });
    Waited<int> got = finishes([&] { return rx.recv(CancelToken::none(), deadline); });
    mover.join();
    EXPECT_TRUE(got.timed_out());
    EXPECT_TRUE(deadline.expired());
    EXPECT_EQ(time.timers.pending(), 0u) << "the wait must release its deadline timer";
}

TEST(Deadline, MinAndNever) {
    FakeTime time;
    Deadline never;
    Deadline soon = Deadline::after(1s, time.timers);
    Deadline later = Deadline::after(2s, time.timers);
    EXPECT_TRUE(never.is_never());
    EXPECT_FALSE(never.expired());
    // The never deadline must lose to a real one from either side, hence this check and its mirror
    // below.
    EXPECT_EQ(never.min(soon).when(), soon.when());
    EXPECT_EQ(later.min(soon).when(), soon.when());
    EXPECT_EQ(soon.min(never).when(), soon.when());
}

TEST(WaitError, BecomesTheMatchingAppError) {
    EXPECT_TRUE(to_app_error(WaitError::Cancelled, "reading").is_cancelled());
    AppError timed_out = to_app_error(WaitError::TimedOut, "reading the answer");
    EXPECT_EQ(timed_out.kind(), AppError::Kind::Io);
    // The caller's text comes first, followed by the reason.
    EXPECT_EQ(timed_out.display(), "reading the answer: timed out");
}

}  // namespace
}  // namespace tolvarin::runtime
