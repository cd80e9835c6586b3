#pragma once
// The capture side of a session: levels, the meeting's system audio kept as mu-law, the echo of
// the system audio removed from the microphone, both sides mixed when merged, and the audio
// handed on to recognition.
//
//   CaptureProcessor capture(inputs);
//   capture.handle_chunk(std::move(chunk));   // every AudioChunk of the capture channel
//   capture.flush();                          // at the end

#include "audio/source.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/timing.hpp"
#include "listen/echo_levels.hpp"
#include "listen/events.hpp"
#include "listen/transcript.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tolvarin::listen {

inline constexpr std::size_t kFrame = 160;             // 10 ms at 16 kHz
inline constexpr std::size_t kMicBatch = 1760;         // frames run once this much waits
inline constexpr std::uint64_t kCaptureLag = 4800;     // 300 ms: silent capture frames past it
inline constexpr std::size_t kMergedRingMax = 9600;    // 600 ms of system audio waiting to be mixed
inline constexpr std::size_t kMergedRingKeep = 1600;   // 100 ms kept when the rest goes out alone
inline constexpr std::size_t kMeetingAudioCap = 172'800'000;  // 3 hours at 16 kHz
inline constexpr int kStreamDelayMs = 100;
inline constexpr std::chrono::milliseconds kLevelInterval{80};
// Below this a level draws as the meter's floor bar, so it goes out as 0.
inline constexpr float kLevelFloor = 0.0025f;
// How many levels the overlay's meter shows: once that many quiet ones went out, more change nothing.
inline constexpr int kQuietLevelsShown = 72;
// Levels per event: the page is woken and the meter drawn once per batch, not once per level.
inline constexpr std::size_t kLevelsPerEvent = 2;
// Audio goes to a recognition stream in pieces of at least this much (100 ms, its message size):
// the stream's task wakes once per message rather than once per 10 ms capture fragment.
inline constexpr std::size_t kForwardBatch = 1600;
inline constexpr const char* kDuplexLogTarget = "tolvarin_lib::listen::duplex";

using Frame = std::array<float, kFrame>;

// One echo canceller: far-end frames on the render side, near-end frames processed in place.
class EchoCanceller {
public:
    virtual ~EchoCanceller() = default;
    virtual Status render(const Frame& frame) = 0;
    // Reports the stream delay, then processes `frame` in place.
    virtual Status capture(Frame& frame) = 0;
};

// The WebRTC audio processing module's echo canceller, 16 kHz mono on both sides, nothing else on.
Result<std::unique_ptr<EchoCanceller>> webrtc_echo_canceller();

struct DuplexOutput {
    std::vector<float> mic;
    // Per microphone frame, in order: its energy before and after the canceller.
    std::vector<std::pair<float, float>> frame_energies;
    std::vector<float> merged;
    float mic_energy = 0;
    float system_energy = 0;
};

struct DuplexProcessor {
    std::unique_ptr<EchoCanceller> canceller;
    // Whether the microphone goes on as the canceller left it. Off, the canceller still hears
    // both sides (it keeps its model of the room) but the microphone goes on as captured: with
    // no way from the speakers to the microphone there is no echo to take away, and in double talk
    // the canceller would take the user's own words with it.
    bool cancel_echo = true;
    std::deque<float> mic_ring;
    std::vector<float> render_acc;
    std::deque<float> system_ring;
    std::uint64_t render_count = 0;
    std::uint64_t capture_count = 0;
    bool merged = false;
};

void echo_canceller_render(DuplexProcessor& p, const Frame& frame);
Frame echo_canceller_capture(DuplexProcessor& p, const Frame& frame);
void duplex_frame_step(DuplexProcessor& p, DuplexOutput& out);
// A system chunk: the render side, silent capture frames when the microphone lags, the merge ring.
void feed_render(DuplexProcessor& p, const std::vector<float>& samples, DuplexOutput& out);

// G.711 mu-law of one sample in [-1, 1].
std::uint8_t mu_law(float sample);

// The meeting's system audio as mu-law bytes, with the wall-clock time of anchor samples.
class MeetingAudioBuffer {
public:
    struct Anchor {
        std::uint64_t index;
        std::int64_t at_ms;
        bool operator==(const Anchor&) const = default;
    };
    struct Contents {
        std::vector<std::uint8_t> samples;
        std::vector<Anchor> anchors;
    };
    explicit MeetingAudioBuffer(std::size_t cap = kMeetingAudioCap) : cap_(cap) {}
    void append(std::span<const float> samples, std::int64_t now_ms);
    // Everything so far, leaving the buffer empty.
    Contents take();
    std::size_t size() const;
    // Bytes held, the room reserved for more included.
    std::size_t capacity() const;
    std::vector<Anchor> anchors() const;

private:
    const std::size_t cap_;
    mutable std::mutex m_;
    Contents contents_;
};

