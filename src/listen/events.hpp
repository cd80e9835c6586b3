#pragma once
// The listening session's shared vocabulary: its phase, the status snapshot the pages read, and
// the payloads of the `listen:event` event.

#include "audio/source.hpp"
#include "core/json.hpp"
#include "db/records.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvarin::shell {
class EventSink;
}

namespace tolvarin::listen {

using audio::AudioSource;

inline constexpr const char* kLogTarget = "tolvarin_lib::listen";

enum class ListenPhase : std::uint8_t { Idle = 0, Starting = 1, Listening = 2, Paused = 3, Stopping = 4 };
// The lower-case name; an unknown stored value reads "stopping".
const char* to_text(ListenPhase phase);

struct ListenStatus {
    ListenPhase phase = ListenPhase::Idle;
    std::optional<std::string> conversation_id;
    std::optional<std::int64_t> started_at;
    std::uint64_t elapsed_secs = 0;
    std::vector<AudioSource> sources;

    json::Value to_json() const;
    bool operator==(const ListenStatus&) const = default;
};

struct StatusEvent {
    ListenStatus status;
};
struct PartialEvent {
    AudioSource source;
    std::string text;
};
struct LineEvent {
    db::TranscriptLine line;
};
struct DoubtEvent {
    std::string line_id;
    std::vector<std::string> words;
};
struct LevelEvent {
    float mic = 0;
    float system = 0;
    // Levels measured before this one, oldest first: several go out in one event.
    std::vector<std::pair<float, float>> earlier;
};
struct NoticeEvent {
    std::string message;
    bool fatal = false;
};
struct ShortMeetingEvent {
    std::string conversation_id;
    std::uint64_t secs = 0;
};

struct ListenEvent {
    using Value = std::variant<StatusEvent, PartialEvent, LineEvent, DoubtEvent, LevelEvent, NoticeEvent,
                               ShortMeetingEvent>;
    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    ListenEvent(T&& v) : value(std::forward<T>(v)) {}

    // `type` first, then the variant's keys.
    json::Value to_json() const;
};

// Where a session's tasks send their events (the app's windows; a list in tests).
using EmitFn = std::function<void(ListenEvent)>;

// Logs notices, then sends the payload as `listen:event` to every window (none: only the log);
// never fails.
void emit_event(shell::EventSink* events, ListenEvent event);
EmitFn emitter(shell::EventSink* events);

}  // namespace tolvarin::listen
