// Bounded, unbounded and oneshot channels between real threads.
#include "runtime/channel.hpp"
#include "tests/runtime/helpers.hpp"
#include "tests/support/test_timers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace tolvarin::runtime {
namespace {

using namespace testing;

// Checks the channel handles in two ways: on one thread, where order and counts are exact, and
// across real threads, where a missed wake-up would show as a wait that never ends. Waits that
// depend on another thread mostly run through finishes(), so a hang is reported as a failure.
// Replacing a handle with an empty one is how these tests drop a side. Because the receiver sees
// Closed only when no sender is left, tests that hand copies to threads also drop their own sender
// before draining.
TEST(Channel, TrySendDropsWhenFullAndKeepsOrder) {
    auto [tx, rx] = channel<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(tx.try_send(2), TrySend::Sent);
    EXPECT_EQ(tx.try_send(3), TrySend::Full);
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(*rx.recv(), 1);
    EXPECT_EQ(tx.try_send(4), TrySend::Sent) << "room frees up as soon as one item is taken";
    EXPECT_EQ(*rx.recv(), 2);
    EXPECT_EQ(*rx.recv(), 4);
    // The sender is still alive here, so an empty buffer reports Empty and not Closed.
    EXPECT_EQ(rx.try_recv().error(), WaitError::Empty);
}

using StrSender = Sender<std::string>;
using StrReceiver = Receiver<std::string>;

struct CloseCase {
    const char* name;
    // Closes one side; `other` is a second sender that tries to send afterwards if still held.
    std::function<void(StrSender& tx, StrSender& other, StrReceiver& rx)> close;
    // False when the receiver itself was dropped: `rx` is then an empty handle and the receive
    // checks must be skipped.
    bool buffered_still_received;
};

TEST(Channel, CloseSemantics) {
    const std::vector<CloseCase> cases = {
        {"every sender dropped", [](StrSender& tx, StrSender& other, StrReceiver&) { tx = StrSender(); other = StrSender(); }, true},
        {"receiver closed", [](StrSender&, StrSender&, StrReceiver& rx) { rx.close(); }, true},
        {"receiver dropped", [](StrSender&, StrSender&, StrReceiver& rx) { rx = StrReceiver(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = channel<std::string>(4);
        // The copy is a second live sender on the same channel, so the first case has to drop both
        // before the receiver can see Closed.
        StrSender other = tx;
        ASSERT_EQ(tx.try_send("a"), TrySend::Sent);
        ASSERT_EQ(other.try_send("b"), TrySend::Sent);
        c.close(tx, other, rx);
        // Only the receiver-side cases get in here; the "every sender dropped" case left `other`
        // empty.
        if (other.valid()) {
            // Two of the four slots are still free, so the refusal comes from the closing and not
            // from a full buffer.
            EXPECT_EQ(other.try_send("c"), TrySend::Closed);
            EXPECT_TRUE(other.is_closed());
            EXPECT_TRUE(other.send("d").closed());
        }
        if (c.buffered_still_received) {
            EXPECT_EQ(*rx.recv(), "a");
            EXPECT_EQ(*rx.recv(), "b");
            EXPECT_TRUE(rx.recv().closed());
            EXPECT_TRUE(rx.try_recv().closed());
        }
    }
}

TEST(Channel, LastSenderDroppedWakesABlockedReceiver) {
    auto [tx, rx] = channel<int>(1);
    // The only sender is moved, not copied: a sender left behind in the test would keep the
    // channel open and recv() would not return. The drop may come before or after recv() starts to
    // wait, and both must end in Closed.
    std::thread dropper([tx = std::move(tx)]() mutable { tx = Sender<int>(); });
    Waited<int> got = finishes([&] { return rx.recv(); });
    dropper.join();
    EXPECT_TRUE(got.closed());
}

// `tx` stays alive and sends nothing during the wait, so only the token can end it.
TEST(Channel, CancelWakesAWaitingReceiver) {
    auto [tx, rx] = channel<int>(1);
    CancelToken token;
    std::thread canceller([token] { token.cancel(); });
    Waited<int> got = finishes([&] { return rx.recv(token); });
    canceller.join();
    EXPECT_TRUE(got.cancelled());
    // The channel is still usable after a cancelled wait.
    EXPECT_EQ(tx.try_send(7), TrySend::Sent);
    EXPECT_EQ(*rx.recv(), 7);
}

// Many producers through a small buffer with blocking sends: every item arrives, none twice,
// and the receiver sees Closed once all producers are done.
TEST(Channel, ManyProducersNoLostWakeUps) {
    constexpr int kProducers = 8;
    constexpr int kEach = 4000;
    auto [tx, rx] = channel<int>(4);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([tx = tx, p]() mutable {
            for (int i = 0; i < kEach; ++i) {
                // The value carries both producer and index: producer 2 at i = 5 sends 8005, and
                // the receiver gets back 8005 / 4000 = 2 and 8005 % 4000 = 5.
                ASSERT_TRUE(tx.send(p * kEach + i).ok());
            }
        });
    }
    // Without this the test's own sender would keep the channel open and the last recv() would
    // time out.
    tx = Sender<int>();
    std::vector<int> seen(kProducers * kEach, 0);
    // Starts at -1 so that index 0 passes the strictly-greater check.
    std::vector<int> last(kProducers, -1);
    // Draining must come before the joins: with four slots for 32000 items the producers block
    // until someone receives.
    long received = finishes([&] {
        long count = 0;
        for (;;) {
            Waited<int> got = rx.recv(CancelToken::none(), test_support::deadline_after(kGenerous));
            if (!got.ok()) {
                EXPECT_TRUE(got.closed()) << wait_error_name(got.error());
                return count;
            }
            int value = *got;
            ++seen[value];
            // Each producer's items keep their order.
            EXPECT_GT(value % kEach, last[value / kEach]);
            last[value / kEach] = value % kEach;
            ++count;
        }
    });
    for (auto& producer : producers) producer.join();
    EXPECT_EQ(received, long(kProducers) * kEach);
    // The total alone could hide one lost item offset by one duplicate; requiring every slot to be
    // exactly 1 cannot.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kProducers * kEach);
}

// Device threads: try_send from several threads into a slow consumer never blocks and never
// delivers more than was accepted.
TEST(Channel, ConcurrentTrySendCountsMatch) {
    auto [tx, rx] = channel<int>(8);
    std::atomic<long> accepted{0};
    std::vector<std::thread> devices;
    for (int d = 0; d < 4; ++d) {
        devices.emplace_back([tx = tx, &accepted]() mutable {
            for (int i = 0; i < 5000; ++i) {
                // A refused item is not retried, so the accepted number varies from run to run and
                // only its match with the received number is checked.
                if (tx.try_send(i) == TrySend::Sent) ++accepted;
            }
        });
    }
    tx = Sender<int>();
    long got = 0;
    while (rx.recv(CancelToken::none(), test_support::deadline_after(kGenerous)).ok()) ++got;
    // The counter goes up after try_send returns, so an item can be received before it is counted.
    // Joining first makes the total final.
    for (auto& d : devices) d.join();
    EXPECT_EQ(got, accepted.load());
}

TEST(Channel, BlockingSendWaitsForRoomAndObservesCancel) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_EQ(tx.try_send(1), TrySend::Sent);
    CancelToken token;
    std::thread canceller([token] { token.cancel(); });
    // The only slot is taken, so this send cannot succeed. The later receives of 1 and then 3 show
    // that the cancelled 2 was not queued.
    Waited<void> sent = finishes([&] { return tx.send(2, token); });
    canceller.join();
    EXPECT_TRUE(sent.cancelled());

    std::thread taker([&] { EXPECT_EQ(*rx.recv(), 1); });
    EXPECT_TRUE(finishes([&] { return tx.send(3); }).ok());
    taker.join();
    EXPECT_EQ(*rx.recv(), 3);
}

TEST(UnboundedChannel, NeverFullAndFailsOnlyWithoutReceiver) {
    auto [tx, rx] = unbounded_channel<std::string>();
    // Nothing is received until all 10000 are sent on this same thread, so a send that waited for
    // room would hang here.
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(std::to_string(i)));
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(*rx.recv(), std::to_string(i));
    rx = Receiver<std::string>();
    EXPECT_FALSE(tx.send("late"));
}

// Covers the three ways a oneshot ends: the value arrives, the sender goes away unused, or the
// receiver goes away first.
TEST(Oneshot, DeliversOnceOrClosed) {
    {
        auto [tx, rx] = oneshot<std::string>();
        std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("answer")); });
        Waited<std::string> got = finishes([&] { return rx.recv(); });
        sender.join();
        EXPECT_EQ(*got, "answer");
        EXPECT_TRUE(rx.recv().closed()) << "a oneshot delivers one value";
    }
    {
        auto [tx, rx] = oneshot<int>();
        std::thread dropper([tx = std::move(tx)]() mutable { tx = OneshotSender<int>(); });
        EXPECT_TRUE(finishes([&] { return rx.recv(); }).closed());
        dropper.join();
    }
    {
        auto [tx, rx] = oneshot<int>();
        rx = Receiver<int>();
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(Channel, ReadyWakeFiresOnItemAndUnregisters) {
    auto [tx, rx] = channel<int>(2);
    std::atomic<int> fired{0};
    {
        // Leaves scope before any item arrives, which unregisters it; if it stayed registered, the
        // first send would raise the count to 2.
        ReadyWake dropped = rx.on_ready([&] { ++fired; });
    }
    ReadyWake wake = rx.on_ready([&] { ++fired; });
    EXPECT_EQ(fired, 0);
    ASSERT_EQ(tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(fired, 1) << "only the registered wake runs, once";
    ASSERT_EQ(tx.try_send(2), TrySend::Sent);
    EXPECT_EQ(fired, 1);
    // Nothing has been received, so both items are still buffered and the callback runs during
    // registration.
    ReadyWake ready_now = rx.on_ready([&] { ++fired; });
    EXPECT_EQ(fired, 2) << "an item already buffered fires at once";
}

}  // namespace
}  // namespace tolvarin::runtime
