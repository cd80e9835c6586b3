#pragma once
// The start of the budget month: the first day of the current month at 00:00 local time.
//
// The usage page and every budget check (answers, listening, dictation, one-shot completions)
// sum the month's spending from this instant, so they must all use this one function.

#include "core/clock.hpp"

#include <cstdint>

namespace tolvarin::usage {

// The month start for the wall time `now_ms`, in milliseconds since the Unix epoch, in the
// process's local zone (TZ). When a clock change repeats local midnight, the earlier instant;
// when a clock change skips it (a zone that springs forward at 00:00), the first instant after
// the gap, so that the budget never counts older months. 0 only when the zone cannot be read.
std::int64_t month_start_ms(std::int64_t now_ms);

// The same for the clock's current time (the real clock by default).
inline std::int64_t month_start_ms(const Clock& clock = Clock::system()) { return month_start_ms(clock.now_ms()); }

}  // namespace tolvarin::usage
