// Joins the pieces of an answer's text that arrive within one frame into one message.

#include "chat/delta_batcher.hpp"

namespace tolvarin::llm::engine {

DeltaBatcher::DeltaBatcher(runtime::TimerService& timers, runtime::Duration frame, Send send, std::size_t max_waiting)
    : timers_(timers), frame_(frame), send_(std::move(send)), max_waiting_(max_waiting) {}

DeltaBatcher::~DeltaBatcher() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    // Outside the lock: cancel waits for a callback that may be waiting for it.
    timer_.cancel();
}

void DeltaBatcher::add(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard lock(mutex_);
    const runtime::TimePoint now = timers_.now();
    if (waiting_.empty() && (!sent_any_ || now - last_sent_ >= frame_)) {
        sent_any_ = true;
        last_sent_ = now;
        send_(std::string(text));
        return;
    }
    waiting_ += text;
    // The frame's timer, if armed, sends what comes after this, in order.
    if (waiting_.size() >= max_waiting_) return send_waiting();
    if (armed_) return;
    armed_ = true;
    // The previous timer has fired (armed_ was false), so replacing its handle waits for nothing.
    timer_ = timers_.schedule_at(last_sent_ + frame_, [this] {
        std::lock_guard lock(mutex_);
        armed_ = false;
        if (!ended_) send_waiting();
    });
}

void DeltaBatcher::flush() {
    std::lock_guard lock(mutex_);
    send_waiting();
}

void DeltaBatcher::discard() {
    std::lock_guard lock(mutex_);
    std::string().swap(waiting_);
}

void DeltaBatcher::send_waiting() {
    if (waiting_.empty()) return;
    std::string text;
    text.swap(waiting_);
    last_sent_ = timers_.now();
    send_(std::move(text));
}

}  // namespace tolvarin::llm::engine
