#pragma once
// A page that keeps every event it is sent, as "event {payload}" lines.

#include "shell/app.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tolvarin::test_support {

class RecordingPage final : public shell::Page {
public:
    explicit RecordingPage(std::string label) : label_(std::move(label)) {}
    const std::string& window_label() const override { return label_; }
    bool wants(const std::string&) const override { return true; }
    void push_event(const std::string& event, const json::Value& payload) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event + " " + json::compact(payload));
        }
        cv_.notify_all();
    }
    // Waits (up to a generous deadline) until at least `count` events arrived; the events then.
    std::vector<std::string> wait_for(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, deadline, [&] { return events_.size() >= count; });
        return events_;
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

}  // namespace tolvarin::test_support
