#pragma once
// The one audio format inside the program: mono float samples in [-1, 1] at 16 kHz, tagged with
// the side of the call they came from. 16-bit PCM exists only at the edges.

#include "db/records.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvarin::audio {

// JSON "mic" / "system" (db::to_text), log lines "Mic" / "System" (log_name).
using AudioSource = db::AudioSource;

inline constexpr std::uint32_t SAMPLE_RATE = 16'000;

// "Mic" or "System", as log lines name a source.
const char* log_name(AudioSource source);

struct AudioChunk {
    AudioSource source = AudioSource::Mic;
    std::vector<float> samples;
    // When the device handed the samples over; none: taken as when they are handled.
    std::optional<std::chrono::steady_clock::time_point> captured;
    // Samples of this source dropped just before this chunk, because its reader had fallen behind.
    std::uint64_t lost_before = 0;
};

}  // namespace tolvarin::audio
