// Watched values, the multi-way coroutine wait and the awaitable send that waits for room.
#include "runtime/select.hpp"
#include "tests/runtime/helpers.hpp"
#include "tests/support/test_timers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace tolvarin::runtime {
namespace {

using namespace testing;

// Checks watched values, the Select wait over several sources and async_send, first directly and
// then from coroutines on a two-worker runtime. Coroutines report each step through a channel or a
// result receiver, and the test reads it with wait_for before it causes the next event, so the
// order of steps stays fixed although the workers run freely. Deadlines run on a FakeTime that the
// test moves once a timer is pending. Replacing a sender or receiver with an empty one is how the
// tests drop that end of a channel.
Runtime::Options small() {
    Runtime::Options options;
    options.workers = 2;
    options.name = "test";
    return options;
}

// Takes the next item or records a failure and returns a default value, so T needs a default
// constructor. EXPECT is used because ASSERT returns without a value and does not compile in a
// function that returns one.
template <class T>
T wait_for(Receiver<T>& rx) {
    Waited<T> got = rx.recv(CancelToken::none(), test_support::deadline_after(kGenerous));
    EXPECT_TRUE(got.ok()) << "never came";
    return got.ok() ? std::move(*got) : T{};
}

TEST(Watch, LatestValueChangedSinceSeenAndSenderGone) {
    auto [tx, rx] = watch<std::string>("a");
    EXPECT_EQ(rx.get(), "a");
    EXPECT_FALSE(rx.has_changed());  // the initial value counts as seen
    // Subscribed while "a" is current, so the second receiver starts with the same value as rx but
    // with a mark of its own.
    auto second = tx.subscribe();
    tx.send("b");
    tx.send("c");  // nothing queues: only the newest is seen
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(second.has_changed());
    EXPECT_EQ(rx.get_and_mark_seen(), "c");
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(second.has_changed());  // each receiver keeps its own mark
    tx.send("c");                       // an equal value is still a change
    EXPECT_TRUE(rx.has_changed());
    // Moves the mark without reading the value. With nothing unseen and the sender alive, ready()
    // is then false.
    rx.mark_seen();
    EXPECT_FALSE(rx.ready());
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.sender_gone());
    // A missing sender also makes the receiver ready, although no value is unseen. Without that, a
    // wait for the next change would never end.
    EXPECT_TRUE(rx.ready());
    // The last value outlives its sender.
    EXPECT_EQ(rx.get(), "c");
}

TEST(Watch, AsyncChangedWakesOnASendAndEndsWhenTheSenderGoes) {
    Runtime rt(small());
    auto [tx, rx] = watch<int>(0);
    auto [steps_tx, steps] = unbounded_channel<std::string>();
    // The coroutine takes its receiver by value, so it keeps its own mark, apart from the test's
    // rx.
    co_spawn(rt, [](WatchReceiver<int> w, UnboundedSender<std::string> out) -> asio::awaitable<void> {
        Waited<void> changed = co_await async_changed(w);
        // Marking the value as seen matters here: with 7 still unseen, the second wait would
        // return at once as a change.
        out.send(changed.ok() ? std::to_string(w.get_and_mark_seen()) : "closed");
        Waited<void> again = co_await async_changed(w);
        out.send(again.closed() ? "closed" : "changed");
    }(rx, steps_tx));
    tx.send(7);
    EXPECT_EQ(wait_for(steps), "7");
    // Assigning an empty sender destroys the old one, and that ends the second wait. The step "7"
    // has been read by now, so the first wait cannot be the one that sees it.
    tx = WatchSender<int>();
    EXPECT_EQ(wait_for(steps), "closed");
}

// Which source a wait picks when several are ready: each of them, over enough waits.
TEST(Select, ReadySourcesAreTakenInRandomOrder) {
    Runtime rt(small());
    auto [a_tx, a] = channel<int>(1);
    auto [b_tx, b] = channel<int>(1);
    ASSERT_EQ(a_tx.try_send(1), TrySend::Sent);
    ASSERT_EQ(b_tx.try_send(2), TrySend::Sent);
    CancelToken cancelled;
    // A token that is already cancelled is a source that stays ready, the third beside the two
    // filled channels.
    cancelled.cancel();
    auto counts = co_spawn_with_result(rt, [](Receiver<int>& a, Receiver<int>& b, CancelToken c) -> asio::awaitable<std::map<std::size_t, int>> {
        std::map<std::size_t, int> seen;
        Select select;
        select.recv(a);
        select.recv(b);
        select.cancelled(c);
        // Nothing is taken, so all three stay ready.
        for (int i = 0; i < 300; ++i) ++seen[co_await select.wait()];
        co_return seen;
    }(a, b, cancelled));
    auto seen = wait_for(counts);
    ASSERT_EQ(seen.size(), 3u);
    // An even choice gives each source about 100 of the 300 waits with a standard deviation near
    // 8, so the limit of 30 practically never fails by chance but does catch a fixed order.
    for (auto [index, n] : seen) EXPECT_GT(n, 30) << index;
}

