// Cancel tokens, the timer service and deadlines: what every wait in the runtime observes.

#include "runtime/cancel.hpp"

#include "core/thread_role.hpp"

#include <map>
#include <string>
#include <thread>
#include <unordered_map>

#include <pthread.h>

namespace tolvarin::runtime {

const char* wait_error_name(WaitError error) {
    switch (error) {
        case WaitError::Closed: return "closed";
        case WaitError::TimedOut: return "timed out";
        case WaitError::Cancelled: return "cancelled";
        case WaitError::Empty: return "empty";
    }
    return "unknown";
}

AppError to_app_error(WaitError error, std::string_view what) {
    if (error == WaitError::Cancelled) return AppError::cancelled();
    return AppError::io_message(std::string(what) + ": " + wait_error_name(error));
}

// ---- CancelToken

struct CancelToken::State {
    std::stop_source source;
    // Set on a child: cancels it with its parent.
    std::optional<std::stop_callback<std::function<void()>>> link;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

const CancelToken& CancelToken::none() {
    // A null state is what marks this token: each operation tests state_ first, so cancel()
    // changes nothing, on_cancel() hands back an empty registration and drops fn uncalled.
    static const CancelToken token{std::shared_ptr<State>()};
    return token;
}

void CancelToken::cancel() const {
    if (state_) state_->source.request_stop();
}

bool CancelToken::is_cancelled() const { return state_ && state_->source.stop_requested(); }

Status CancelToken::check() const {
    if (is_cancelled()) return AppError::cancelled();
    return {};
}

// The stop_callback does the work: its constructor runs fn at once if stop was already requested,
// and its destructor waits for fn if another thread is running it. So don't drop the registration
// while holding a lock that fn takes.
CancelRegistration CancelToken::on_cancel(std::function<void()> fn) const {
    CancelRegistration registration;
    if (state_) {
        registration.callback_ =
            std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(), std::move(fn));
    }
    return registration;
}

CancelToken CancelToken::child() const {
    CancelToken token;
    if (state_) {
        // The callback captures a copy of the child's stop_source, not the token. Capturing the
        // token would make State own a callback that owns State, and neither would ever be freed.
        std::stop_source child_source = token.state_->source;
        // If the parent is already cancelled, emplace runs the callback here and the child is
        // returned cancelled. A child of none() gets no link and can only be cancelled by itself.
        token.state_->link.emplace(state_->source.get_token(),
                                   std::function<void()>([child_source]() mutable { child_source.request_stop(); }));
    }
    return token;
}

// ---- TimerService

struct TimerHandle::Core {
    explicit Core(const Clock& c) : clock(c) {}

    struct Entry {
        std::function<void()> fn;
        // Lets cancel() erase exactly this timer even when several share a time point; multimap
        // iterators survive other inserts and erases.
        std::multimap<TimePoint, std::uint64_t>::iterator position;
    };

    const Clock& clock;
    std::mutex m;
    std::condition_variable cv;       // the timer thread waits here
    std::condition_variable done_cv;  // cancel() waits here for a running callback
    // Holds the same ids as entries; the two change together under m.
    std::multimap<TimePoint, std::uint64_t> queue;
    std::unordered_map<std::uint64_t, Entry> entries;
    // Incremented before use, so the first id is 1 and 0 can mean "no timer" in a handle and
    // "nothing running" in running_id.
    std::uint64_t next_id = 0;
    std::uint64_t running_id = 0;
    std::thread::id running_thread;
    bool stopping = false;
    std::thread thread;

    void run() {
        pthread_setname_np(pthread_self(), "timers");
        threads::set_role(threads::Role::Timer);
        std::unique_lock<std::mutex> lock(m);
        while (!stopping) {
            if (queue.empty()) {
                cv.wait(lock);
                continue;
            }
            auto first = queue.begin();
            TimePoint now = clock.monotonic();
            if (first->first > now) {
                // A fake clock does not move by itself: clock_changed() wakes us; the real
                // remaining time only bounds the wait.
                cv.wait_for(lock, first->first - now);
                continue;
            }
            std::uint64_t id = first->second;
            auto entry = entries.find(id);
            std::function<void()> fn = std::move(entry->second.fn);
            entries.erase(entry);
            queue.erase(first);
            // Set under the same lock that removed the entry, so cancel() finds a timer either
            // pending or running, never in between.
            running_id = id;
            running_thread = std::this_thread::get_id();
            // The callback runs without m, so it may schedule or cancel timers itself.
            lock.unlock();
            fn();
            // Destroys the captures before running_id is cleared, so a cancel() that waited
            // returns only once they are gone too.
            fn = nullptr;
            lock.lock();
            running_id = 0;
            done_cv.notify_all();
        }
    }

