// The resampler, the system-audio fold and the capture channel's back-pressure.

#include "audio/resample.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <cmath>
#include <numeric>
#include <random>

namespace tolvarin::audio {
namespace {

// Follows captured sound on its way to 16 kHz mono chunks: channel buffers are folded into one,
// frames are averaged and resampled, and the result is sent over a bounded channel. A Resampler
// carries its position and last value from block to block, so the tests cut one signal into blocks
// of different sizes and expect the output of an uncut run. The handler tests leave the receiver
// unread to show which chunks are kept, dropped and counted. Rising test signals make a shifted or
// repeated sample visible.
std::vector<float> ramp(std::size_t n, float from = 0.0f, float by = 0.001f) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = from + by * static_cast<float>(i);
    return out;
}

TEST(Resampler, SmallBlocks) {
    struct Case {
        const char* what;
        Resampler start;
        std::vector<float> input;
        std::vector<float> expected;
        // State expected after the block. A position of 1.0 means the next output falls exactly on
        // the first frame of the next block.
        double position;
        float last;
    } cases[] = {
        {"16 kHz mono passes through without the lag", Resampler::for_device(16'000, 1), {0.1f, -0.2f, 0.3f},
         {0.1f, -0.2f, 0.3f}, 1.0, 0.3f},
        {"5 stereo values are 2 frames; the fifth is ignored", Resampler::for_device(16'000, 2),
         {1.0f, 3.0f, 5.0f, 7.0f, 9.0f}, {2.0f, 6.0f}, 1.0, 6.0f},
        {"a block shorter than the channels yields nothing and keeps the state",
         Resampler{2, 3.0, 0.5, 0.25f}, {0.9f}, {}, 0.5, 0.25f},
        {"zero channels count as one", Resampler::for_device(16'000, 0), {0.5f}, {0.5f}, 1.0, 0.5f},
    };
    for (auto& c : cases) {
        // Works on a copy because resampling changes position and last, while the case keeps its
        // starting state.
        Resampler r = c.start;
        EXPECT_EQ(resample_to_16k(r, c.input), c.expected) << c.what;
        EXPECT_EQ(r.position, c.position) << c.what;
        EXPECT_EQ(r.last, c.last) << c.what;
    }
}

// 480 samples at step 3.0 give 160 outputs and leave the position at 1.0 again, so output 160 is
// stream[480], the first sample of the second block. Any drift at a join would shift the later
// outputs.
TEST(Resampler, FortyEightKilohertzTakesEveryThirdSampleAcrossBlocks) {
    Resampler r = Resampler::for_device(48'000, 1);
    EXPECT_EQ(r.step, 3.0);
    std::vector<float> stream = ramp(480 * 4, -0.9f, 0.0009f);
    std::vector<float> out;
    for (std::size_t block = 0; block < 4; ++block) {
        auto part = resample_to_16k(r, std::span<const float>(stream).subspan(block * 480, 480));
        ASSERT_EQ(part.size(), 160u) << block;
        EXPECT_EQ(r.position, 1.0) << block;
        out.insert(out.end(), part.begin(), part.end());
    }
    for (std::size_t j = 0; j < out.size(); ++j) ASSERT_EQ(out[j], stream[3 * j]) << j;
}

// Each frame averages to (0.5 - 0.25) / 2 = 0.125, which a float holds exactly, so exact
// comparison is fine. The 960 interleaved values are 480 frames and therefore 160 outputs.
TEST(Resampler, StereoIsTheChannelAverage) {
    Resampler r = Resampler::for_device(48'000, 2);
    std::vector<float> block;
    for (int i = 0; i < 480; ++i) {
        block.push_back(0.5f);
        block.push_back(-0.25f);
    }
    auto out = resample_to_16k(r, block);
    ASSERT_EQ(out.size(), 160u);
    for (float v : out) ASSERT_EQ(v, 0.125f);
}

// The step is 44,100 / 16,000 = 2.75625, so outputs fall between frames and a block can end at a
// fractional position. Losing that fraction at a join would change the count of 16,000 or bend the
// sine.
TEST(Resampler, FortyFourPointOneKilohertzIsTheSameInOneBlockOrMany) {
    const std::size_t frames = 44'100;
    std::vector<float> stream(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        float v = std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 44'100.0f);
        stream[2 * i] = v;
        stream[2 * i + 1] = 0.5f * v;
    }
    Resampler whole = Resampler::for_device(44'100, 2);
    auto expected = resample_to_16k(whole, stream);
    EXPECT_EQ(expected.size(), 16'000u);

    // The fixed seed gives the same block sizes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int run = 0; run < 3; ++run) {
        Resampler r = Resampler::for_device(44'100, 2);
        std::vector<float> out;
        std::size_t at = 0;
        while (at < frames) {
            // 10 ms blocks in the first run, random whole frames after.
            std::size_t n = run == 0 ? 441 : 1 + random() % 900;
            // Trims the last block to the frames that are left, which keeps the subspan inside the
            // stream.
            n = std::min(n, frames - at);
            // Offsets and lengths are doubled because at and n count frames, while the stream
            // holds two values for each.
            auto part = resample_to_16k(r, std::span<const float>(stream).subspan(2 * at, 2 * n));
            out.insert(out.end(), part.begin(), part.end());
            at += n;
        }
        ASSERT_EQ(out.size(), expected.size()) << "run " << run << ": a sample was skipped or repeated";
        // A small tolerance is needed here: the fractional position is rounded at different points
        // when the block sizes differ.
        for (std::size_t j = 0; j < out.size(); ++j) ASSERT_NEAR(out[j], expected[j], 1e-5) << "run " << run << " at " << j;
        EXPECT_NEAR(r.position, whole.position, 1e-6);
    }
}

TEST(Resampler, SixteenBitSamples) {
    // The scale is 1/32768 for both signs, so -32768 reaches -1.0 exactly while 32767 stays just
    // below 1.0.
    struct Case {
        std::int16_t in;
        float out;
    } cases[] = {{-32768, -1.0f}, {32767, 32767.0f / 32768.0f}, {0, 0.0f}, {16384, 0.5f}};
    std::vector<std::int16_t> input;
    for (auto c : cases) {
        EXPECT_EQ(i16_to_f32(c.in), c.out) << c.in;
        input.push_back(c.in);
    }
    std::vector<float> out;
    i16_to_f32(input, out);
    ASSERT_EQ(out.size(), input.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], cases[i].out);
}

TEST(SystemAudio, FoldOfChannelBuffers) {
    // The buffers differ in length on purpose: the fold is as long as the longer one, and the last
    // ten values are still halved although only a reaches them.
    std::vector<float> a = ramp(480, 0.0f, 0.002f), b(470, 0.5f);
    std::span<const float> two[] = {a, b};
    auto sum = fold_channel_buffers(two);
    ASSERT_EQ(sum.size(), 480u);
    for (std::size_t i = 0; i < 470; ++i) ASSERT_EQ(sum[i], (a[i] + 0.5f) / 2.0f) << i;
    for (std::size_t i = 470; i < 480; ++i) ASSERT_EQ(sum[i], a[i] / 2.0f) << i;

    // Empty buffers are skipped for the sum but counted for the average; one buffer is kept as it is.
    std::vector<float> empty;
    std::span<const float> with_empty[] = {empty, b, empty};
    auto third = fold_channel_buffers(with_empty);
    ASSERT_EQ(third.size(), 470u);
    EXPECT_FLOAT_EQ(third[0], 0.5f / 3.0f);
    std::span<const float> one[] = {b};
    EXPECT_EQ(fold_channel_buffers(one), b);
    std::span<const float> none[] = {empty, empty};
    EXPECT_TRUE(fold_channel_buffers(none).empty());
}

TEST(SystemAudio, CallbackSendsOneResampledSystemChunk) {
    auto [tx, rx] = runtime::channel<AudioChunk>(LISTEN_CAPTURE_CAPACITY);
    SystemAudioHandler handler(std::move(tx));
    std::vector<float> a = ramp(480), b(470, 0.5f), empty;
    std::span<const float> two[] = {a, b};
    system_audio_callback(handler, two);
    auto chunk = rx.try_recv();
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(chunk->source, AudioSource::System);
    ASSERT_EQ(chunk->samples.size(), 160u);
    EXPECT_EQ(chunk->samples[0], (a[0] + 0.5f) / 2.0f);
    // Output 159 comes from folded sample 3 * 159 = 477, beyond the 470 values of b.
    EXPECT_EQ(chunk->samples[159], a[477] / 2.0f);  // one of the last ten: only the first buffer

    std::span<const float> nothing[] = {empty};
    system_audio_callback(handler, nothing);
    // The error is Empty and not a closed channel, since the handler still holds the sender.
    EXPECT_EQ(rx.try_recv().error(), runtime::WaitError::Empty) << "an empty sum sends nothing";
}

TEST(SystemAudio, AStalledConsumerHoldsAtMostTheCapacityAndNeverBlocksTheCallback) {
    auto [tx, rx] = runtime::channel<AudioChunk>(256);
    SystemAudioHandler handler(std::move(tx));
    std::vector<float> block = ramp(480);
    // The first 256 chunks fill the channel and the other 144 are dropped.
    for (int i = 0; i < 400; ++i) handler.handle(block);  // would hang here if a send waited
    EXPECT_EQ(rx.size(), 256u);
    ASSERT_TRUE(rx.try_recv().ok());
    handler.handle(block);
    EXPECT_EQ(rx.size(), 256u) << "room again after a read";
    // The chunk that got through tells of the 144 dropped before it, 160 samples each.
    std::optional<AudioChunk> last;
    // Drains the channel down to the newest chunk, which also leaves it empty for the next check.
    for (auto got = rx.try_recv(); got.ok(); got = rx.try_recv()) last = std::move(*got);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->lost_before, 144u * 160u);
    EXPECT_TRUE(last->captured.has_value());
    handler.handle(block);
    EXPECT_EQ(rx.try_recv()->lost_before, 0u) << "counted once";

    rx = runtime::Receiver<AudioChunk>();  // closed: chunks are dropped silently
    handler.handle(block);
}

}  // namespace
}  // namespace tolvarin::audio
