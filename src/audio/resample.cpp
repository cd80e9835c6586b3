// Device audio turned into the program's format (16 kHz mono float), and the channels that carry it
// on.

#include "audio/resample.hpp"

#include <algorithm>
#include <cmath>

namespace tolvarin::audio {

// Brings device audio to 16 kHz mono by linear interpolation and sends it on as time-stamped
// chunks. System audio enters through system_audio_callback, which folds the channel buffers and
// calls handle; that resamples under a lock and offers the chunk without waiting. The Resampler
// carries state between blocks, so one stream's blocks must pass through the same one in order.
Resampler Resampler::for_device(std::uint32_t sample_rate, std::uint16_t channels) {
    Resampler resampler;
    resampler.channels = std::max<std::uint64_t>(channels, 1);
    // 48,000 Hz gives 3.0 and 44,100 Hz gives 2.75625.
    resampler.step = static_cast<double>(sample_rate) / static_cast<double>(SAMPLE_RATE);
    return resampler;
}

namespace {

// Frame i of an interleaved block as one mono sample: the channels' sum, from -0.0, over their
// number. Read where it is needed, so no downmixed copy of the block is made.
inline float mono_at(std::span<const float> input, std::size_t channels, std::size_t i) {
    if (channels == 1) return input[i];
    // Adding to -0.0 leaves a value as it is; +0.0 would turn a sum of negative zeros positive.
    float sum = -0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += input[i * channels + c];
    return sum / static_cast<float>(channels);
}

}  // namespace

// Position f lies between frames k - 1 and k, where k is its whole part and frame -1 is the
// previous block's last sample. At step 3, 480 frames are read at 1, 4 and so on to 478, giving
// 160 samples; 481 - 480 leaves position 1 for the next block.
std::vector<float> resample_to_16k(Resampler& r, std::span<const float> input) {
    const std::size_t channels = static_cast<std::size_t>(std::max<std::uint64_t>(r.channels, 1));
    if (input.size() < channels) return {};
    // A trailing partial frame is dropped: 7 stereo samples make 3 frames.
    const std::size_t frames = input.size() / channels;

    if (std::abs(r.step - 1.0) < 1e-9) {
        std::vector<float> mono(frames);
        if (channels == 1) {
            std::copy_n(input.begin(), frames, mono.begin());
        } else {
            for (std::size_t i = 0; i < frames; ++i) mono[i] = mono_at(input, channels, i);
        }
        r.last = mono[frames - 1];
        return mono;
    }

    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(std::floor(static_cast<double>(frames) / r.step)) + 2);
    double f = r.position;
    const double end = static_cast<double>(frames);
    while (f < end) {
        const auto k = static_cast<std::size_t>(std::floor(f));
        float previous, current;
        if (k == 0) {
            previous = r.last;
            current = mono_at(input, channels, 0);
        } else {
            previous = mono_at(input, channels, k - 1);
            current = mono_at(input, channels, std::min(k, frames - 1));
        }
        const auto fraction = static_cast<float>(f - std::floor(f));
        // A multiply then an add, each rounded to float (this file is built without fused multiply-add).
        out.push_back(previous + (current - previous) * fraction);
        f += r.step;
    }
    // This can lie past the end of a short next block, which then yields nothing and just lowers
    // the position.
    r.position = f - end;
    r.last = mono_at(input, channels, frames - 1);
    return out;
}

void i16_to_f32(std::span<const std::int16_t> input, std::vector<float>& out) {
    out.resize(input.size());
    std::transform(input.begin(), input.end(), out.begin(), [](std::int16_t s) { return i16_to_f32(s); });
}

void offer_chunk(CaptureSender& sender, AudioChunk chunk, std::uint64_t& dropped) {
    chunk.captured = std::chrono::steady_clock::now();
    chunk.lost_before = dropped;
    // Counted before the offer, so the number does not depend on what the offer leaves in the
    // chunk.
    const std::size_t n = chunk.samples.size();
    switch (sender.offer(chunk)) {
    case runtime::TrySend::Sent: dropped = 0; break;
    case runtime::TrySend::Full: dropped += n; break;
    case runtime::TrySend::Closed: break;
    }
}

void SystemAudioHandler::handle(std::span<const float> mono) {
    // The lock also covers the offer, so chunks enter the channel in the order they were
    // resampled.
    std::lock_guard lock(mutex_);
    offer_chunk(sender_, AudioChunk{AudioSource::System, resample_to_16k(resampler_, mono)}, dropped_);
}

std::vector<float> fold_channel_buffers(std::span<const std::span<const float>> buffers) {
    std::vector<float> sum;
    bool started = false;
    for (const auto& buffer : buffers) {
        if (buffer.empty()) continue;
        if (!started) {
            sum.assign(buffer.begin(), buffer.end());
            started = true;
            continue;
        }
        const std::size_t n = std::min(sum.size(), buffer.size());
        for (std::size_t i = 0; i < n; ++i) sum[i] += buffer[i];
    }
    // {1, 1, 1} and {0.5, 0.5} sum to {1.5, 1.5, 1} and come out as {0.75, 0.75, 0.5}.
    if (buffers.size() >= 2) {
        const auto count = static_cast<float>(buffers.size());
        for (float& sample : sum) sample /= count;
    }
    return sum;
}

void system_audio_callback(SystemAudioHandler& handler, std::span<const std::span<const float>> buffers) {
    // One buffer folds to itself: hand it over as it is.
    if (buffers.size() == 1) {
        if (!buffers[0].empty()) handler.handle(buffers[0]);
        return;
    }
    std::vector<float> sum = fold_channel_buffers(buffers);
    if (sum.empty()) return;
    handler.handle(sum);
}

}  // namespace tolvarin::audio
