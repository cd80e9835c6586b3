#pragma once
// Clocks that the rules depending on time read, so tests can move time instead of sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tolvarin {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall time, milliseconds since the Unix epoch.
    virtual std::int64_t now_ms() const = 0;
    // Monotonic time for durations and deadlines.
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;

    // The process's real clock.
    static Clock& system();
};

class SystemClock final : public Clock {
public:
    std::int64_t now_ms() const override;
    std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to; both readings advance together.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t wall_ms = 1'700'000'000'000) : wall_ms_(wall_ms) {}
    std::int64_t now_ms() const override { return wall_ms_.load(); }
    std::chrono::steady_clock::time_point monotonic() const override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_ms_.load()));
    }
    void advance(std::chrono::milliseconds by) {
        wall_ms_ += by.count();
        mono_ms_ += by.count();
    }
    void set_wall(std::int64_t wall_ms) { wall_ms_ = wall_ms; }

private:
    std::atomic<std::int64_t> wall_ms_;
    std::atomic<std::int64_t> mono_ms_{0};
};

// Wall time now, in milliseconds since the Unix epoch.
inline std::int64_t now_ms() { return Clock::system().now_ms(); }

}  // namespace tolvarin
