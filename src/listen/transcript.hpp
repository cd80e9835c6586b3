#pragma once
// The live transcript: recognised text cleaned and stored as transcript lines, the microphone's
// echo of the other side dropped, doubtful words attached, merged lines given to the louder side.
//
//   TranscriptProcessor transcript(inputs);
//   transcript.handle(event);   // every SttEvent of the session
//   transcript.tick();          // every 250 ms: held microphone lines that are old enough
//   transcript.finish();        // the event channel closed

#include "audio/source.hpp"
#include "core/clock.hpp"
#include "listen/echo_levels.hpp"
#include "listen/events.hpp"
#include "runtime/channel.hpp"
#include "stt/events.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::db {
class Db;
}
namespace tolvarin::runtime {
class Runtime;
class TimerService;
}

namespace tolvarin::listen {

// Bracketed tags ("[laughs]", "(music)") removed, white space folded to single spaces.
std::string clean_recognised_text(std::string_view text);
// Runs of letters, digits and apostrophes, fully lower-cased, in order, repeats kept.
std::vector<std::string> normalised_words(std::string_view text);
// Whether enough microphone words are among the system words (the word-count rule).
bool is_echo(const std::vector<std::string>& mic_words, const std::vector<std::string>& system_words);

// Words of one side and when they were heard.
struct SpokenText {
    std::vector<std::string> words;
    stt::HeardSpan heard;
    // The service's words with when each was heard, when it timed them.
    std::vector<stt::TimedWord> timed{};
};
// Whether the microphone text is the system text heard again: its words in the system's order
// (a line of up to three words as one unbroken run), and, when both were placed in time, begun
// no earlier than the system speech and no later than the echo path's delay after its end.
bool is_echo_of(const SpokenText& mic, const SpokenText& system);

inline constexpr std::chrono::milliseconds kEchoWindow{6000};
// Speech that began this much before the other side's is the original, not its echo.
inline constexpr std::chrono::milliseconds kEchoLead{150};
// The longest the other side's sound takes to come back through the microphone.
inline constexpr std::chrono::milliseconds kEchoDelay{500};
inline constexpr std::chrono::milliseconds kHoldTime{1500};
inline constexpr std::chrono::milliseconds kTranscriptTick{250};
inline constexpr std::int64_t kLevelHistoryMs = 120'000;

// Energies of both sides over the last two minutes (merged sessions); shared with the capture task.
class LevelHistory {
public:
    struct Entry {
        std::int64_t at_ms;
        float mic;
        float system;
    };
    void append(std::int64_t now_ms, float mic, float system);
    // Mic only when its energy summed over [from, now] is strictly the larger.
    AudioSource dominant(std::int64_t from_ms, std::int64_t now_ms) const;
    std::size_t size() const;

private:
    mutable std::mutex m_;
    std::deque<Entry> entries_;
};

AudioSource dominant_source(const LevelHistory* history, std::int64_t from_ms, std::int64_t now_ms);

// Inserts one line and touches its conversation, in one transaction.
Result<db::TranscriptLine> insert_transcript_line(db::Db& db, const std::string& conversation_id,
                                                  AudioSource source, const std::string& text,
                                                  std::int64_t offset_ms, std::int64_t created_at);
// The largest offset already stored in the conversation (0 when it has none): a continued
// conversation's new lines sort after its old ones.
Result<std::int64_t> last_offset_ms(db::Db& db, std::string_view conversation_id);

struct TranscriptInputs {
    db::Db* db = nullptr;
    std::string conversation_id;
    EmitFn emit;
    const Clock* clock = &Clock::system();
    // Offsets are measured from here...
    std::chrono::steady_clock::time_point session_start{};
    // ...and added to this.
    std::int64_t offset_base_ms = 0;
    std::shared_ptr<LevelHistory> level_history;
    // Both sides' levels as the capture task saw them (two separate streams only).
    std::shared_ptr<EchoLevels> echo_levels;
    bool echo = false;
    bool merged = false;
    // Where transcript_task runs the steps that store lines (the workers must not wait on the
    // database); null: in the task itself.
    runtime::Runtime* blocking = nullptr;
};

// Owned by one task and driven by one step at a time (no locks): handle, tick and finish may run
// on different threads, one after another.
class TranscriptProcessor {
public:
    explicit TranscriptProcessor(TranscriptInputs inputs);

