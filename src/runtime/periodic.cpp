#include "runtime/periodic.hpp"

#include "runtime/runtime.hpp"

#include <mutex>

namespace tolvarin::runtime {

struct PeriodicJob::State : std::enable_shared_from_this<State> {
    Runtime* runtime = nullptr;
    Duration interval{};
    Spacing spacing = Spacing::FromStart;
    Body body;
    CancelToken cancel;

    std::mutex mutex;
    bool stopped = false;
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
            std::lock_guard lock(mutex);
            if (stopped) return;
        }
        body(cancel);
        TimePoint from;
        {
            std::lock_guard lock(mutex);
            from = spacing == Spacing::FromStart ? next : runtime->timers().now();
        }
        schedule_at(from + interval);
    }
};

std::shared_ptr<PeriodicJob> PeriodicJob::start(Runtime& runtime, Duration first, Duration interval, Spacing spacing,
                                                Body body) {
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
}

}  // namespace tolvarin::runtime