// Samples of one source handed to the meeting recording (none while nothing records), with the
// wall-clock time (ms) their last sample was captured.
using RecordFn = std::function<void(AudioSource source, const std::vector<float>& samples, std::int64_t wall_ms)>;
// How often the user hears of audio lost to a capture that fell behind, at most.
inline constexpr std::chrono::seconds kLostNoticeEvery{30};

struct CaptureInputs {
    std::map<AudioSource, runtime::Sender<std::vector<float>>> senders;
    std::unique_ptr<DuplexProcessor> duplex;
    bool merged = false;
    std::shared_ptr<MeetingAudioBuffer> meeting_audio;
    std::shared_ptr<LevelHistory> level_history;
    // Both sides' levels on the capture clock, for telling the far end's echo in microphone lines.
    std::shared_ptr<EchoLevels> echo_levels;
    std::optional<runtime::WatchReceiver<bool>> paused;
    RecordFn record;
    EmitFn emit;
    // Whether anyone can see the level meter; levels are not sent while it answers false.
    std::function<bool()> levels_seen;
    const Clock* clock = &Clock::system();
    std::chrono::steady_clock::time_point session_start{};
    std::shared_ptr<TimingRecorder> timings;
};

class CaptureProcessor {
public:
    explicit CaptureProcessor(CaptureInputs inputs);
    void handle_chunk(audio::AudioChunk chunk);
    // Frames the microphone audio still waiting, mixes what is left and delivers it.
    void flush();
    DuplexProcessor* duplex() { return in_.duplex.get(); }

private:
    void deliver(DuplexOutput& out);
    void note_near_levels(const DuplexOutput& out, std::size_t waiting, std::chrono::steady_clock::time_point captured_at);
    void note_far_levels(const std::vector<float>& samples, std::chrono::steady_clock::time_point captured_at);
    void forward(AudioSource source, std::vector<float> samples);
    void forward_batched(AudioSource source, std::vector<float> samples);
    void forward_waiting();
    void record(AudioSource source, const std::vector<float>& samples, std::int64_t wall_ms);
    void note_lost(AudioSource source, std::uint64_t samples);
    void report_lost(std::chrono::steady_clock::time_point now);
    void note_stream_lost(AudioSource source, std::size_t samples);
    // Whether the far end has been heard coming back through the microphone lately.
    bool echo_path_heard(std::chrono::steady_clock::time_point captured_at);
    void send_level(float mic, float system);
    void send_pending_levels();

    CaptureInputs in_;
    bool any_seen_ = false;
    std::map<AudioSource, bool> seen_;
    std::map<AudioSource, float> peaks_;
    std::chrono::steady_clock::time_point last_level_;
    int quiet_levels_sent_ = 0;
    std::vector<std::pair<float, float>> pending_levels_;
    std::map<AudioSource, std::vector<float>> waiting_;  // audio not yet forwarded
    std::int64_t captured_ms_ = 0;  // wall time the chunk being handled was captured
    std::map<AudioSource, std::uint64_t> unreported_lost_;  // samples lost and not yet told
    std::optional<std::chrono::steady_clock::time_point> last_lost_notice_;
    std::map<AudioSource, bool> stream_behind_;  // a recognition stream is losing audio now
    std::optional<std::chrono::steady_clock::time_point> echo_path_at_;  // last heard
    std::optional<std::chrono::steady_clock::time_point> echo_checked_at_;
};

// How often the microphone is checked for the far end's way back into it, over how much audio,
// and how long a way once heard counts as there.
inline constexpr std::chrono::milliseconds kEchoPathCheckEvery{500};
inline constexpr std::chrono::milliseconds kEchoPathWindow{3000};
// The microphone's last levels wait in its frame batch: the check ends this far back.
inline constexpr std::chrono::milliseconds kEchoPathSettled{500};
inline constexpr std::chrono::seconds kEchoPathKept{60};
// The way back is there when the levels match this well at one delay, the microphone is this much
// quieter, and the far end spoke through most of what the microphone heard.
inline constexpr float kEchoPathCorrelation = 0.7f;
inline constexpr float kEchoPathGainDb = -3.0f;
inline constexpr float kEchoPathFarActive = 0.5f;

// The task: chunks until the capture channel closes or `cancel` fires, then the flush.
boost::asio::awaitable<void> capture_task(CaptureInputs inputs, runtime::Receiver<audio::AudioChunk> chunks,
                                          runtime::CancelToken cancel);

}  // namespace tolvarin::listen
