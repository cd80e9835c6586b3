#pragma once
// Cancellation, deadlines and timers: the three things every wait in the runtime observes.
//
// A wait registers a wake-up on its token and its deadline before it looks at its condition, so a
// cancel or an expiry that lands at any moment is never lost.

#include "core/clock.hpp"
#include "core/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvarin::runtime {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Why a wait ended without its value.
enum class WaitError {
    Closed,     // the other side is gone (channel closed, end of a child's output)
    TimedOut,   // the deadline passed
    Cancelled,  // the token was cancelled
    Empty,      // a try_ call found nothing
};

const char* wait_error_name(WaitError error);
// The AppError for a failed wait: Cancelled → AppError::cancelled(); the others → Io with
// "<what>: timed out" / "<what>: closed" / "<what>: empty".
AppError to_app_error(WaitError error, std::string_view what);

// The value of a wait, or why there is none.
template <class T>
class [[nodiscard]] Waited {
public:
    Waited(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Waited(WaitError error) : v_(std::in_place_index<1>, error) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    WaitError error() const { return std::get<1>(v_); }
    bool closed() const { return !ok() && error() == WaitError::Closed; }
    bool timed_out() const { return !ok() && error() == WaitError::TimedOut; }
    bool cancelled() const { return !ok() && error() == WaitError::Cancelled; }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // As a Result, for code that only propagates.
    Result<T> into_result(std::string_view what) && {
        if (ok()) return std::get<0>(std::move(v_));
        return to_app_error(error(), what);
    }

private:
    std::variant<T, WaitError> v_;
};

template <>
class [[nodiscard]] Waited<void> {
public:
    Waited() = default;
    Waited(WaitError error) : error_(error) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    WaitError error() const { return *error_; }
    bool closed() const { return error_ == WaitError::Closed; }
    bool timed_out() const { return error_ == WaitError::TimedOut; }
    bool cancelled() const { return error_ == WaitError::Cancelled; }
    Status into_result(std::string_view what) const {
        if (ok()) return {};
        return to_app_error(*error_, what);
    }

private:
    std::optional<WaitError> error_;
};

// Keeps a cancel wake-up registered; unregisters on destruction. After reset() returns, the
// callback is not running (unless reset() is called from inside it).
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&&) noexcept = default;
    CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
    ~CancelRegistration() = default;
    void reset() { callback_.reset(); }

private:
    friend class CancelToken;
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

// A cancel flag plus wake-ups. Copies share one flag; cancel() from any thread.
class CancelToken {
public:
    // A fresh token that nothing has cancelled yet.
    CancelToken();
    // A token that is never cancelled (cancel() on it does nothing); cheap, for default arguments.
    static const CancelToken& none();

    void cancel() const;
    bool is_cancelled() const;
    // AppError::cancelled() once cancelled.
    Status check() const;
    // Runs fn once when the token is cancelled: at once (on this thread) if it already is,
    // else on the cancelling thread. Keep fn short; it must not wait.
    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;
    // A token cancelled with this one, that can also be cancelled alone.
    CancelToken child() const;

    bool operator==(const CancelToken& other) const { return state_ == other.state_; }

private:
    struct State;
    explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class TimerService;

// Keeps a timer callback scheduled; cancels on destruction. After cancel() returns, the callback
// is not running (unless cancel() is called from inside it).
class TimerHandle {
public:
    TimerHandle() = default;
    TimerHandle(TimerHandle&& other) noexcept;
    TimerHandle& operator=(TimerHandle&& other) noexcept;
    ~TimerHandle();
    void cancel();

private:
    friend class TimerService;
    struct Core;
    TimerHandle(std::weak_ptr<Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
    std::weak_ptr<Core> core_;
    std::uint64_t id_ = 0;
};

// Runs callbacks when the monotonic reading of a Clock reaches a time point. With a FakeClock,
// call clock_changed() after advancing it and whatever is due fires.
class TimerService {
public:
    explicit TimerService(const Clock& clock = Clock::system());
    ~TimerService();  // callbacks still pending are dropped uncalled
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    const Clock& clock() const { return clock_; }
    TimePoint now() const { return clock_.monotonic(); }

    // fn runs on the timer thread once now() >= when; keep it short and non-waiting.
    [[nodiscard]] TimerHandle schedule_at(TimePoint when, std::function<void()> fn);
    [[nodiscard]] TimerHandle schedule_after(Duration delay, std::function<void()> fn) {
        return schedule_at(now() + delay, std::move(fn));
    }

    // Blocking sleeps: ok when the time came, Cancelled when the token was cancelled first.
    Waited<void> sleep_until(TimePoint when, const CancelToken& token = CancelToken::none());
    Waited<void> sleep_for(Duration delay, const CancelToken& token = CancelToken::none()) {
        return sleep_until(now() + delay, token);
    }

    // Re-reads the clock at once (after a FakeClock moved).
    void clock_changed();
    // Callbacks scheduled and not yet fired or cancelled.
    std::size_t pending() const;
    // When they are due, earliest first (tests wait for a particular wait to be in place).
    std::vector<TimePoint> scheduled() const;

private:
    const Clock& clock_;
    std::shared_ptr<TimerHandle::Core> core_;
};

// A point in time on a TimerService's clock, or never.
class Deadline {
public:
    Deadline() = default;  // never
    static Deadline never() { return {}; }
    static Deadline at(TimePoint when, TimerService& timers) {
        return Deadline(when, &timers);
    }
    static Deadline after(Duration delay, TimerService& timers) {
        return Deadline(timers.now() + delay, &timers);
    }

    bool is_never() const { return timers_ == nullptr; }
    bool expired() const { return timers_ != nullptr && timers_->now() >= when_; }
    TimePoint when() const { return when_; }
    TimerService* timers() const { return timers_; }
    // The earlier of the two.
    Deadline min(const Deadline& other) const;

    // Runs fn on the timer thread when the deadline passes; nothing for never.
    [[nodiscard]] TimerHandle on_expire(std::function<void()> fn) const;

private:
    Deadline(TimePoint when, TimerService* timers) : when_(when), timers_(timers) {}
    TimePoint when_{};
    TimerService* timers_ = nullptr;
};

namespace detail {

// Waits on cv (guarded by m) until attempt() yields a result, the token is cancelled or the
// deadline passes. attempt() runs with m held and returns std::nullopt to keep waiting. The
// result wins over a cancel that lands at the same time.
template <class F>
auto wait_for_event(std::mutex& m, std::condition_variable& cv, const CancelToken& token,
                    const Deadline& deadline, F&& attempt) -> typename std::invoke_result_t<F&>::value_type {
    using R = typename std::invoke_result_t<F&>::value_type;
    {
        // What is there already needs no wake-up registered (a registration allocates).
        std::lock_guard<std::mutex> guard(m);
        if (std::optional<R> done = attempt()) return std::move(*done);
    }
    auto wake = [&m, &cv] {
        std::lock_guard<std::mutex> guard(m);
        cv.notify_all();
    };
    // Registered before the next look at the condition, released after the lock is dropped.
    CancelRegistration on_cancel = token.on_cancel(wake);
    TimerHandle on_expire = deadline.on_expire(wake);
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
        if (std::optional<R> done = attempt()) return std::move(*done);
        if (token.is_cancelled()) return R(WaitError::Cancelled);
        if (deadline.expired()) return R(WaitError::TimedOut);
        cv.wait(lock);
    }
}

}  // namespace detail

}  // namespace tolvarin::runtime
