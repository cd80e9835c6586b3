#pragma once
// Channels between threads and tasks: bounded MPSC (try_send drops when full; device threads use
// it), unbounded MPSC, and oneshot. Receiving waits observe a CancelToken and a Deadline.
//
// Closing: when every sender is gone, the receiver still gets what is buffered, then Closed. When
// the receiver is gone (or closed), sends fail with Closed and buffered items are dropped.

#include "runtime/cancel.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvarin::runtime {

enum class TrySend { Sent, Full, Closed };

namespace detail {

template <class T>
class ChannelCore {
public:
    explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

    // Moves the value only when it is queued.
    TrySend try_push(T& value) {
        std::vector<std::function<void()>> wakes;
        {
            std::lock_guard<std::mutex> guard(m_);
            if (receiver_closed_ || senders_ == 0) return TrySend::Closed;
            if (capacity_ != 0 && queue_.size() >= capacity_) return TrySend::Full;
            queue_.push_back(std::move(value));
            ++sent_;
            take_wakes(wakes);
        }
        item_cv_.notify_all();
        for (auto& fn : wakes) fn();
        return TrySend::Sent;
    }

    Waited<void> push(T& value, const CancelToken& token, const Deadline& deadline) {
        std::vector<std::function<void()>> wakes;
        Waited<void> result = detail::wait_for_event(m_, room_cv_, token, deadline, [&]() -> std::optional<Waited<void>> {
            if (receiver_closed_ || senders_ == 0) return Waited<void>(WaitError::Closed);
            if (capacity_ != 0 && queue_.size() >= capacity_) return std::nullopt;
            queue_.push_back(std::move(value));
            ++sent_;
            take_wakes(wakes);
            return Waited<void>();
        });
        if (result.ok()) {
            item_cv_.notify_all();
            for (auto& fn : wakes) fn();
        }
        return result;
    }

    Waited<T> pop(const CancelToken& token, const Deadline& deadline) {
        bool popped = false;
        Waited<T> result = detail::wait_for_event(m_, item_cv_, token, deadline, [&]() -> std::optional<Waited<T>> {
            if (!queue_.empty()) {
                popped = true;
                return take_front();
            }
            if (receiver_closed_ || senders_ == 0) return Waited<T>(WaitError::Closed);
            return std::nullopt;
        });
        if (popped) {
            room_cv_.notify_all();  // a blocked sender may have room now
            fire_room_wakes();
        }
        return result;
    }

    Waited<T> try_pop() {
        std::unique_lock<std::mutex> lock(m_);
        if (queue_.empty()) {
            return (receiver_closed_ || senders_ == 0) ? Waited<T>(WaitError::Closed) : Waited<T>(WaitError::Empty);
        }
        Waited<T> result = take_front();
        lock.unlock();
        room_cv_.notify_all();
        fire_room_wakes();
        return result;
    }

    // True when a receive would not wait: an item is buffered or the channel is closed.
    bool ready() const {
        std::lock_guard<std::mutex> guard(m_);
        return !queue_.empty() || receiver_closed_ || senders_ == 0;
    }

    // One-shot wake-up when a send would not wait (room, or the channel closed); runs at once
    // if so already.
    std::uint64_t add_room_wake(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> guard(m_);
            if (!receiver_closed_ && senders_ != 0 && capacity_ != 0 && queue_.size() >= capacity_) {
                std::uint64_t id = ++next_wake_;
                room_wakes_.emplace(id, std::move(fn));
                return id;
            }
        }
        fn();
        return 0;
    }
    void remove_room_wake(std::uint64_t id) {
        if (id == 0) return;
        std::lock_guard<std::mutex> guard(m_);
        room_wakes_.erase(id);
    }