    void cancel(std::uint64_t id) {
        // Declared before the lock and destroyed after it: a captured object's destructor may call
        // back into this service and take m.
        std::function<void()> dropped;
        std::unique_lock<std::mutex> lock(m);
        auto entry = entries.find(id);
        if (entry != entries.end()) {
            dropped = std::move(entry->second.fn);
            queue.erase(entry->second.position);
            entries.erase(entry);
            lock.unlock();
            return;
        }
        // A callback cancelling its own timer must not wait for itself. An id neither pending nor
        // running has already finished, and nothing is left to do.
        if (running_id == id && running_thread != std::this_thread::get_id()) {
            done_cv.wait(lock, [&] { return running_id != id; });
        }
    }
};

TimerHandle::TimerHandle(TimerHandle&& other) noexcept
    : core_(std::move(other.core_)), id_(std::exchange(other.id_, 0)) {}

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
        cancel();
        core_ = std::move(other.core_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

TimerHandle::~TimerHandle() { cancel(); }

void TimerHandle::cancel() {
    if (id_ == 0) return;
    // The weak pointer lets a handle outlive its service; cancelling then does nothing.
    if (auto core = core_.lock()) core->cancel(id_);
    core_.reset();
    id_ = 0;
}

TimerService::TimerService(const Clock& clock) : clock_(clock), core_(std::make_shared<TimerHandle::Core>(clock)) {
    // The raw pointer stays valid because the destructor joins the thread before core_ is
    // released.
    core_->thread = std::thread([core = core_.get()] { core->run(); });
}

TimerService::~TimerService() {
    {
        std::lock_guard<std::mutex> guard(core_->m);
        core_->stopping = true;
    }
    core_->cv.notify_all();
    // Waits for a callback in progress, so the service must not be destroyed from one of its own
    // callbacks.
    core_->thread.join();
    // Outlives the guard below, so the callbacks are destroyed with m free.
    std::unordered_map<std::uint64_t, TimerHandle::Core::Entry> dropped;
    {
        std::lock_guard<std::mutex> guard(core_->m);
        dropped.swap(core_->entries);
        core_->queue.clear();
    }
}

TimerHandle TimerService::schedule_at(TimePoint when, std::function<void()> fn) {
    std::uint64_t id;
    bool first;
    {
        std::lock_guard<std::mutex> guard(core_->m);
        id = ++core_->next_id;
        // Equal keys are inserted last, so timers due at the same time fire in the order they were
        // scheduled.
        auto position = core_->queue.emplace(when, id);
        core_->entries.emplace(id, TimerHandle::Core::Entry{std::move(fn), position});
        // Only a new earliest timer shortens the thread's wait: while it waits for one due in 50
        // ms, adding 80 ms needs no wake-up, adding 20 ms does.
        first = position == core_->queue.begin();
    }
    if (first) core_->cv.notify_all();
    return TimerHandle(core_, id);
}

Waited<void> TimerService::sleep_until(TimePoint when, const CancelToken& token) {
    std::mutex m;
    std::condition_variable cv;
    // The attempt never yields a result, so only the token or the deadline ends the wait. The
    // token is checked first: if both have happened, the sleep reports Cancelled.
    Waited<void> result = detail::wait_for_event(m, cv, token, Deadline::at(when, *this),
                                                 []() -> std::optional<Waited<void>> { return std::nullopt; });
    if (result.timed_out()) return {};
    return result;
}

void TimerService::clock_changed() {
    // The timer thread reads the clock and starts waiting under m, so this notification cannot
    // slip in between. Move the clock before calling.
    std::lock_guard<std::mutex> guard(core_->m);
    core_->cv.notify_all();
}

std::size_t TimerService::pending() const {
    std::lock_guard<std::mutex> guard(core_->m);
    // A callback already running is not counted; its entry was removed before it started.
    return core_->entries.size();
}

std::vector<TimePoint> TimerService::scheduled() const {
    std::lock_guard<std::mutex> guard(core_->m);
    std::vector<TimePoint> out;
    for (const auto& [when, id] : core_->queue) out.push_back(when);
    return out;
}

// ---- Deadline

Deadline Deadline::min(const Deadline& other) const {
    // A never deadline holds a default when_, which would compare as a real time, so both sides
    // are ruled out before comparing.
    if (is_never()) return other;
    if (other.is_never()) return *this;
    return other.when_ < when_ ? other : *this;
}

TimerHandle Deadline::on_expire(std::function<void()> fn) const {
    if (is_never()) return {};
    return timers_->schedule_at(when_, std::move(fn));
}

}  // namespace tolvarin::runtime