    void handle(const stt::SttEvent& event);
    // Stores held microphone lines at least 1.5 s old, oldest first.
    void tick();
    // Stores every held line at once.
    void finish();

    std::size_t held_lines() const { return pending_mic_.size(); }
    // Stores and emits one line; the stream source keys the doubt bookkeeping.
    void store_transcript_line(AudioSource stream, AudioSource line_source, const std::string& text,
                               std::int64_t offset_ms);

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct RecentLine {
        std::string text;
        AudioSource source;
        std::string id;
    };
    struct PendingDoubt {
        std::string text;
        AudioSource source;
        std::vector<std::string> words;
    };
    struct RecentSystemLine {
        TimePoint at;
        SpokenText spoken;
    };
    struct PendingMicLine {
        std::string text;
        SpokenText spoken;
        TimePoint at;
        std::int64_t offset_ms;
        bool own_voice = false;  // the levels showed the user's own voice: no echo whatever the words
    };

    void on_partial(const std::string& text, AudioSource source, const stt::HeardSpan& heard);
    void on_committed(const std::string& text, AudioSource source, const stt::HeardSpan& heard,
                      const std::vector<stt::TimedWord>& words);
    // The user's reply in a microphone line whose beginning is the far end heard again: the
    // timed words that began once the far end's speech (and its way back) was over.
    struct Reply {
        std::string text;
        std::int64_t offset_ms;
        SpokenText echo;  // the words before it
    };
    std::optional<Reply> reply_after_echo(const SpokenText& mic) const;
    // Whether a microphone line is the far end heard again; its reply alone is kept.
    bool is_echo_line(const std::string& text, const SpokenText& spoken, EchoFit& fit) const;
    void on_words(const std::string& text, const std::vector<std::string>& doubtful, AudioSource source);
    void on_skipped(std::uint64_t ms, AudioSource source);
    void on_notice(const stt::SttEvent::Notice& notice);
    std::int64_t offset_at(TimePoint now) const;
    void prune(TimePoint now);
    // Echo of a recent system line or of the system text still being spoken.
    bool echoes_system(const SpokenText& mic) const;
    // The microphone's level over the line against the far end's; no evidence without levels.
    EchoFit level_fit(const std::string& text, const stt::HeardSpan& heard) const;
    // Whether the system text still being spoken may yet turn the line into an echo.
    bool may_become_echo(const SpokenText& mic) const;
    void release_held_lines();
    void clear_partial(AudioSource source);
    void drop_echo(const std::string& text) const;

    TranscriptInputs in_;
    std::deque<RecentLine> recent_;
    std::deque<PendingDoubt> doubts_;
    std::deque<RecentSystemLine> recent_system_;
    SpokenText system_partial_;
    std::deque<PendingMicLine> pending_mic_;
    std::optional<std::int64_t> merged_partial_start_;
    // Streams that lost their connection and are not back yet.
    std::vector<AudioSource> reconnecting_;
    // Where each stream's last line placed by its speech sits: the next one is never before it.
    std::map<AudioSource, std::int64_t> last_placed_;
    std::int64_t placed_after_previous(AudioSource stream, std::int64_t offset);
};

// The task: events and the 250 ms tick until every recognition stream is gone. The steps that may
// store (committed text, doubtful words, a tick with held lines, the end) run on
// `inputs.blocking` and are awaited there.
boost::asio::awaitable<void> transcript_task(TranscriptInputs inputs, runtime::Receiver<stt::SttEvent> events,
                                             runtime::TimerService& timers);

}  // namespace tolvarin::listen
