#pragma once
// Turning what a device delivers into the program's one audio format (16 kHz mono float), and the
// channels that carry it from the device callbacks to the tasks.

#include "audio/source.hpp"
#include "runtime/channel.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace tolvarin::audio {

// Capacities of the capture channels. Listening's holds about 20 s of both sides in the 10 ms
// pieces the sound server delivers: a session's capture task that a busy machine holds up for
// seconds catches up, rather than losing the meeting's audio.
inline constexpr std::size_t LISTEN_CAPTURE_CAPACITY = 4096;
inline constexpr std::size_t DICTATION_CAPTURE_CAPACITY = 512;
inline constexpr std::size_t MIC_PROBE_CAPTURE_CAPACITY = 8;
inline constexpr std::size_t LISTEN_RECOGNITION_CAPACITY = 512;
inline constexpr std::size_t DICTATION_RECOGNITION_CAPACITY = 2048;

using CaptureSender = runtime::Sender<AudioChunk>;

// Conversion state of one capture stream: linear interpolation with the last input sample of the
// previous block carried over, so block edges neither skip nor repeat a sample.
struct Resampler {
    std::uint64_t channels = 1;
    double step = 1.0;      // input frames per output sample
    double position = 1.0;  // read position in input frames of the next block
    float last = 0.0f;      // the previous block's last mono sample

    static Resampler for_device(std::uint32_t sample_rate, std::uint16_t channels);
};

// One block of interleaved float input → its 16 kHz mono output; updates the resampler.
std::vector<float> resample_to_16k(Resampler& resampler, std::span<const float> input);

// Hands a device's chunk to its capture channel without waiting, stamped with the time it came. A
// full channel drops it (a device thread never waits) and the next chunk that gets through says
// how much was dropped before it; `dropped` is the count so far, kept by the caller.
void offer_chunk(CaptureSender& sender, AudioChunk chunk, std::uint64_t& dropped);

// A 16-bit sample as float: s / 32,768.
inline float i16_to_f32(std::int16_t sample) { return static_cast<float>(sample) / 32768.0f; }
void i16_to_f32(std::span<const std::int16_t> input, std::vector<float>& out);

// The sending end of a listening capture channel and the system audio's resampler, shared by
// whatever threads the platform calls it from.
class SystemAudioHandler {
public:
    // 48 kHz mono in: exactly three input samples per output sample.
    static constexpr std::uint32_t SAMPLE_RATE = 48'000;
    static constexpr std::uint16_t CHANNELS = 1;

    explicit SystemAudioHandler(CaptureSender sender) : sender_(std::move(sender)) { resampler_.step = 3.0; }

    // Downmixed buffer → resampled under the lock → one System chunk, dropped when the channel
    // is full or closed.
    void handle(std::span<const float> mono);

private:
    std::mutex mutex_;
    Resampler resampler_;
    CaptureSender sender_;
    std::uint64_t dropped_ = 0;
};

// Folds per-channel buffers into one: the first non-empty buffer is the sum (its length is
// kept), later ones are added over the shorter length, and with two or more buffers every sample
// is divided by their number (empty ones counted).
std::vector<float> fold_channel_buffers(std::span<const std::span<const float>> buffers);

// The output callback of the system-audio stream: folds and hands the sum to the handler; nothing
// is sent for an empty sum.
void system_audio_callback(SystemAudioHandler& handler, std::span<const std::span<const float>> buffers);

}  // namespace tolvarin::audio