TEST(Select, WakesOnEachKindOfSourceAndSkipsDisabledOnes) {
    Runtime rt(small());
    FakeTime time;
    auto [tx, rx] = channel<int>(4);
    auto [wtx, wrx] = watch<bool>(false);
    CancelToken token;
    // Passed to the coroutine by reference and registered with the Select, so the coroutine can
    // change it between waits.
    Deadline deadline = Deadline::after(std::chrono::seconds(5), time.timers);
    auto [steps_tx, steps] = unbounded_channel<std::string>();
    co_spawn(rt, [](Receiver<int>& rx, WatchReceiver<bool>& w, CancelToken token, Deadline& deadline,
                    UnboundedSender<std::string> out) -> asio::awaitable<void> {
        Select select;
        // Each registration returns the value that wait() gives back when that source is ready, so
        // the loop compares against these and not against fixed numbers.
        auto item = select.recv(rx);
        auto changed = select.changed(w);
        auto stop = select.cancelled(token);
        auto timer = select.deadline(deadline);
        for (;;) {
            // Only tells which source is ready and takes nothing from it. Each branch has to
            // consume the event or disable its source, or the next wait would return for it again.
            auto which = co_await select.wait();
            if (which == item) {
                auto got = rx.try_recv();
                out.send(got.ok() ? "item " + std::to_string(*got) : "closed");
                // A closed channel stays ready for good, so without this the loop would report
                // "closed" over and over.
                if (!got.ok()) select.disable(item);
            } else if (which == changed) {
                // This source becomes ready both for a new value and for a lost sender. The value
                // is looked at first, so one sent just before the sender went is still reported.
                if (w.has_changed()) out.send(w.get_and_mark_seen() ? "true" : "false");
                else {
                    out.send("watch gone");
                    select.disable(changed);
                }
            } else if (which == timer) {
                out.send("deadline");
                deadline = Deadline::never();  // read again at the next wait
            } else if (which == stop) {
                out.send("stop");
                co_return;
            }
        }
    }(rx, wrx, token, deadline, steps_tx));
    // From here on each event is caused only after the previous step has been read, so one source
    // is ready at a time and the random choice cannot reorder the steps.
    ASSERT_EQ(tx.try_send(4), TrySend::Sent);
    EXPECT_EQ(wait_for(steps), "item 4");
    wtx.send(true);
    EXPECT_EQ(wait_for(steps), "true");
    ASSERT_TRUE(time.wait_pending(1));
    time.advance(std::chrono::seconds(5));
    EXPECT_EQ(wait_for(steps), "deadline");
    // The sources are closed one after the other, and the loop has to go on with those that remain
    // until the token stops it.
    tx = Sender<int>();
    EXPECT_EQ(wait_for(steps), "closed");
    wtx = WatchSender<bool>();
    EXPECT_EQ(wait_for(steps), "watch gone");
    token.cancel();
    EXPECT_EQ(wait_for(steps), "stop");
}

TEST(AsyncSend, WaitsForRoomAndEndsOnCloseCancelOrDeadline) {
    Runtime rt(small());
    FakeTime time;
    auto [tx, rx] = channel<int>(1);
    // Fills the only place, so the send of 2 in the coroutine cannot complete until the test takes
    // the 1.
    ASSERT_EQ(tx.try_send(1), TrySend::Sent);
    auto sent = co_spawn_with_result(rt, [](Sender<int>& tx) -> asio::awaitable<bool> {
        co_return (co_await async_send(tx, 2)).ok();
    }(tx));
    EXPECT_EQ(wait_for(rx), 1);
    EXPECT_TRUE(wait_for(sent));
    EXPECT_EQ(wait_for(rx), 2);

    // The channel stays full from here to the end of the test, so the next three sends can end
    // only by cancel, deadline or close.
    ASSERT_EQ(tx.try_send(3), TrySend::Sent);
    CancelToken token;
    auto cancelled = co_spawn_with_result(rt, [](Sender<int>& tx, CancelToken token) -> asio::awaitable<bool> {
        co_return (co_await async_send(tx, 4, token)).cancelled();
    }(tx, token));
    token.cancel();
    EXPECT_TRUE(wait_for(cancelled));

    auto timed_out = co_spawn_with_result(rt, [](Sender<int>& tx, Deadline d) -> asio::awaitable<bool> {
        co_return (co_await async_send(tx, 5, CancelToken::none(), d)).timed_out();
    }(tx, Deadline::after(std::chrono::seconds(10), time.timers)));
    ASSERT_TRUE(time.wait_pending(1));
    time.advance(std::chrono::seconds(10));
    EXPECT_TRUE(wait_for(timed_out));

    auto closed = co_spawn_with_result(rt, [](Sender<int>& tx) -> asio::awaitable<bool> {
        co_return (co_await async_send(tx, 6)).closed();
    }(tx));
    // Dropping the receiver has to end a send that waits for room, since nobody is left to make
    // any.
    rx = Receiver<int>();
    EXPECT_TRUE(wait_for(closed));
}

}  // namespace
}  // namespace tolvarin::runtime
