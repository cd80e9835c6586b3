#pragma once
// A main loop for libpulse on one thread of its own, in place of pa_threaded_mainloop. That loop
// writes to a wake-up pipe on every change of an event, also from its own callbacks, and reads it
// back before the next poll: a few system calls for every packet the server sends. This one wakes
// its poll only when another thread changes something while it polls.
//
//   PulseLoop loop;
//   pa_context* context = pa_context_new(loop.api(), "name");
//   loop.start();
//   { std::lock_guard lock(loop); ... pa_context_connect(...); while (!ready) loop.wait(); }
//   loop.stop();   // joins the thread; no callback runs after it
//
// Callbacks run on the loop's thread with the lock held, as with the threaded loop.
//
// A paced loop (a read period) watches its descriptors at most once a period: it reads all that
// came in the meantime in one burst, then sleeps until the period is over. Streams that send a
// packet every few milliseconds then cost one wake-up a period between them. While a thread
// waits in wait() the pacing is off, so answers to its questions are read at once.

#include <pulse/mainloop-api.h>
#include <pulse/sample.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvarin::platform {

class PulseLoop {
public:
    explicit PulseLoop(pa_usec_t read_period = 0);
    // Stops the thread, then frees the events still there (their destroy callbacks run).
    ~PulseLoop();
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    pa_mainloop_api* api() { return &api_; }

    // False when the thread could not be started.
    bool start();
    // Ends the thread and joins it; called without the lock. Safe to call twice.
    void stop();

    // The loop's lock (recursive): held around every callback, and by other threads while they
    // call into libpulse.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    // With the lock held once: waits for signal().
    void wait();
    void signal();

    struct IoEvent;
    struct TimeEvent;
    struct DeferEvent;

private:
    void run();
    // With the lock held: after a change, the poll must look again.
    void changed();
    void wake();
    void collect_garbage();

    static pa_io_event* io_new(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb,
                               void* userdata);
    static void io_enable(pa_io_event* event, pa_io_event_flags_t events);
    static void io_free(pa_io_event* event);
    static void io_set_destroy(pa_io_event* event, pa_io_event_destroy_cb_t cb);
    static pa_time_event* time_new(pa_mainloop_api* api, const struct timeval* tv, pa_time_event_cb_t cb,
                                   void* userdata);
    static void time_restart(pa_time_event* event, const struct timeval* tv);
    static void time_free(pa_time_event* event);
    static void time_set_destroy(pa_time_event* event, pa_time_event_destroy_cb_t cb);
    static pa_defer_event* defer_new(pa_mainloop_api* api, pa_defer_event_cb_t cb, void* userdata);
    static void defer_enable(pa_defer_event* event, int enable);
    static void defer_free(pa_defer_event* event);
    static void defer_set_destroy(pa_defer_event* event, pa_defer_event_destroy_cb_t cb);
    static void quit(pa_mainloop_api* api, int retval);

    pa_mainloop_api api_{};
    std::recursive_mutex mutex_;
    std::condition_variable_any signalled_;
    std::thread thread_;
    int wake_fd_ = -1;
    bool quit_ = false;
    bool polling_ = false;  // the thread is in poll() without the lock
    bool woken_ = false;    // the wake-up was written during this poll
    bool dirty_ = false;    // an event went or changed: the poll set is rebuilt
    const pa_usec_t read_period_;
    bool resting_ = false;       // polling the wake-up and timers only, until rest_until_
    bool draining_ = false;      // reading a burst: polls do not wait
    pa_usec_t burst_start_ = 0;
    pa_usec_t rest_until_ = 0;
    int waiters_ = 0;            // threads in wait()
    std::vector<std::unique_ptr<IoEvent>> io_;
    std::vector<std::unique_ptr<TimeEvent>> time_;
    std::vector<std::unique_ptr<DeferEvent>> defer_;
    bool garbage_ = false;
};

}  // namespace tolvarin::platform
