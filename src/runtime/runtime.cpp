// The asynchronous runtime: the worker pool, the blocking pool that grows on demand, and the
// coroutine helpers.

#include "runtime/runtime.hpp"
#include "runtime/blocking_wait.hpp"

#include "core/log.hpp"
#include "core/thread_role.hpp"
#include "runtime/asio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <pthread.h>

namespace tolvarin::runtime {

namespace {
constexpr const char* kLogTarget = "tolvarin_lib::runtime";

// The runtime whose thread this is, if any (shutdown() from inside would join itself).
thread_local const void* current_runtime = nullptr;

void name_thread(const std::string& name) {
    std::string cut = name.substr(0, 15);  // the kernel's limit
    pthread_setname_np(pthread_self(), cut.c_str());
}
}  // namespace

namespace detail {

std::atomic<TaskFailureHook> task_failure_hook{nullptr};
std::atomic<ThreadStartHook> thread_start_hook{nullptr};

void thread_started() {
    if (auto hook = thread_start_hook.load()) hook();
}

void log_task_failure(const char* kind, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::error(kLogTarget, "{} failed: {}", kind, e.what());
    } catch (...) {
        log::error(kLogTarget, "{} failed: unknown exception", kind);
    }
    if (auto hook = task_failure_hook.load()) hook(kind, error);
}

// The pending awaitable waits of one execution context, dropped when it shuts down so that no
// handler outlives its executor.
class WakeRegistry : public asio::execution_context::service {
public:
    using key_type = WakeRegistry;
    static inline asio::execution_context::id id;

    explicit WakeRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(const std::shared_ptr<AsyncWake>& wake) {
        std::lock_guard<std::mutex> guard(m_);
        if (wakes_.size() >= prune_at_) {
            std::erase_if(wakes_, [](const std::weak_ptr<AsyncWake>& w) { return w.expired(); });
            prune_at_ = std::max<std::size_t>(64, wakes_.size() * 2);
        }
        wakes_.push_back(wake);
    }

    void drop_all() {
        std::vector<std::weak_ptr<AsyncWake>> wakes;
        {
            std::lock_guard<std::mutex> guard(m_);
            wakes.swap(wakes_);
        }
        for (auto& weak : wakes) {
            if (auto wake = weak.lock()) wake->drop();
        }
    }

private:
    void shutdown() override { drop_all(); }

    std::mutex m_;
    std::vector<std::weak_ptr<AsyncWake>> wakes_;
    std::size_t prune_at_ = 64;
};

void AsyncWake::set_handler(asio::execution_context& context, asio::any_io_executor executor,
                            asio::any_completion_handler<void()> handler) {
    auto self = shared_from_this();  // the coroutine may resume and free it once posted
    asio::use_service<WakeRegistry>(context).add(self);
    std::lock_guard<std::mutex> guard(m_);
    if (fired_) {
        // A source fired while the wait was being set up.
        asio::post(executor, std::move(handler));
        return;
    }
    handler_.emplace(std::move(handler));
    executor_.emplace(std::move(executor));
}

void AsyncWake::fire() {
    std::lock_guard<std::mutex> guard(m_);
    fired_ = true;
    if (!handler_) return;
    // Posted under the lock so drop() cannot return while a post is still on its way.
    asio::post(*executor_, std::move(*handler_));
    handler_.reset();
    executor_.reset();
}

void AsyncWake::drop() {
    auto self = shared_from_this();  // the handler owns the coroutine that owns this
    std::optional<asio::any_completion_handler<void()>> handler;
    std::optional<asio::any_io_executor> executor;
    {
        std::lock_guard<std::mutex> guard(m_);
        fired_ = true;
        handler.swap(handler_);
        executor.swap(executor_);
    }
    handler.reset();
}

std::function<void()> AsyncWake::firer() {
    std::weak_ptr<AsyncWake> weak = weak_from_this();
    return [weak] {
        if (auto wake = weak.lock()) wake->fire();
    };
}

}  // namespace detail

void set_task_failure_hook(TaskFailureHook hook) { detail::task_failure_hook.store(hook); }
void set_thread_start_hook(ThreadStartHook hook) { detail::thread_start_hook.store(hook); }

// ---- blocking pool

namespace {

class BlockingPool;
// The blocking pool whose thread this is, if any.
thread_local BlockingPool* current_pool = nullptr;

class BlockingPool {
public:
    BlockingPool(std::size_t max_threads, std::string name, const void* owner)
        : max_(std::max<std::size_t>(1, max_threads)), name_(std::move(name)), owner_(owner) {}
    ~BlockingPool() { shutdown(); }

