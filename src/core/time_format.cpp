// Wall times as text, in the local zone or in UTC.

#include "core/time_format.hpp"

#include <ctime>

namespace tolvarin {
namespace {
std::string format_tm(const std::tm& tm, const char* format) {
    char buffer[256];
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}
std::time_t to_seconds(std::int64_t epoch_ms) {
    // floor division so times before 1970 land in the right second
    std::int64_t s = epoch_ms / 1000;
    if (epoch_ms % 1000 < 0) --s;
    return static_cast<std::time_t>(s);
}
}  // namespace

std::string format_local_time(std::int64_t epoch_ms, const char* format) {
    std::time_t t = to_seconds(epoch_ms);
    std::tm tm{};
    tzset();
    localtime_r(&t, &tm);
    return format_tm(tm, format);
}

std::string format_utc_time(std::int64_t epoch_ms, const char* format) {
    std::time_t t = to_seconds(epoch_ms);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return format_tm(tm, format);
}
}  // namespace tolvarin
