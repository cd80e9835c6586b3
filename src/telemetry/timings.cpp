// The process's timing buffer, kept in memory until the telemetry task sends it.

#include "telemetry/timings.hpp"

#include "core/unicode.hpp"

namespace tolvarin::telemetry {

json::Value TimingEntry::to_event() const {
    json::Value event = json::Value::object();
    event["metric"] = metric;
    event["ms"] = ms;
    if (!mode.empty()) event["mode"] = mode;
    if (model) event["model"] = *model;
    return event;
}

void TimingBuffer::record(std::string_view metric, std::chrono::nanoseconds elapsed, std::string_view mode,
                          std::optional<std::string_view> model) {
    if (elapsed > kLongestTiming) return;
    TimingEntry entry;
    entry.metric = metric;
    entry.mode = mode;
    if (model) {
        // Trimming and copying happen before the lock: the critical section stays one shift and
        // one append.
        std::string trimmed = unicode::trim(*model);
        if (!trimmed.empty()) entry.model = std::move(trimmed);
    }
    // A negative span (a clock that moved back) counts as zero.
    entry.ms = elapsed.count() <= 0
                   ? 0
                   : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kTimingCapacity) entries_.pop_front();
    entries_.push_back(std::move(entry));
}

void TimingBuffer::record_timing(std::string_view name, std::chrono::nanoseconds elapsed, std::string_view detail,
                                 std::optional<std::string> text) {
    std::optional<std::string_view> model;
    if (text) model = *text;
    record(name, elapsed, detail, model);
}

std::vector<TimingEntry> TimingBuffer::drain() {
    std::deque<TimingEntry> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(entries_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::size_t TimingBuffer::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

TimingBuffer& timing_buffer() {
    static auto* buffer = new TimingBuffer();
    return *buffer;
}

void record_timing(std::string_view metric, std::chrono::nanoseconds elapsed, std::string_view mode,
                   std::optional<std::string_view> model) {
    timing_buffer().record(metric, elapsed, mode, model);
}

}  // namespace tolvarin::telemetry
