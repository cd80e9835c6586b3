#pragma once
// A coroutine's wait for the first of several sources: channels, watches, a cancel token,
// deadlines. When several are ready, one of them is taken at random so no source starves the
// others. The wait only says which source is ready; the caller then takes from it (try_recv,
// get_and_mark_seen...), so nothing is lost when another source wins.
//
//   runtime::Select select;
//   auto stop = select.cancelled(token);
//   auto audio = select.recv(samples);
//   auto tick = select.deadline(next_tick);   // read again at every wait
//   switch (co_await select.wait()) ...

#include "runtime/asio.hpp"
#include "runtime/watch.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace tolvarin::runtime {

class Select {
public:
    using Index = std::size_t;

    // A source: `ready` says whether it would not wait; `arm` registers a one-shot wake-up and
    // returns what keeps it registered (released after the wait).
    struct Registration {
        virtual ~Registration() = default;
    };
    Index add(std::function<bool()> ready, std::function<std::unique_ptr<Registration>(std::function<void()>)> arm);

    // Ready when an item is buffered or the channel is closed.
    template <class T>
    Index recv(Receiver<T>& rx) {
        return add([&rx] { return rx.ready(); }, [&rx](std::function<void()> fire) {
            return hold(rx.on_ready(std::move(fire)));
        });
    }
    // Ready when the value changed since it was last marked seen, or the sender is gone.
    template <class T>
    Index changed(WatchReceiver<T>& watch) {
        return add([&watch] { return watch.ready(); }, [&watch](std::function<void()> fire) {
            return hold(watch.on_ready(std::move(fire)));
        });
    }
    // Ready once the token is cancelled.
    Index cancelled(const CancelToken& token);
    // Ready once the deadline has passed; the Deadline is read by reference at every wait, so
    // moving it (a periodic tick) needs no new source. A never deadline is never ready.
    Index deadline(const Deadline& deadline);

    // Leaves a source out of later waits (a watch whose sender is gone).
    void disable(Index index) { sources_.at(index).enabled = false; }
    void enable(Index index) { sources_.at(index).enabled = true; }

    // The index of a ready source, one of the ready ones at random.
    asio::awaitable<Index> wait();

private:
    template <class R>
    struct Held final : Registration {
        explicit Held(R r) : held(std::move(r)) {}
        R held;
    };
    template <class R>
    static std::unique_ptr<Registration> hold(R r) {
        return std::make_unique<Held<R>>(std::move(r));
    }

    struct Source {
        std::function<bool()> ready;
        std::function<std::unique_ptr<Registration>(std::function<void()>)> arm;
        bool enabled = true;
    };
    std::vector<Source> sources_;
};

// Awaitable send that waits for room: ok, Closed (the receiver is gone; the value is dropped),
// Cancelled or TimedOut.
template <class T>
asio::awaitable<Waited<void>> async_send(Sender<T>& tx, T value, CancelToken token = CancelToken::none(),
                                         Deadline deadline = Deadline::never()) {
    for (;;) {
        TrySend sent = tx.offer(value);
        if (sent == TrySend::Sent) co_return Waited<void>();
        if (sent == TrySend::Closed) co_return Waited<void>(WaitError::Closed);
        if (token.is_cancelled()) co_return Waited<void>(WaitError::Cancelled);
        if (deadline.expired()) co_return Waited<void>(WaitError::TimedOut);
        co_await detail::await_wake(token, deadline, [&tx](detail::AsyncWake& wake) {
            wake.ready = tx.on_room(wake.firer());
        });
    }
}

// Awaitable wait for a change of a watched value: ok when a value newer than the seen one was
// sent (not marked seen here), Closed when the sender is gone without one, Cancelled, TimedOut.
template <class T>
asio::awaitable<Waited<void>> async_changed(WatchReceiver<T>& watch, CancelToken token = CancelToken::none(),
                                            Deadline deadline = Deadline::never()) {
    for (;;) {
        if (watch.has_changed()) co_return Waited<void>();
        if (watch.sender_gone()) co_return Waited<void>(WaitError::Closed);
        if (token.is_cancelled()) co_return Waited<void>(WaitError::Cancelled);
        if (deadline.expired()) co_return Waited<void>(WaitError::TimedOut);
        co_await detail::await_wake(token, deadline, [&watch](detail::AsyncWake& wake) {
            wake.ready = watch.on_ready(wake.firer());
        });
    }
}

}  // namespace tolvarin::runtime
