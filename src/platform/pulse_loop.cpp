// PulseLoop: libpulse's main loop on a thread of its own, paced, with the loop lock the callers
// take.

#include "platform/pulse_loop.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <system_error>

namespace tolvarin::platform {

// Implements libpulse's main loop API on top of poll(). libpulse calls the static functions
// through the table in api_; they find their loop through userdata or the event, and rely on the
// caller holding the loop lock. run() is the thread's body: a turn runs deferred callbacks, builds
// the poll set, polls without the lock, then calls descriptor callbacks and due timers. Freeing an
// event only marks it dead, and collect_garbage() removes it later, so a pointer kept across a
// callback or a poll stays valid.
struct PulseLoop::IoEvent {
    PulseLoop* loop = nullptr;
    int fd;
    pa_io_event_flags_t events;
    pa_io_event_cb_t callback = nullptr;
    void* userdata = nullptr;
    pa_io_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
};

// One shot: run() clears enabled before the callback, and the timer stays idle until
// time_restart() arms it again.
struct PulseLoop::TimeEvent {
    PulseLoop* loop = nullptr;
    bool enabled = false;
    pa_usec_t due = 0;  // monotonic
    timeval when{};     // as the caller gave it, handed back to the callback
    pa_time_event_cb_t callback = nullptr;
    void* userdata = nullptr;
    pa_time_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
};

struct PulseLoop::DeferEvent {
    PulseLoop* loop = nullptr;
    bool enabled = true;
    pa_defer_event_cb_t callback = nullptr;
    void* userdata = nullptr;
    pa_defer_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
};

namespace {

// libpulse marks a time on its monotonic clock with this bit in tv_usec; others are wall-clock times.
constexpr suseconds_t kMonotonicBit = suseconds_t{1} << 30;

// Puts both kinds of time on the clock of pa_rtclock_now(), so run() compares plain numbers. A
// wall-clock time becomes its distance from now: with the wall clock at 100 s and the monotonic
// clock at 7 s, 102 s gives 9 s.
pa_usec_t monotonic_due(const timeval& tv) {
    timeval t = tv;
    if (t.tv_usec & kMonotonicBit) {
        t.tv_usec &= ~kMonotonicBit;
        return pa_timeval_load(&t);
    }
    timeval now{};
    pa_gettimeofday(&now);
    pa_usec_t wall = pa_timeval_load(&t);
    pa_usec_t wall_now = pa_timeval_load(&now);
    pa_usec_t mono_now = pa_rtclock_now();
    // The arithmetic is unsigned, so the branch keeps the differences from wrapping and the min
    // stops at 0. With mono_now at 5 s, a time 8 s in the past gives 0, which is due at once.
    return wall >= wall_now ? mono_now + (wall - wall_now) : mono_now - std::min(mono_now, wall_now - wall);
}

template <class E, class P>
E* own(P* event) {
    return reinterpret_cast<E*>(event);
}

}  // namespace

PulseLoop::PulseLoop(pa_usec_t read_period) : read_period_(read_period) {
    // A failure leaves a negative descriptor, and start() then refuses. Non-blocking, so the read
    // in run() cannot hang with the lock held.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    api_.userdata = this;
    api_.io_new = &PulseLoop::io_new;
    api_.io_enable = &PulseLoop::io_enable;
    api_.io_free = &PulseLoop::io_free;
    api_.io_set_destroy = &PulseLoop::io_set_destroy;
    api_.time_new = &PulseLoop::time_new;
    api_.time_restart = &PulseLoop::time_restart;
    api_.time_free = &PulseLoop::time_free;
    api_.time_set_destroy = &PulseLoop::time_set_destroy;
    api_.defer_new = &PulseLoop::defer_new;
    api_.defer_enable = &PulseLoop::defer_enable;
    api_.defer_free = &PulseLoop::defer_free;
    api_.defer_set_destroy = &PulseLoop::defer_set_destroy;
    api_.quit = &PulseLoop::quit;
}

PulseLoop::~PulseLoop() {
    stop();
    std::lock_guard lock(mutex_);
    // Whatever is left goes now, its destroy callbacks included (they may free more).
    for (auto& e : io_) e->dead = true;
    for (auto& e : time_) e->dead = true;
    for (auto& e : defer_) e->dead = true;
    garbage_ = true;
    while (garbage_) collect_garbage();
    if (wake_fd_ >= 0) close(wake_fd_);
}

bool PulseLoop::start() {
    // A thread that ended through quit() is still joinable: stop() has to join it before another
    // start() can succeed.
    if (wake_fd_ < 0 || thread_.joinable()) return false;
    quit_ = false;
    try {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "pulse-loop");
            run();
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void PulseLoop::stop() {
    if (!thread_.joinable()) return;
    {
        // The scope gives the lock back before the join, because the thread needs it to come out
        // of its poll and see quit_.
        std::lock_guard lock(mutex_);
        quit_ = true;
        changed();
    }
    thread_.join();
}

// The condition variable gives up one level of the recursive mutex. Held twice, the lock would
// stay taken and the loop could not run the callback that signals. Wake-ups may be spurious, so
// callers test their condition in a loop.
void PulseLoop::wait() {
    ++waiters_;
    if (resting_) wake();  // the answer may be on its way: read it as it comes
    signalled_.wait(mutex_);
    --waiters_;
}

void PulseLoop::signal() { signalled_.notify_all(); }

void PulseLoop::changed() {
    // Only a poll in progress needs telling; the loop's own callbacks run before it polls again.
    if (polling_) wake();
}

// One write per poll is enough however many changes come. A write that lands after poll() has
// returned, but before the loop has the lock again, stays in the eventfd and makes the next poll
// return at once, at the cost of one extra turn.
void PulseLoop::wake() {
    if (!polling_ || woken_) return;
    woken_ = true;
    std::uint64_t one = 1;
    while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Holds the lock except around poll(). owners runs parallel to fds: entry i of both belongs to the
// same event, and entry 0 is the wake-up descriptor, which has no owner.
void PulseLoop::run() {
    std::vector<pollfd> fds;
    std::vector<IoEvent*> owners;
    std::unique_lock lock(mutex_);
    while (!quit_) {
        // Deferred work first, each enabled one once per turn.
        bool deferred = false;
        // By index, with size() read each time: a callback may create deferred events and so
        // reallocate the vector. The events themselves do not move, as the vector holds pointers.
        for (std::size_t i = 0; i < defer_.size() && !quit_; ++i) {
            DeferEvent* e = defer_[i].get();
            if (e->dead || !e->enabled) continue;
            e->callback(&api_, reinterpret_cast<pa_defer_event*>(e), e->userdata);
            deferred = true;
        }
        if (garbage_) collect_garbage();
        if (quit_) break;
        if (deferred) {
            deferred = false;
            // Asked again because callbacks may have disabled events; one still enabled must keep
            // the coming poll from waiting.
            for (auto& e : defer_)
                if (!e->dead && e->enabled) deferred = true;
        }

        fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
        owners.assign(1, nullptr);
        for (auto& e : io_) {
            if (e->dead) continue;
            short events = 0;
            if (e->events & PA_IO_EVENT_INPUT) events |= POLLIN;
            if (e->events & PA_IO_EVENT_OUTPUT) events |= POLLOUT;
            fds.push_back(pollfd{e->fd, events, 0});
            owners.push_back(e.get());
        }
        int timeout = -1;
        if (deferred) {
            timeout = 0;
        } else {
            std::optional<pa_usec_t> next;
            for (auto& e : time_)
                if (!e->dead && e->enabled && (!next || e->due < *next)) next = e->due;
            // With 1500 µs left, (1500 + 999) / 1000 gives 2 ms. The cap keeps the value within
            // int: for a timer an hour away, poll returns after 1,000,000 ms, nothing is due yet,
            // and the next turn waits again.
            if (next) {
                pa_usec_t now = pa_rtclock_now();
                // Rounded up: a timer never fires early.
                timeout = *next <= now ? 0 : static_cast<int>(std::min<pa_usec_t>((*next - now + 999) / 1000, 1'000'000));
            }
        }

        // Paced: after a burst, only the wake-up and the timers are watched until the period ends.
        bool rest = false;
        if (read_period_ > 0 && !draining_ && !deferred && waiters_ == 0) {
            pa_usec_t now = pa_rtclock_now();
            if (now < rest_until_) {
                rest = true;
                // With a period of 20000 µs, a burst that starts at 100000 and is read out by
                // 103000 sets rest_until_ to 120000, so 17 ms are left. A timer due sooner
                // shortens the wait.
                int left = static_cast<int>((rest_until_ - now + 999) / 1000);
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
        }
        if (draining_) timeout = 0;

        polling_ = true;
        resting_ = rest;
        woken_ = false;
        lock.unlock();
        // A rest passes only the wake-up entry. The others keep the zero revents they were built
        // with, so no descriptor callback runs below.
        int ready = poll(fds.data(), rest ? 1 : fds.size(), timeout);
        lock.lock();
        polling_ = false;
        resting_ = false;
        if (quit_) break;

        // A resting poll says nothing about the descriptors, so it leaves the state alone.
        // Otherwise the first poll with activity opens a burst and the first without ends it. The
        // rest counts from the burst's start, so reading time does not stretch the period.
        if (read_period_ > 0 && !rest) {
            bool io = false;
            for (std::size_t i = 1; i < fds.size(); ++i) io = io || fds[i].revents != 0;
            if (io && !draining_) {
                draining_ = true;
                burst_start_ = pa_rtclock_now();
            } else if (!io && draining_) {
                draining_ = false;
                rest_until_ = burst_start_ + read_period_;
            }
        }

        if (ready > 0) {
            if (fds[0].revents & POLLIN) {
                std::uint64_t count;
                (void)read(wake_fd_, &count, sizeof count);
            }
            for (std::size_t i = 1; i < fds.size() && !quit_; ++i) {
                // Still valid after the unlocked poll, since only this thread sweeps while it
                // runs. An event freed meanwhile, or by an earlier callback here, is skipped
                // through its dead mark.
                IoEvent* e = owners[i];
                short revents = fds[i].revents;
                if (!revents || e->dead) continue;
                int flags = PA_IO_EVENT_NULL;
                if (revents & POLLIN) flags |= PA_IO_EVENT_INPUT;
                if (revents & POLLOUT) flags |= PA_IO_EVENT_OUTPUT;
                if (revents & POLLHUP) flags |= PA_IO_EVENT_HANGUP;
                if (revents & (POLLERR | POLLNVAL)) flags |= PA_IO_EVENT_ERROR;
                e->callback(&api_, reinterpret_cast<pa_io_event*>(e), e->fd, static_cast<pa_io_event_flags_t>(flags),
                            e->userdata);
            }
        }

        bool timers = false;
        for (auto& e : time_)
            if (!e->dead && e->enabled) timers = true;
        if (timers) {
            pa_usec_t now = pa_rtclock_now();
            for (std::size_t i = 0; i < time_.size() && !quit_; ++i) {
                TimeEvent* e = time_[i].get();
                if (e->dead || !e->enabled || e->due > now) continue;
                // Cleared before the call, so the callback can re-arm the timer; clearing it
                // afterwards would undo that.
                e->enabled = false;
                e->callback(&api_, reinterpret_cast<pa_time_event*>(e), &e->when, e->userdata);
            }
        }
        // Not earlier: owners still points at the events while the callbacks are being called.
        if (garbage_) collect_garbage();
    }
}

void PulseLoop::collect_garbage() {
    // Cleared first, so that a free made inside a destroy callback sets it again and asks for
    // another sweep.
    garbage_ = false;
    // These keep the dead events alive until the function returns, so a destroy callback may still
    // touch another event of the same batch.
    std::vector<std::unique_ptr<IoEvent>> io;
    std::vector<std::unique_ptr<TimeEvent>> time;
    std::vector<std::unique_ptr<DeferEvent>> defer;
    auto sweep = [](auto& events, auto& out) {
        for (auto it = events.begin(); it != events.end();) {
            if ((*it)->dead) {
                out.push_back(std::move(*it));
                it = events.erase(it);
            } else {
                ++it;
            }
        }
    };
    sweep(io_, io);
    sweep(time_, time);
    sweep(defer_, defer);
    // After the sweep: a destroy callback may free further events, which the next sweep takes.
    for (auto& e : io)
        if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_io_event*>(e.get()), e->userdata);
    for (auto& e : time)
        if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_time_event*>(e.get()), e->userdata);
    for (auto& e : defer)
        if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_defer_event*>(e.get()), e->userdata);
}

pa_io_event* PulseLoop::io_new(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb,
                               void* userdata) {
    auto* loop = static_cast<PulseLoop*>(api->userdata);
    loop->io_.push_back(std::make_unique<IoEvent>(IoEvent{loop, fd, events, cb, userdata}));
    loop->changed();
    return reinterpret_cast<pa_io_event*>(loop->io_.back().get());
}

void PulseLoop::io_enable(pa_io_event* event, pa_io_event_flags_t events) {
    auto* e = own<IoEvent>(event);
    if (e->events == events) return;
    e->events = events;
    e->loop->changed();
}

void PulseLoop::io_free(pa_io_event* event) {
    auto* e = own<IoEvent>(event);
    e->dead = true;
    e->loop->garbage_ = true;
    // A poll in progress still watches the descriptor; the wake-up makes the loop rebuild its set
    // without it.
    e->loop->changed();
}

void PulseLoop::io_set_destroy(pa_io_event* event, pa_io_event_destroy_cb_t cb) { own<IoEvent>(event)->destroy = cb; }

pa_time_event* PulseLoop::time_new(pa_mainloop_api* api, const struct timeval* tv, pa_time_event_cb_t cb,
                                   void* userdata) {
    auto* loop = static_cast<PulseLoop*>(api->userdata);
    auto event = std::make_unique<TimeEvent>();
    event->loop = loop;
    event->callback = cb;
    event->userdata = userdata;
    loop->time_.push_back(std::move(event));
    auto* e = loop->time_.back().get();
    time_restart(reinterpret_cast<pa_time_event*>(e), tv);
    return reinterpret_cast<pa_time_event*>(e);
}

// A null tv switches the timer off and keeps its old times. The poll is woken because its timeout
// came from the earlier due times.
void PulseLoop::time_restart(pa_time_event* event, const struct timeval* tv) {
    auto* e = own<TimeEvent>(event);
    e->enabled = tv != nullptr;
    if (tv) {
        e->when = *tv;
        e->due = monotonic_due(*tv);
    }
    e->loop->changed();
}

void PulseLoop::time_free(pa_time_event* event) {
    auto* e = own<TimeEvent>(event);
    e->dead = true;
    e->loop->garbage_ = true;
    // A timer that no longer fires needs no wake-up: the poll merely returns early once.
}

void PulseLoop::time_set_destroy(pa_time_event* event, pa_time_event_destroy_cb_t cb) {
    own<TimeEvent>(event)->destroy = cb;
}

pa_defer_event* PulseLoop::defer_new(pa_mainloop_api* api, pa_defer_event_cb_t cb, void* userdata) {
    auto* loop = static_cast<PulseLoop*>(api->userdata);
    auto event = std::make_unique<DeferEvent>();
    event->loop = loop;
    event->callback = cb;
    event->userdata = userdata;
    loop->defer_.push_back(std::move(event));
    loop->changed();
    return reinterpret_cast<pa_defer_event*>(loop->defer_.back().get());
}

void PulseLoop::defer_enable(pa_defer_event* event, int enable) {
    auto* e = own<DeferEvent>(event);
    if (e->enabled == (enable != 0)) return;
    e->enabled = enable != 0;
    // Only switching on needs a wake-up, as a sleeping poll would otherwise delay the callback.
    if (e->enabled) e->loop->changed();
}

void PulseLoop::defer_free(pa_defer_event* event) {
    auto* e = own<DeferEvent>(event);
    e->dead = true;
    e->loop->garbage_ = true;
}

void PulseLoop::defer_set_destroy(pa_defer_event* event, pa_defer_event_destroy_cb_t cb) {
    own<DeferEvent>(event)->destroy = cb;
}

// Ends the loop without joining the thread, so stop() is still needed. The return value passed in
// is ignored.
void PulseLoop::quit(pa_mainloop_api* api, int) {
    auto* loop = static_cast<PulseLoop*>(api->userdata);
    loop->quit_ = true;
    loop->changed();
}

}  // namespace tolvarin::platform
