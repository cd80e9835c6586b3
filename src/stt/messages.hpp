#pragma once
// The realtime service's wire protocol: outgoing audio messages, incoming JSON messages turned
// into recognition events, and the latency timings of an utterance.

#include "core/json.hpp"
#include "core/timing.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "stt/config.hpp"
#include "stt/events.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvarin::stt {

inline constexpr std::string_view kLogTarget = "tolvarin_lib::stt::elevenlabs";

// A committed text waiting for the word timings the service sends right after it.
struct PendingCommit {
    std::string text;
    HeardSpan heard;  // from the stream's onsets, for when no timings come
    runtime::TimePoint at{};
};

// Per connection: the pending partial text and the instants its timings start from.
struct SttPartialState {
    std::string partial;  // as sent; cleared by a committed transcript
    std::optional<runtime::TimePoint> speech_start;
    std::optional<runtime::TimePoint> last_voice;
    std::string detail;  // "listen" or "dictation"
    // Where "now" is read (the connection's own); timings go to `timings` (none: dropped).
    runtime::TimerService* timers = nullptr;
    std::shared_ptr<TimingRecorder> timings;
    // The stream's utterance onsets (none: utterances are not placed) and the current one's span.
    VoiceOnsets* voice = nullptr;
    HeardSpan heard;
    runtime::TimePoint opened{};  // when the connection opened
    std::optional<PendingCommit> pending_commit;
    // Loud audio went out since the last committed text (streams that do not place utterances).
    bool voiced_since_commit = false;
};

// The span of the utterance the next text belongs to: its onset is taken at its first text.
HeardSpan heard_span(SttPartialState& state);
// The words of a timestamped transcript placed on the stream's clock (none without onsets), in order.
std::vector<TimedWord> timed_words(const json::Value& message, const VoiceOnsets* voice);
// Speech went out since the last committed text: its answer is still owed.
bool voiced_since_commit(const SttPartialState& state);
// Whether a committed text waits for its word timings (the connection asks for them; a stream
// that places its utterances uses them), and for how long at most.
inline constexpr std::chrono::milliseconds kTimingsWait{1000};
bool timings_expected(const SttPartialState& state);

// Where a stream's events go: sent with waiting; a consumer that is gone, or a stop while
// waiting for room, drops the event.
struct EventSink {
    runtime::Sender<SttEvent>& events;
    AudioSource source;
    runtime::CancelToken stop;

    boost::asio::awaitable<void> send(SttEvent event);
};

// {"audio_base_64":…,"commit":…,"message_type":"input_audio_chunk","sample_rate":16000}: the
// samples as 16-bit little-endian PCM (clamped to [-1, 1], scaled by 32767, truncated; NaN is 0).
std::string build_audio_chunk_message(const float* samples, std::size_t count, bool commit);
inline std::string build_audio_chunk_message(const std::vector<float>& samples, bool commit) {
    return build_audio_chunk_message(samples.data(), samples.size(), commit);
}

// Handles one text message: the events it yields are sent (awaited) before it returns. The
// outcome when the message ends the connection, else how the connection progressed.
using MessageResult = std::variant<Progress, ConnectionOutcome>;
boost::asio::awaitable<MessageResult> parse_stt_message(std::string_view text, SttPartialState& state,
                                                        EventSink& sink);

// The doubtful words of a timestamped transcript, in order.
std::vector<std::string> parse_words(const json::Value& message);
// A committed text still waiting for its timings goes out as it is.
boost::asio::awaitable<void> flush_pending_commit(SttPartialState& state, EventSink& sink);
std::optional<std::string> doubtful_word(const json::Value& word);
// The user text of a service error of this type.
std::string stt_error_text(std::string_view message_type, const json::Value& message);

// A loud block arrived.
void note_voice(SttPartialState& state, runtime::TimePoint now);
// Records the time since `instant` under `name` when there is one and it is at most 15 s.
void mark_timing(SttPartialState& state, std::string_view name, const std::optional<runtime::TimePoint>& instant);

}  // namespace tolvarin::stt