    void post(Job job) {
        std::vector<std::thread> ended;
        {
            std::unique_lock<std::mutex> lock(m_);
            if (stopping_) return;  // dropped: a oneshot waiting on it sees Closed
            queue_.push_back(std::move(job));
            start_if_needed();
            ended.swap(ended_);
        }
        for (auto& thread : ended) thread.join();
    }

    // A job of this pool waits for someone outside: queued jobs may have its place meanwhile.
    void step_aside() {
        std::lock_guard<std::mutex> guard(m_);
        ++aside_;
        if (!stopping_) start_if_needed();
    }
    void step_back() {
        std::lock_guard<std::mutex> guard(m_);
        --aside_;
        if (threads_.size() > max_ + aside_) cv_.notify_all();  // idle threads beyond the maximum end
    }

    void shutdown() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> guard(m_);
            stopping_ = true;
            threads.swap(threads_);
            for (auto& thread : ended_) threads.push_back(std::move(thread));
            ended_.clear();
        }
        cv_.notify_all();
        for (auto& thread : threads) thread.join();
    }

    std::size_t thread_count() const {
        std::lock_guard<std::mutex> guard(m_);
        return threads_.size();
    }

private:
    // Under m_: every queued job beyond the idle threads gets a thread of its own, up to the
    // maximum (plus the places of jobs that stepped aside), so a long job never holds up a short
    // one behind it.
    void start_if_needed() {
        if (queue_.size() > idle_ && threads_.size() < max_ + aside_) {
            threads_.emplace_back([this] { work(); });
        } else {
            cv_.notify_one();
        }
    }

    void work() {
        name_thread(name_ + "-blk");
        threads::set_role(threads::Role::Blocking);
        detail::thread_started();
        current_runtime = owner_;
        current_pool = this;
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            while (queue_.empty() && !stopping_) {
                // A thread beyond the maximum, once nothing is queued for it, ends.
                if (threads_.size() > max_ + aside_) return leave(lock);
                ++idle_;
                cv_.wait(lock);
                --idle_;
            }
            if (queue_.empty()) return;  // stopping, and what was queued has run
            Job job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                detail::log_task_failure("blocking task", std::current_exception());
            }
            job = Job();
            lock.lock();
        }
    }

    // Under m_: this thread leaves the list; whoever posts next (or the shutdown) joins it.
    void leave(std::unique_lock<std::mutex>& lock) {
        const auto self = std::this_thread::get_id();
        auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
        if (it != threads_.end()) {
            ended_.push_back(std::move(*it));
            threads_.erase(it);
        }
        lock.unlock();
    }

    const std::size_t max_;
    const std::string name_;
    const void* owner_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    std::vector<std::thread> threads_;
    std::vector<std::thread> ended_;  // ended beyond the maximum, not joined yet
    std::size_t idle_ = 0;
    std::size_t aside_ = 0;  // jobs waiting for someone outside (BlockingWait)
    bool stopping_ = false;
};

}  // namespace

// ---- Runtime

struct Runtime::Impl {
    explicit Impl(Options options)
        : options(std::move(options)),
          io(static_cast<int>(worker_count_for(this->options))),
          guard(asio::make_work_guard(io)),
          blocking(this->options.max_blocking_threads, this->options.name, this),
          timers(this->options.clock ? *this->options.clock : Clock::system()) {}

    static std::size_t worker_count_for(const Options& options) {
        if (options.workers != 0) return options.workers;
        return std::max<std::size_t>(2, std::thread::hardware_concurrency());
    }

    Runtime* owner = nullptr;
    Options options;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::vector<std::thread> workers;
    BlockingPool blocking;
    TimerService timers;
    CancelToken shutdown_token;
    std::mutex shutdown_m;
    bool shut_down = false;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->owner = this;
    std::size_t count = Impl::worker_count_for(impl_->options);
    impl_->workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        impl_->workers.emplace_back([impl = impl_.get()] {
            name_thread(impl->options.name + "-wrk");
            threads::set_role(threads::Role::Worker);
            detail::thread_started();
            current_runtime = impl;
            for (;;) {
                try {
                    impl->io.run();
                    return;
                } catch (...) {
                    detail::log_task_failure("task", std::current_exception());
                }
            }
        });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Job fn) {
    asio::post(impl_->io, [fn = std::move(fn)]() mutable {
        try {
            fn();
        } catch (...) {
            detail::log_task_failure("task", std::current_exception());
        }
    });
}

void Runtime::post_blocking(Job fn) { impl_->blocking.post(std::move(fn)); }

TimerService& Runtime::timers() { return impl_->timers; }

