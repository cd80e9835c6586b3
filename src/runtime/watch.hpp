#pragma once
// A watched value: one sender publishes the latest value, any number of receivers read it and
// learn whether it changed since they last looked. Nothing queues; a receiver that looks late
// sees only the newest value. When the sender is gone, receivers keep the last value and see
// sender_gone().

#include "runtime/channel.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvarin::runtime {

namespace detail {

template <class T>
class WatchCore {
public:
    explicit WatchCore(T initial) : value_(std::move(initial)) {}

    void set(T value) {
        std::vector<std::function<void()>> wakes;
        {
            std::lock_guard<std::mutex> guard(m_);
            value_ = std::move(value);
            ++version_;
            take_wakes(wakes);
        }
        for (auto& fn : wakes) fn();
    }
    void close() {
        std::vector<std::function<void()>> wakes;
        {
            std::lock_guard<std::mutex> guard(m_);
            sender_gone_ = true;
            take_wakes(wakes);
        }
        for (auto& fn : wakes) fn();
    }

    std::pair<T, std::uint64_t> read() const {
        std::lock_guard<std::mutex> guard(m_);
        return {value_, version_};
    }
    std::uint64_t version() const {
        std::lock_guard<std::mutex> guard(m_);
        return version_;
    }
    bool sender_gone() const {
        std::lock_guard<std::mutex> guard(m_);
        return sender_gone_;
    }

    // Runs fn once when the version moves past `seen` or the sender goes (at once if so already).
    std::uint64_t add_wake(std::uint64_t seen, std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> guard(m_);
            if (version_ == seen && !sender_gone_) {
                std::uint64_t id = ++next_wake_;
                wakes_.emplace(id, std::move(fn));
                return id;
            }
        }
        fn();
        return 0;
    }
    void remove_wake(std::uint64_t id) {
        if (id == 0) return;
        std::lock_guard<std::mutex> guard(m_);
        wakes_.erase(id);
    }

private:
    void take_wakes(std::vector<std::function<void()>>& out) {
        for (auto& entry : wakes_) out.push_back(std::move(entry.second));
        wakes_.clear();
    }

    mutable std::mutex m_;
    T value_;
    std::uint64_t version_ = 0;
    bool sender_gone_ = false;
    std::uint64_t next_wake_ = 0;
    std::map<std::uint64_t, std::function<void()>> wakes_;
};

}  // namespace detail

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core)
        : core_(std::move(core)), seen_(core_->version()) {}

    // The latest value; does not mark it seen.
    T get() const { return core_->read().first; }
    // The latest value, marked seen.
    T get_and_mark_seen() {
        auto [value, version] = core_->read();
        seen_ = version;
        return value;
    }
    void mark_seen() { seen_ = core_->version(); }
    // A value was sent since this receiver last marked one seen.
    bool has_changed() const { return core_->version() != seen_; }
    bool sender_gone() const { return core_->sender_gone(); }
    // A wait for a change would not wait: changed, or the sender is gone.
    bool ready() const { return has_changed() || sender_gone(); }
    bool valid() const { return core_ != nullptr; }

    // fn runs once when a value newer than the seen one is sent or the sender goes.
    [[nodiscard]] ReadyWake on_ready(std::function<void()> fn) {
        std::uint64_t id = core_->add_wake(seen_, std::move(fn));
        std::weak_ptr<detail::WatchCore<T>> weak = core_;
        return ReadyWake([weak](std::uint64_t wake_id) {
            if (auto core = weak.lock()) core->remove_wake(wake_id);
        }, id);
    }

private:
    std::shared_ptr<detail::WatchCore<T>> core_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    // Publishes a new value; every receiver sees a change, even when it equals the old one.
    void send(T value) { core_->set(std::move(value)); }
    // Another receiver; the current value counts as seen by it.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_); }
    T get() const { return core_->read().first; }

private:
    void release() {
        if (core_) core_->close();
        core_.reset();
    }
    std::shared_ptr<detail::WatchCore<T>> core_;
};

// The initial value counts as seen by the first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
    return {WatchSender<T>(core), WatchReceiver<T>(core)};
}

}  // namespace tolvarin::runtime
