// The start of the budget month: the first day of the current month at 00:00 local time.

#include "usage/month.hpp"

#include <ctime>
#include <optional>

namespace tolvarin::usage {
namespace {

// Real zones change their offset at most once in a few weeks, so a 15-minute grid never
// steps over two changes, and offsets stay within ±26 hours.
constexpr std::int64_t kStep = 15 * 60;
constexpr std::int64_t kReach = 27 * 3600;

struct Local {
    std::int64_t wall;    // local wall time as seconds of a naive UTC calendar
    std::int64_t offset;  // seconds east of UTC
};

std::optional<Local> local_at(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (!::localtime_r(&tt, &tm)) return std::nullopt;
    return Local{t + tm.tm_gmtoff, tm.tm_gmtoff};
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The earliest instant whose local wall time is at or after `target` (naive seconds).
std::optional<std::int64_t> first_instant_at_or_after(std::int64_t target) {
    std::int64_t prev = target - kReach;
    auto prev_local = local_at(prev);
    if (!prev_local) return std::nullopt;
    for (std::int64_t t = prev + kStep; t <= target + kReach; t += kStep) {
        auto here = local_at(t);
        if (!here) return std::nullopt;
        if (here->wall < target) {
            prev = t;
            prev_local = here;
            continue;
        }
        // The crossing lies in (prev, t]. Without an offset change before it, it is where the
        // wall clock reaches the target at prev's offset.
        std::int64_t linear = prev + (target - prev_local->wall);
        if (linear <= t) {
            auto at = local_at(linear);
            if (!at) return std::nullopt;
            if (at->offset == prev_local->offset) return linear;
        }
        // An offset change first: find its instant (the first second with the new offset).
        std::int64_t lo = prev, hi = t;
        while (hi - lo > 1) {
            std::int64_t mid = lo + (hi - lo) / 2;
            auto m = local_at(mid);
            if (!m) return std::nullopt;
            if (m->offset == prev_local->offset) lo = mid;
            else hi = mid;
        }
        auto change = local_at(hi);
        if (!change) return std::nullopt;
        // Sprung past the target: the first instant after the gap. Fell back below it: it is
        // reached later on the new offset.
        if (change->wall >= target) return hi;
        return hi + (target - change->wall);
    }
    return std::nullopt;
}

}  // namespace

std::int64_t month_start_ms(std::int64_t now_ms) {
    const std::int64_t now = floor_div(now_ms, 1000);
    auto here = local_at(now);
    if (!here) return 0;
    const std::int64_t days = floor_div(here->wall, 86400);
    // Civil date of the local day.
    std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);

    const std::int64_t target = days_from_civil(year, month, 1) * 86400;
    auto start = first_instant_at_or_after(target);
    if (!start) return 0;
    return *start * 1000;
}

}  // namespace tolvarin::usage