const CancelToken& Runtime::shutdown_token() const { return impl_->shutdown_token; }

void Runtime::shutdown() {
    if (current_runtime == impl_.get()) {
        log::error(kLogTarget, "runtime: shutdown from one of its own threads refused");
        return;
    }
    std::lock_guard<std::mutex> guard(impl_->shutdown_m);
    if (impl_->shut_down) return;
    impl_->shut_down = true;
    impl_->shutdown_token.cancel();
    // Tasks not finished are dropped at their next suspension, like a stopped executor's.
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& worker : impl_->workers) worker.join();
    impl_->workers.clear();
    impl_->blocking.shutdown();
    // Waits still pending hold coroutines; destroy them while the context is alive.
    asio::use_service<detail::WakeRegistry>(impl_->io).drop_all();
}

bool Runtime::is_shut_down() const {
    std::lock_guard<std::mutex> guard(impl_->shutdown_m);
    return impl_->shut_down;
}

std::size_t Runtime::worker_count() const { return Impl::worker_count_for(impl_->options); }

std::size_t Runtime::blocking_thread_count() const { return impl_->blocking.thread_count(); }

// ---- coroutine helpers

asio::io_context& io_context(Runtime& rt) { return rt.impl().io; }

asio::any_io_executor executor(Runtime& rt) { return rt.impl().io.get_executor(); }

void co_spawn(Runtime& rt, asio::awaitable<void> task) {
    asio::co_spawn(rt.impl().io, std::move(task), [](std::exception_ptr error) {
        if (error) detail::log_task_failure("task", error);
    });
}

asio::awaitable<Waited<void>> async_sleep_until(TimerService& timers, TimePoint when, CancelToken token) {
    Deadline deadline = Deadline::at(when, timers);
    for (;;) {
        if (token.is_cancelled()) co_return Waited<void>(WaitError::Cancelled);
        if (deadline.expired()) co_return Waited<void>();
        co_await detail::await_wake(token, deadline, [](detail::AsyncWake&) {});
    }
}

asio::awaitable<Waited<void>> async_sleep_for(TimerService& timers, Duration delay, CancelToken token) {
    co_return co_await async_sleep_until(timers, timers.now() + delay, std::move(token));
}

asio::awaitable<void> async_cancelled(CancelToken token) {
    while (!token.is_cancelled()) {
        co_await detail::await_wake(token, Deadline::never(), [](detail::AsyncWake&) {});
    }
}

namespace {

// Retries a non-blocking attempt after every change of the child's state.
template <class T, class Attempt>
asio::awaitable<Waited<T>> await_process(Process& process, CancelToken token, Deadline deadline, Attempt attempt) {
    for (;;) {
        std::uint64_t seen = process.change_count();
        Waited<T> got = attempt();
        if (got.ok() || got.error() != WaitError::Empty) co_return got;
        if (token.is_cancelled()) co_return Waited<T>(WaitError::Cancelled);
        if (deadline.expired()) co_return Waited<T>(WaitError::TimedOut);
        co_await detail::await_wake(token, deadline, [&process, seen](detail::AsyncWake& wake) {
            wake.ready = process.on_change(seen, wake.firer());
        });
    }
}

}  // namespace

asio::awaitable<Waited<std::string>> async_read_line(Process& process, CancelToken token, Deadline deadline) {
    co_return co_await await_process<std::string>(process, std::move(token), deadline,
                                                  [&process] { return process.try_read_line(); });
}

asio::awaitable<Waited<std::string>> async_read_some(Process& process, CancelToken token, Deadline deadline) {
    co_return co_await await_process<std::string>(process, std::move(token), deadline,
                                                  [&process] { return process.try_read_some(); });
}

asio::awaitable<Waited<ExitStatus>> async_wait(Process& process, CancelToken token, Deadline deadline) {
    co_return co_await await_process<ExitStatus>(process, std::move(token), deadline, [&process] {
        std::optional<ExitStatus> status = process.try_wait();
        return status ? Waited<ExitStatus>(*status) : Waited<ExitStatus>(WaitError::Empty);
    });
}

namespace {
// Whether this thread's job has already given its place (an outer BlockingWait).
thread_local bool waiting_aside = false;
}  // namespace

BlockingWait::BlockingWait() : pool_(waiting_aside ? nullptr : current_pool) {
    if (!pool_) return;
    waiting_aside = true;
    static_cast<BlockingPool*>(pool_)->step_aside();
}

BlockingWait::~BlockingWait() {
    if (!pool_) return;
    static_cast<BlockingPool*>(pool_)->step_back();
    waiting_aside = false;
}

}  // namespace tolvarin::runtime
