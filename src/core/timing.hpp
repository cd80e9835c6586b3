#pragma once
// Where timings of user-visible steps (first answer text, first partial, notes…) are handed for
// the next telemetry upload. Modules look the recorder up in the managed state; while none is
// registered their timings are dropped.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin {

class TimingRecorder {
public:
    virtual ~TimingRecorder() = default;
    virtual void record_timing(std::string_view name, std::chrono::nanoseconds elapsed, std::string_view detail,
                               std::optional<std::string> text) = 0;
};

}  // namespace tolvarin
