#pragma once
// A timing recorder that keeps every timing it is handed (name, detail and text).

#include "core/timing.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvarin::test_support {

class RecordingTimings final : public TimingRecorder {
public:
    struct Entry {
        std::string name, detail;
        std::optional<std::string> text;
    };
    void record_timing(std::string_view name, std::chrono::nanoseconds, std::string_view detail,
                       std::optional<std::string> text) override {
        std::lock_guard lock(mutex_);
        entries_.push_back({std::string(name), std::string(detail), std::move(text)});
    }
    std::vector<Entry> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace tolvarin::test_support
