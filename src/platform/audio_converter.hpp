#pragma once
// The recording's converter: 16-bit PCM WAV to AAC in an MPEG-4 audio file and back, and the
// length of a finished file, through the ffmpeg and ffprobe programs (run without a shell).
//
// Failures carry the texts the meeting page shows: "afconvert: {}" when the program cannot be
// started, "afconvert failed: {}" with its trimmed standard error when it exits badly.

#include "core/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvarin::runtime {
class TimerService;
}

namespace tolvarin::platform {

class AudioConverter {
public:
    // The programs by name (looked up in PATH) or path; tests give scripts that fail. Each run is
    // bounded by `limit` on `timers`.
    explicit AudioConverter(runtime::TimerService& timers, std::string ffmpeg = "ffmpeg",
                            std::string ffprobe = "ffprobe", std::chrono::milliseconds limit = std::chrono::minutes(30));

    // AAC at 32,000 bit/s in an MPEG-4 audio file; the output is replaced.
    Status wav_to_m4a(const std::filesystem::path& wav, const std::filesystem::path& m4a) const;
    // 16-bit mono PCM WAV at 16 kHz; the output is replaced.
    Status m4a_to_wav(const std::filesystem::path& m4a, const std::filesystem::path& wav) const;
    // The length of an audio file in whole milliseconds.
    Result<std::int64_t> duration_ms(const std::filesystem::path& file) const;

private:
    Result<std::string> run(std::vector<std::string> argv) const;

    runtime::TimerService* timers_;
    std::string ffmpeg_;
    std::string ffprobe_;
    std::chrono::milliseconds limit_;
};

}  // namespace tolvarin::platform
