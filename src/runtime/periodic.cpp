// PeriodicJob: a job run again and again on the blocking pool at times the runtime's timers keep.

#include "runtime/periodic.hpp"

#include "runtime/runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolvarin::runtime {

struct PeriodicJob::State : std::enable_shared_from_this<State> {
    Runtime* runtime = nullptr;
    Duration interval{};
    Spacing spacing = Spacing::FromStart;
    AnnouncingBody body;
    CancelToken cancel;

    std::mutex mutex;
    std::condition_variable idle;
    bool stopped = false;
    bool running = false;
    std::thread::id runner;
    TimePoint next{};
    TimerHandle timer;

    void schedule_at(TimePoint when) {
        std::lock_guard lock(mutex);
        if (stopped) return;
        next = when;
        std::weak_ptr<State> weak = shared_from_this();
        timer = runtime->timers().schedule_at(when, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->runtime->spawn_blocking([self] { self->run(); }, [] {});
        });
    }

    void run() {
        {
            std::unique_lock lock(mutex);
            // The run before may still be announcing: its successor was armed first.
            idle.wait(lock, [&] { return stopped || !running; });
            if (stopped) return;
            running = true;
            runner = std::this_thread::get_id();
        }
        // A run that throws is logged like any failed job; the schedule goes on.
        Announcement announce;
        try {
            announce = body(cancel);
        } catch (...) {
            detail::log_task_failure("periodic job", std::current_exception());
        }
        TimePoint from;
        {
            std::lock_guard lock(mutex);
            from = spacing == Spacing::FromStart ? next : runtime->timers().now();
        }
        schedule_at(from + interval);
        if (announce) {
            try {
                announce();
            } catch (...) {
                detail::log_task_failure("periodic job", std::current_exception());
            }
        }
        std::lock_guard lock(mutex);
        running = false;
        idle.notify_all();
    }
};

std::shared_ptr<PeriodicJob> PeriodicJob::start(Runtime& runtime, Duration first, Duration interval, Spacing spacing,
                                                Body body) {
    return start_announcing(runtime, first, interval, spacing, [body = std::move(body)](const CancelToken& cancel) {
        body(cancel);
        return Announcement();
    });
}

std::shared_ptr<PeriodicJob> PeriodicJob::start_announcing(Runtime& runtime, Duration first, Duration interval,
                                                           Spacing spacing, AnnouncingBody body) {
    auto state = std::make_shared<State>();
    state->runtime = &runtime;
    state->interval = interval;
    state->spacing = spacing;
    state->body = std::move(body);
    state->schedule_at(runtime.timers().now() + first);
    return std::shared_ptr<PeriodicJob>(new PeriodicJob(state));
}

PeriodicJob::~PeriodicJob() { stop(); }

void PeriodicJob::stop() {
    TimerHandle timer;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        timer = std::move(state_->timer);
    }
    state_->cancel.cancel();
    timer.cancel();
    // What the job uses may go once stop() returns: a run in progress (cancelled above) ends
    // first, unless the job stops itself.
    std::unique_lock lock(state_->mutex);
    if (state_->running && state_->runner == std::this_thread::get_id()) return;
    state_->idle.wait(lock, [&] { return !state_->running; });
}

}  // namespace tolvarin::runtime
