// The recording's converter between PCM WAV and AAC in MPEG-4, through ffmpeg and ffprobe without a
// shell.

#include "platform/audio_converter.hpp"

#include "runtime/process.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace tolvarin::platform {

namespace fs = std::filesystem;

namespace {

// Builds argument lists for ffmpeg and ffprobe, runs them and turns the outcome into a status, a
// length or an error text. Both conversions and the length query hand a full argument vector to
// run(), which bounds the process by limit_ and returns its standard output. Only duration_ms
// reads that output; the conversions leave their result in the target file.
std::string trimmed(std::string_view text) {
    const char* space = " \t\r\n";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the sequence length, 0 for a stray continuation byte. A cut-off E2
        // 82 at the end fails the size check, so each of its two bytes becomes its own U+FFFD.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Absolute, so that no path can read as an option.
std::string arg_path(const fs::path& path) { return fs::absolute(path).string(); }

}  // namespace

// Keeps only a pointer to the timer service, which must therefore outlive the converter.
AudioConverter::AudioConverter(runtime::TimerService& timers, std::string ffmpeg, std::string ffprobe,
                               std::chrono::milliseconds limit)
    : timers_(&timers), ffmpeg_(std::move(ffmpeg)), ffprobe_(std::move(ffprobe)), limit_(limit) {}

Result<std::string> AudioConverter::run(std::vector<std::string> argv) const {
    auto output = runtime::run_with_timeout(std::move(argv), "", limit_, *timers_);
    if (!output.ok()) return AppError::message(fmt::format("afconvert: {}", output.error().display()));
    if (!output->status.success()) {
        std::string err = trimmed(lossy_utf8(output->err));
        // A program can fail without a word, or with just a newline that trims to nothing; the
        // exit status then fills the message.
        if (err.empty()) err = output->status.describe();
        return AppError::message(fmt::format("afconvert failed: {}", err));
    }
    return std::move(output->out);
}

Status AudioConverter::wav_to_m4a(const fs::path& wav, const fs::path& m4a) const {
    // Options before -i describe the input, those after it the output. Both formats are forced, so
    // file extensions don't matter, and -y lets ffmpeg overwrite without a prompt that -nostdin
    // would leave unanswered.
    TRY(run({ffmpeg_, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "wav", "-i", arg_path(wav),
             "-c:a", "aac", "-b:a", "32000", "-f", "ipod", arg_path(m4a)}));
    return {};
}

Status AudioConverter::m4a_to_wav(const fs::path& m4a, const fs::path& wav) const {
    TRY(run({ffmpeg_, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", arg_path(m4a), "-f", "wav",
             "-c:a", "pcm_s16le", "-ar", "16000", "-ac", "1", arg_path(wav)}));
    return {};
}

Result<std::int64_t> AudioConverter::duration_ms(const fs::path& file) const {
    auto out = TRY(run({ffprobe_, "-v", "error", "-show_entries", "format=duration", "-of",
                        "default=noprint_wrappers=1:nokey=1", arg_path(file)}));
    std::string text = trimmed(out);
    char* end = nullptr;
    double secs = std::strtod(text.c_str(), &end);
    // ffprobe prints N/A when it knows no duration; strtod then consumes nothing and end stays at
    // the start.
    if (text.empty() || end == text.c_str() || !std::isfinite(secs) || secs < 0) {
        return AppError::message(fmt::format("afconvert failed: no duration for {}", file.filename().string()));
    }
    // The cast drops the fraction: 3.0625 s gives 3062.5 and returns 3062.
    return static_cast<std::int64_t>(secs * 1000.0);
}

}  // namespace tolvarin::platform
