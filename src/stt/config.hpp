#pragma once
// Everything one recognition stream needs to connect (SttSessionConfig), and the audio it keeps
// while no connection is open (AudioBacklog).

#include "audio/source.hpp"
#include "core/timing.hpp"
#include "runtime/cancel.hpp"
#include "runtime/watch.hpp"
#include "stt/onsets.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvarin::cloud {
class CloudSttSession;
}
namespace tolvarin::runtime {
class Runtime;
}

namespace tolvarin::stt {

using audio::AudioSource;

// The Tolvarin Cloud state of a stream (token, heartbeat, session id): cloud/stt_session.hpp.
using cloud::CloudSttSession;

struct SttSessionConfig {
    // The user's ElevenLabs key (own key only); sent only in the xi-api-key header.
    std::string api_key;
    // The realtime WebSocket address (own key).
    std::string endpoint;
    std::vector<std::string> keyterms;  // prepared, at most 50
    std::optional<std::string> language;
    // Listening ends a connection after this long without a loud block.
    std::optional<std::chrono::milliseconds> idle_limit;
    // When the audio ends, speech sent since the last committed text is waited for (up to the
    // drain's bound) even without a partial: a listening session stopped right after a sentence.
    bool await_last_answer = false;
    // Milliseconds of audio handed to the service; the owner keeps a copy.
    std::shared_ptr<std::atomic<std::uint64_t>> audio_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::string timing_detail = "listen";  // or "dictation"
    // The current language (listening); a change ends the connection and reaches the next one.
    std::optional<runtime::WatchReceiver<std::optional<std::string>>> language_watch;
    // Present exactly for Tolvarin Cloud.
    std::shared_ptr<CloudSttSession> cloud_session;
    AudioSource source = AudioSource::Mic;

    // The process's plumbing rather than the service's protocol; both required. The session's
    // waits run on `timers` (the runtime's own, or a test's on a fake clock); the cloud calls run
    // on the blocking pool of `runtime`.
    runtime::TimerService* timers = nullptr;
    runtime::Runtime* runtime = nullptr;
    std::shared_ptr<TimingRecorder> timings;      // none: latency timings are dropped
    std::optional<std::filesystem::path> ca_file;  // trust exactly this PEM (loopback services)
    // TCP, TLS and the upgrade together.
    std::chrono::milliseconds connect_timeout{10'000};
    // One message handed to the connection.
    std::chrono::milliseconds send_timeout{10'000};
};

inline constexpr std::size_t kBacklogSamples = 960'000;  // 60 s at 16 kHz

struct AudioBacklog {
    std::vector<float> samples;
    std::uint64_t skipped = 0;  // samples that fell out since last reported
};

// Appends; beyond 60 s the oldest samples are moved out and counted in `skipped`.
void backlog_append(AudioBacklog& backlog, const std::vector<float>& samples);

// sqrt(mean of x²) of one block; a block at or above kVoiceRms holds voice.
float block_rms(const std::vector<float>& samples);
inline constexpr float kVoiceRms = 0.01f;
// A block whose level cannot be measured (NaN samples) is quiet.
inline bool is_loud(const std::vector<float>& block) { return block_rms(block) >= kVoiceRms; }

// Milliseconds of `samples` samples at 16 kHz, rounded down.
inline std::uint64_t samples_to_ms(std::uint64_t samples) { return samples * 1000 / audio::SAMPLE_RATE; }

}  // namespace tolvarin::stt
