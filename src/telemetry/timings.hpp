#pragma once
// The process's timing buffer: how fast the main paths answered (recording start, first partial,
// answer start, notes, dictated paste), kept in memory until the telemetry task sends them.
//
// Recording is cheap enough for hot paths (one short lock, no I/O) and never fails; the buffer
// keeps the newest 500 entries, so memory stays bounded while sending is off or failing.

#include "core/json.hpp"
#include "core/timing.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::telemetry {

inline constexpr std::size_t kTimingCapacity = 500;
inline constexpr std::chrono::seconds kLongestTiming{3600};

struct TimingEntry {
    std::string metric;
    std::string mode;                  // may be empty
    std::optional<std::string> model;  // trimmed; none when blank
    std::uint64_t ms = 0;

    // {"metric", "ms", "mode"?, "model"?}: the keys of an empty mode and an absent model are left out.
    json::Value to_event() const;
};

class TimingBuffer final : public TimingRecorder {
public:
    // Drops spans longer than an hour (exactly one hour is kept).
    void record(std::string_view metric, std::chrono::nanoseconds elapsed, std::string_view mode,
                std::optional<std::string_view> model);
    void record_timing(std::string_view name, std::chrono::nanoseconds elapsed, std::string_view detail,
                       std::optional<std::string> text) override;

    // Everything recorded so far, oldest first; the buffer is left empty.
    std::vector<TimingEntry> drain();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<TimingEntry> entries_;
};

// The process-wide buffer (created on first use, never freed).
TimingBuffer& timing_buffer();

// Records into the process-wide buffer.
void record_timing(std::string_view metric, std::chrono::nanoseconds elapsed, std::string_view mode,
                   std::optional<std::string_view> model = std::nullopt);

}  // namespace tolvarin::telemetry
