#pragma once
// What the loopback speech services count as voice: 10 ms frames of 16 kHz audio whose level
// passes 2 % of full scale, and the silence rule the client asks for in its upgrade's query.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tolvarin::peers::voice {

constexpr int kRate = 16'000;
constexpr int kFrame = 160;           // 10 ms
constexpr double kVoiceRms = 655.0;   // 2 % of full scale
constexpr int kPartialAfter = 30;     // frames of voice before the first partial
constexpr int kShortestUtterance = 10;

inline double rms(const std::int16_t* x, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += double(x[i]) * x[i];
    return n > 0 ? std::sqrt(sum / n) : 0;
}

// vad_silence_threshold_secs of the upgrade's query, else the service's default of 1.5 s, in frames.
inline int silence_frames(std::string_view target) {
    constexpr std::string_view key = "vad_silence_threshold_secs=";
    auto at = target.find(key);
    double secs = 1.5;
    if (at != std::string_view::npos) secs = std::strtod(std::string(target.substr(at + key.size())).c_str(), nullptr);
    return std::max(1, int(std::lround(secs * 100)));
}

}  // namespace tolvarin::peers::voice