    // One-shot wake-up when an item arrives or the channel closes; runs at once if either holds.
    std::uint64_t add_wake(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> guard(m_);
            if (queue_.empty() && !receiver_closed_ && senders_ != 0) {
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

    void add_sender() {
        std::lock_guard<std::mutex> guard(m_);
        ++senders_;
    }
    void drop_sender() {
        std::vector<std::function<void()>> wakes;
        {
            std::lock_guard<std::mutex> guard(m_);
            if (--senders_ != 0) return;
            take_wakes(wakes);
        }
        item_cv_.notify_all();
        room_cv_.notify_all();
        for (auto& fn : wakes) fn();
    }
    // The sending side ends early (a oneshot after its value): like dropping every sender.
    void close_senders() {
        std::vector<std::function<void()>> wakes;
        {
            std::lock_guard<std::mutex> guard(m_);
            if (senders_ == 0) return;
            senders_ = 0;
            take_wakes(wakes);
        }
        item_cv_.notify_all();
        room_cv_.notify_all();
        for (auto& fn : wakes) fn();
    }
    // The receiver stops taking: buffered items stay receivable, sends fail.
    void close_receiver() {
        std::vector<std::function<void()>> wakes;
        {
            std::lock_guard<std::mutex> guard(m_);
            receiver_closed_ = true;
            take_wakes(wakes);
            take_room_wakes(wakes);
        }
        item_cv_.notify_all();
        room_cv_.notify_all();
        for (auto& fn : wakes) fn();
    }
    // The receiver is gone: drop what is buffered outside the lock.
    void drop_receiver() {
        std::deque<T> dropped;
        std::vector<std::function<void()>> room;
        {
            std::lock_guard<std::mutex> guard(m_);
            receiver_closed_ = true;
            dropped.swap(queue_);
            wakes_.clear();
            take_room_wakes(room);
        }
        item_cv_.notify_all();
        room_cv_.notify_all();
        for (auto& fn : room) fn();
    }

    bool sending_closed() const {
        std::lock_guard<std::mutex> guard(m_);
        return receiver_closed_ || senders_ == 0;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> guard(m_);
        return queue_.size();
    }
    std::size_t capacity() const { return capacity_; }

private:
    Waited<T> take_front() {
        Waited<T> result(std::move(queue_.front()));
        queue_.pop_front();
        return result;
    }
    void take_wakes(std::vector<std::function<void()>>& out) {
        for (auto& entry : wakes_) out.push_back(std::move(entry.second));
        wakes_.clear();
    }
    void take_room_wakes(std::vector<std::function<void()>>& out) {
        for (auto& entry : room_wakes_) out.push_back(std::move(entry.second));
        room_wakes_.clear();
    }
    void fire_room_wakes() {
        std::vector<std::function<void()>> wakes;
        {
            std::lock_guard<std::mutex> guard(m_);
            take_room_wakes(wakes);
        }
        for (auto& fn : wakes) fn();
    }

    const std::size_t capacity_;  // 0: unbounded
    mutable std::mutex m_;
    std::condition_variable item_cv_;  // the receiver waits for an item
    std::condition_variable room_cv_;  // blocked senders wait for room
    std::deque<T> queue_;
    std::size_t senders_ = 1;
    bool receiver_closed_ = false;
    std::uint64_t sent_ = 0;
    std::uint64_t next_wake_ = 0;
    std::map<std::uint64_t, std::function<void()>> wakes_;
    std::map<std::uint64_t, std::function<void()>> room_wakes_;
};

}  // namespace detail

// Keeps a receiver's one-shot ready wake-up registered (used by the awaitable receive).
class ReadyWake {
public:
    ReadyWake() = default;
    ReadyWake(std::function<void(std::uint64_t)> remove, std::uint64_t id) : remove_(std::move(remove)), id_(id) {}
    ReadyWake(ReadyWake&& other) noexcept : remove_(std::move(other.remove_)), id_(std::exchange(other.id_, 0)) {}
    ReadyWake& operator=(ReadyWake&& other) noexcept {
        if (this != &other) {
            reset();
            remove_ = std::move(other.remove_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    ~ReadyWake() { reset(); }
    void reset() {
        if (id_ != 0 && remove_) remove_(id_);
        id_ = 0;
    }

private:
    std::function<void(std::uint64_t)> remove_;
    std::uint64_t id_ = 0;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The next item; Closed once the senders are gone and the buffer is empty.
    Waited<T> recv(const CancelToken& token = CancelToken::none(), const Deadline& deadline = Deadline::never()) {
        return core_->pop(token, deadline);
    }
    // The next item if one is buffered: Empty when none, Closed when none will come.
    Waited<T> try_recv() { return core_->try_pop(); }
    // Stop accepting; what is buffered can still be received.
    void close() { core_->close_receiver(); }
    std::size_t size() const { return core_->size(); }
    bool valid() const { return core_ != nullptr; }
    // A receive would not wait: an item is buffered or the channel is closed.
    bool ready() const { return core_->ready(); }

    // fn runs once when an item is buffered or the channel closes (at once if so already).
    [[nodiscard]] ReadyWake on_ready(std::function<void()> fn) {
        std::uint64_t id = core_->add_wake(std::move(fn));
        std::weak_ptr<detail::ChannelCore<T>> weak = core_;
        return ReadyWake([weak](std::uint64_t wake_id) {
            if (auto core = weak.lock()) core->remove_wake(wake_id);
        }, id);
    }

private:
    void release() {
        if (core_) core_->drop_receiver();
        core_.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Sender(const Sender& other) : core_(other.core_) {
        if (core_) core_->add_sender();
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() {
        if (core_) core_->drop_sender();
    }

    // Never waits: Full drops the value (the caller's data is lost by design), Closed when the
    // receiver is gone.
    TrySend try_send(T value) { return core_->try_push(value); }
    // Waits for room.
    Waited<void> send(T value, const CancelToken& token = CancelToken::none(),
                      const Deadline& deadline = Deadline::never()) {
        return core_->push(value, token, deadline);
    }
    bool is_closed() const { return core_->sending_closed(); }
    bool valid() const { return core_ != nullptr; }

    // Items buffered and not yet received.
    std::size_t queued() const { return core_->size(); }
    // Never waits; unlike try_send, the value stays with the caller unless it was Sent.
    TrySend offer(T& value) { return core_->try_push(value); }
    // fn runs once when there is room or the channel closed (at once if so already).
    [[nodiscard]] ReadyWake on_room(std::function<void()> fn) {
        std::uint64_t id = core_->add_room_wake(std::move(fn));
        std::weak_ptr<detail::ChannelCore<T>> weak = core_;
        return ReadyWake([weak](std::uint64_t wake_id) {
            if (auto core = weak.lock()) core->remove_room_wake(wake_id);
        }, id);
    }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class UnboundedSender {
public:
    UnboundedSender() = default;
    explicit UnboundedSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    UnboundedSender(const UnboundedSender& other) : core_(other.core_) {
        if (core_) core_->add_sender();
    }
    UnboundedSender(UnboundedSender&&) noexcept = default;
    UnboundedSender& operator=(UnboundedSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~UnboundedSender() {
        if (core_) core_->drop_sender();
    }

    // False when the receiver is gone.
    bool send(T value) { return core_->try_push(value) == TrySend::Sent; }
    bool is_closed() const { return core_->sending_closed(); }
    bool valid() const { return core_ != nullptr; }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // False when the receiver is gone or a value was already sent.
    bool send(T value) {
        if (!core_) return false;
        bool sent = core_->try_push(value) == TrySend::Sent;
        release();
        return sent;
    }
    bool is_closed() const { return !core_ || core_->sending_closed(); }

private:
    void release() {
        if (core_) core_->close_senders();
        core_.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving end of a oneshot: recv() yields the value, or Closed if the sender went away.
template <class T>
using OneshotReceiver = Receiver<T>;

// capacity must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>(0);
    return {UnboundedSender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto core = std::make_shared<detail::ChannelCore<T>>(1);
    return {OneshotSender<T>(core), Receiver<T>(core)};
}

}  // namespace tolvarin::runtime
