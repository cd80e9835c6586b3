#pragma once
// The cut-off of a history limit in days: the retention pass deletes what is older, and the
// question before a shorter limit counts what that would be, so both take it from here.

#include <cstdint>
#include <limits>

namespace tolvarin {

inline constexpr std::int64_t kDayMs = 86'400'000;

// now - days × one day, in milliseconds. When that lies before the earliest representable time
// nothing can be older: the answer is INT64_MIN, which no row is below.
inline std::int64_t retention_cutoff(std::int64_t now_ms, std::uint64_t days) {
    constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
    // A wrapped product would put the cut-off in the future and purge everything.
    if (days > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return kNever;
    std::int64_t span = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(days), kDayMs, &span)) return kNever;
    std::int64_t cutoff = 0;
    if (__builtin_sub_overflow(now_ms, span, &cutoff)) return kNever;
    return cutoff;
}

}  // namespace tolvarin
