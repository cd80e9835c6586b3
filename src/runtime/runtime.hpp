#pragma once
// The asynchronous runtime: a worker pool for tasks, a separate pool for blocking work, timers.
//
// Tasks must not block: waiting on a channel, a timer or a child belongs in a coroutine (see
// runtime/asio.hpp) or in spawn_blocking. The blocking pool grows on demand up to a maximum.
// Which thread does what: docs/threads.md.
// Shutdown cancels shutdown_token(), stops the workers (a task still suspended is destroyed, its
// destructors run), lets the blocking jobs already queued finish, and joins every thread.

#include "core/clock.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

namespace tolvarin::runtime {

namespace detail {
template <class F>
using task_result_t = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                         std::invoke_result_t<F&>>;
void log_task_failure(const char* kind, std::exception_ptr error);
}  // namespace detail

// Called (after the log line) with every exception that escapes a task or a blocking job; the
// crash reports record them. Null: only the log line.
using TaskFailureHook = void (*)(const char* kind, std::exception_ptr error);
void set_task_failure_hook(TaskFailureHook hook);
// Run first on every worker and blocking thread started after it is set (the crash reports give
// each thread its own signal stack there).
using ThreadStartHook = void (*)();
void set_thread_start_hook(ThreadStartHook hook);

// A move-only void() callable (what tasks and blocking jobs are stored as).
class Job {
public:
    Job() = default;
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, Job> && std::is_invocable_v<std::decay_t<F>&>)
    Job(F fn) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::move(fn))) {}
    Job(Job&&) noexcept = default;
    Job& operator=(Job&&) noexcept = default;
    explicit operator bool() const { return impl_ != nullptr; }
    void operator()() { impl_->call(); }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Model final : Concept {
        explicit Model(F fn) : fn(std::move(fn)) {}
        void call() override { fn(); }
        F fn;
    };
    std::unique_ptr<Concept> impl_;
};

class Runtime {
public:
    struct Options {
        std::size_t workers = 0;               // 0: the number of CPUs (at least 2)
        std::size_t max_blocking_threads = 64;
        std::string name = "tolvarin";          // thread name prefix
        const Clock* clock = nullptr;           // the timers' clock; nullptr: the real clock
    };

    Runtime();
    explicit Runtime(Options options);
    ~Runtime();  // shutdown()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs fn on a worker. An exception escaping fn is logged.
    void spawn(Job fn);

    // Runs fn on the blocking pool; the receiver gets its result (std::monostate for void), or
    // Closed when fn threw (logged) or the runtime shut down first.
    template <class F>
    OneshotReceiver<detail::task_result_t<F>> spawn_blocking(F fn) {
        using R = detail::task_result_t<F>;
        auto [tx, rx] = oneshot<R>();
        post_blocking([fn = std::move(fn), tx = std::move(tx)]() mutable {
            try {
                if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                    fn();
                    tx.send(std::monostate{});
                } else {
                    tx.send(fn());
                }
            } catch (...) {
                detail::log_task_failure("blocking task", std::current_exception());
            }
        });
        return std::move(rx);
    }
    // Runs fn on the blocking pool, then done(result) on the same thread.
    template <class F, class Done>
    void spawn_blocking(F fn, Done done) {
        post_blocking([fn = std::move(fn), done = std::move(done)]() mutable {
            try {
                if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                    fn();
                    done();
                } else {
                    done(fn());
                }
            } catch (...) {
                detail::log_task_failure("blocking task", std::current_exception());
            }
        });
    }

    // The timers on the runtime's clock (Options::clock).
    TimerService& timers();
    // Cancelled when shutdown starts; long tasks and blocking work should observe it.
    const CancelToken& shutdown_token() const;
    // Idempotent. Call it from outside the runtime (never from a task or blocking job: it joins
    // their threads).
    void shutdown();
    bool is_shut_down() const;

    std::size_t worker_count() const;
    std::size_t blocking_thread_count() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    // Queues fn for the blocking pool; after shutdown fn is dropped uncalled.
    void post_blocking(Job fn);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvarin::runtime
