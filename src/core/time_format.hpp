#pragma once
// Wall times as text, in the local zone or in UTC.

#include <cstdint>
#include <string>

namespace tolvarin {
// Formats a wall time (ms since the epoch) in the local zone with strftime conversions,
// including the GNU "%-d" form (day without padding).
std::string format_local_time(std::int64_t epoch_ms, const char* format);
// The same in UTC.
std::string format_utc_time(std::int64_t epoch_ms, const char* format);
}  // namespace tolvarin
