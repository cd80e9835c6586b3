// The main thread and its queue: posting work to it and running work there.

#include "shell/main_thread.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tolvarin::shell {
namespace {

// Keeps one process-wide queue of work for the main thread. MainQueue::install records the calling
// thread and a wake function, run_on_main runs work inline or queues it, and drain empties the
// queue. PlainMainLoop is one driver: its wake sets a flag that run waits for before draining.
// Work and wake are called outside the queue's lock, so they may post more.
struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> work;
    std::function<void()> wake;
    std::thread::id main_id;
    bool installed = false;
};

Queue& queue() {
    static Queue* q = new Queue();  // outlives every thread that may still post
    return *q;
}

}  // namespace

bool is_main_thread() {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    return q.installed && q.main_id == std::this_thread::get_id();
}

Status run_on_main(std::function<void()> work) {
    auto& q = queue();
    std::function<void()> wake;
    {
        std::lock_guard lock(q.mutex);
        if (!q.installed) return AppError::shell("the main loop is not running");
        // Inline only when nothing queued earlier would be overtaken.
        if (q.main_id != std::this_thread::get_id() || !q.work.empty()) {
            // Copied under the lock, called after it. Later posts need no wake, since the drain
            // already asked for takes them too.
            if (q.work.empty()) wake = q.wake;
            q.work.push_back(std::move(work));
            // A moved-from std::function has an unspecified state; clearing it makes the test
            // below reliably mean "run inline".
            work = nullptr;
        }
    }
    if (work) {
        work();
        return {};
    }
    if (wake) wake();
    return {};
}

void MainQueue::install(std::function<void()> wake) {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    q.wake = std::move(wake);
    q.main_id = std::this_thread::get_id();
    q.installed = true;
    q.work.clear();
}

void MainQueue::uninstall() {
    auto& q = queue();
    // Declared outside the locked block so the dropped work is destroyed after unlocking;
    // destructors of its captures may take the queue's lock again.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(q.mutex);
        q.installed = false;
        q.wake = nullptr;
        dropped.swap(q.work);
    }
}

void MainQueue::drain() {
    auto& q = queue();
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(q.mutex);
            if (q.work.empty()) return;
            // Removed before it runs: if it was the last item, work it posts from the main thread
            // runs inline; otherwise that work joins the end.
            next = std::move(q.work.front());
            q.work.pop_front();
        }
        next();
    }
}

struct PlainMainLoop::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;
    bool stopped = false;
};

PlainMainLoop::PlainMainLoop() : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    MainQueue::install([impl] {
        std::lock_guard lock(impl->mutex);
        impl->pending = true;
        impl->cv.notify_one();
    });
}

PlainMainLoop::~PlainMainLoop() { MainQueue::uninstall(); }

void PlainMainLoop::run() {
    for (;;) {
        {
            std::unique_lock lock(impl_->mutex);
            impl_->cv.wait(lock, [&] { return impl_->pending || impl_->stopped; });
            if (impl_->stopped) return;
            // Cleared before draining, so a wake that comes during the drain causes another pass
            // instead of being lost.
            impl_->pending = false;
        }
        MainQueue::drain();
    }
}

void PlainMainLoop::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    impl_->cv.notify_one();
}

}  // namespace tolvarin::shell
