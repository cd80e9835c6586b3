#pragma once
// Coroutine side of the runtime (Boost.Asio awaitables). Include only where tasks are written as
// coroutines: this header pulls in Asio.
//
//   runtime::co_spawn(rt, [&]() -> asio::awaitable<void> {
//       auto item = co_await runtime::async_recv(rx, token, Deadline::after(5s, rt.timers()));
//       co_await runtime::async_sleep_for(rt.timers(), 100ms, token);
//   });

#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvarin::runtime {

namespace asio = boost::asio;

asio::io_context& io_context(Runtime& rt);
asio::any_io_executor executor(Runtime& rt);

// Starts a coroutine on the runtime's workers; an exception escaping it is logged.
void co_spawn(Runtime& rt, asio::awaitable<void> task);
// Starts a coroutine whose result arrives on a oneshot (Closed if it threw or was dropped).
template <class T>
OneshotReceiver<T> co_spawn_with_result(Runtime& rt, asio::awaitable<T> task);

namespace detail {

// One suspended coroutine waiting for the first of several wake-up sources. Pending wakes are
// dropped (the coroutine destroyed) when the runtime shuts down, so none outlives its executor.
class AsyncWake : public std::enable_shared_from_this<AsyncWake> {
public:
    AsyncWake() = default;
    AsyncWake(const AsyncWake&) = delete;
    AsyncWake& operator=(const AsyncWake&) = delete;

    void set_handler(asio::execution_context& context, asio::any_io_executor executor,
                     asio::any_completion_handler<void()> handler);
    // Completes the wait (on the coroutine's executor). Later calls do nothing.
    void fire();
    // Destroys the pending handler uncalled.
    void drop();
    // A callback that fires this wake if it still exists.
    std::function<void()> firer();

    CancelRegistration cancel_registration;
    TimerHandle timer;
    ReadyWake ready;

private:
    std::mutex m_;
    bool fired_ = false;
    std::optional<asio::any_completion_handler<void()>> handler_;
    std::optional<asio::any_io_executor> executor_;
};

// Suspends until the token is cancelled, the deadline passes, or `arm` (given a fire callback)
// fires. The caller rechecks its condition afterwards.
template <class Arm>
asio::awaitable<void> await_wake(const CancelToken& token, const Deadline& deadline, Arm arm) {
    auto wake = std::make_shared<AsyncWake>();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
            // Sources first: one that fires now is remembered and completes the wait as soon as
            // the handler is in place. Nothing of `wake` is touched after set_handler().
            wake->cancel_registration = token.on_cancel(wake->firer());
            wake->timer = deadline.on_expire(wake->firer());
            arm(*wake);
            auto ex = asio::get_associated_executor(handler);
            auto& context = asio::query(ex, asio::execution::context);
            wake->set_handler(context, asio::any_io_executor(ex),
                              asio::any_completion_handler<void()>(std::move(handler)));
        },
        asio::use_awaitable);
    wake->cancel_registration.reset();
    wake->timer.cancel();
    wake->ready.reset();
}

}  // namespace detail

// Awaitable receive: the next item, Closed, Cancelled or TimedOut. Never blocks a worker.
template <class T>
asio::awaitable<Waited<T>> async_recv(Receiver<T>& rx, CancelToken token = CancelToken::none(),
                                      Deadline deadline = Deadline::never()) {
    for (;;) {
        Waited<T> got = rx.try_recv();
        if (got.ok() || got.error() == WaitError::Closed) co_return got;
        if (token.is_cancelled()) co_return Waited<T>(WaitError::Cancelled);
        if (deadline.expired()) co_return Waited<T>(WaitError::TimedOut);
        co_await detail::await_wake(token, deadline, [&rx](detail::AsyncWake& wake) {
            wake.ready = rx.on_ready(wake.firer());
        });
    }
}

// Runs fn on the blocking pool and waits for its result without holding a worker: the value
// (std::monostate for void), or Closed when fn threw (logged) or the runtime shut down first.
// What fn touches must outlive the coroutine's destruction at shutdown: capture it by owner.
template <class F>
asio::awaitable<Waited<detail::task_result_t<F>>> async_blocking(Runtime& rt, F fn) {
    auto done = rt.spawn_blocking(std::move(fn));
    co_return co_await async_recv(done);
}

// Awaitable sleep on a TimerService: ok when the time came, Cancelled when cancelled first.
asio::awaitable<Waited<void>> async_sleep_until(TimerService& timers, TimePoint when,
                                                CancelToken token = CancelToken::none());
asio::awaitable<Waited<void>> async_sleep_for(TimerService& timers, Duration delay,
                                              CancelToken token = CancelToken::none());
// Awaitable wait for a cancel.
asio::awaitable<void> async_cancelled(CancelToken token);

// Awaitable forms of Process::read_line, read_some and wait: same results, no thread held.
asio::awaitable<Waited<std::string>> async_read_line(Process& process, CancelToken token = CancelToken::none(),
                                                     Deadline deadline = Deadline::never());
asio::awaitable<Waited<std::string>> async_read_some(Process& process, CancelToken token = CancelToken::none(),
                                                     Deadline deadline = Deadline::never());
asio::awaitable<Waited<ExitStatus>> async_wait(Process& process, CancelToken token = CancelToken::none(),
                                               Deadline deadline = Deadline::never());

template <class T>
OneshotReceiver<T> co_spawn_with_result(Runtime& rt, asio::awaitable<T> task) {
    auto [tx, rx] = oneshot<T>();
    auto shared_tx = std::make_shared<OneshotSender<T>>(std::move(tx));
    co_spawn(rt, [](asio::awaitable<T> inner, std::shared_ptr<OneshotSender<T>> out) -> asio::awaitable<void> {
        out->send(co_await std::move(inner));
    }(std::move(task), std::move(shared_tx)));
    return std::move(rx);
}

}  // namespace tolvarin::runtime
