// The listening session's shared vocabulary: phases, the status snapshot and the `listen:event`
// payloads.

#include "listen/events.hpp"

#include "core/json_record.hpp"
#include "core/log.hpp"
#include "shell/services.hpp"

#include <cmath>

namespace tolvarin::listen {

const char* to_text(ListenPhase phase) {
    switch (phase) {
        case ListenPhase::Idle: return "idle";
        case ListenPhase::Starting: return "starting";
        case ListenPhase::Listening: return "listening";
        case ListenPhase::Paused: return "paused";
        // There is no default label, so a compiler that warns about unhandled enumerators can
        // point at a newly added phase. Stopping leaves the switch to share the return below with
        // values outside the enum.
        case ListenPhase::Stopping: break;
    }
    return "stopping";
}

// Hands each key and member to `f` in this order. A member added to ListenStatus reaches `f` only
// once it has a line here.
template <class F>
void fields(const ListenStatus& r, F&& f) {
    f("phase", r.phase);
    f("conversationId", r.conversation_id);
    f("startedAt", r.started_at);
    f("elapsedSecs", r.elapsed_secs);
    f("sources", r.sources);
}

namespace {

// JSON has no way to write NaN or an infinity, so such a level becomes null, while -42.5 stays a
// number.
json::Value level_json(float level) {
    if (!std::isfinite(level)) return nullptr;
    return json::Value(level);
}

}  // namespace

json::Value ListenStatus::to_json() const { return json::record_object(*this); }

json::Value ListenEvent::to_json() const {
    json::Value out = json::Value::object();
    std::visit(
        [&out](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            // The branches must be `if constexpr`: the lambda is instantiated once per
            // alternative, and each body names members that the other types lack.
            if constexpr (std::is_same_v<T, StatusEvent>) {
                out["type"] = "status";
                // The status keys go in beside `type`, not under a key of their own.
                json::append_record(out, e.status);
            } else if constexpr (std::is_same_v<T, PartialEvent>) {
                out["type"] = "partial";
                out["source"] = db::to_text(e.source);
                out["text"] = e.text;
            } else if constexpr (std::is_same_v<T, LineEvent>) {
                out["type"] = "line";
                json::Value line = e.line.to_json();
                // The line's own keys are copied up to the top level after `type` is set, so a key
                // called `type` in the line's JSON would replace "line". `line` is a named local
                // because the loop walks its items by reference.
                for (auto& [key, value] : line.items()) out[key] = value;
            } else if constexpr (std::is_same_v<T, DoubtEvent>) {
                out["type"] = "doubt";
                out["lineId"] = e.line_id;
                out["words"] = e.words;
            } else if constexpr (std::is_same_v<T, LevelEvent>) {
                out["type"] = "level";
                out["mic"] = level_json(e.mic);
                out["system"] = level_json(e.system);
                // The key is left out when there is nothing earlier. Otherwise each entry is a
                // [mic, system] pair in stored order: (-50, NaN) followed by (-48, -60) gives
                // [[-50, null], [-48, -60]].
                if (!e.earlier.empty()) {
                    json::Value earlier = json::Value::array();
                    for (const auto& [mic, system] : e.earlier) {
                        json::Value pair = json::Value::array();
                        pair.push_back(level_json(mic));
                        pair.push_back(level_json(system));
                        earlier.push_back(std::move(pair));
                    }
                    out["earlier"] = std::move(earlier);
                }
            } else if constexpr (std::is_same_v<T, NoticeEvent>) {
                out["type"] = "notice";
                out["message"] = e.message;
                out["fatal"] = e.fatal;
            } else {
                // The last branch takes whatever alternative is left, at present
                // ShortMeetingEvent. A new event type needs its own branch above, or it is
                // compiled against these two members.
                out["type"] = "shortMeeting";
                out["conversationId"] = e.conversation_id;
                out["secs"] = e.secs;
            }
        },
        value);
    return out;
}

void emit_event(shell::EventSink* events, ListenEvent event) {
    // Logged before the sink is looked at, so a notice leaves a trace even with no sink or a
    // failed delivery.
    if (const auto* notice = std::get_if<NoticeEvent>(&event.value)) {
        log::warn(kLogTarget, "listen notice (fatal={}): {}", notice->fatal, notice->message);
    }
    try {
        // The payload is built inside the try as well, so an exception from to_json is swallowed
        // like one from the sink.
        if (events) events->emit("listen:event", event.to_json());
    } catch (...) {
        ignore(std::current_exception(), "listen event not delivered; the caller is never told");
    }
}

EmitFn emitter(shell::EventSink* events) {
    // Only the raw pointer is captured: the sink must outlive every copy of the returned function.
    // A null one is fine, since emit_event checks it.
    return [events](ListenEvent event) { emit_event(events, std::move(event)); };
}

}  // namespace tolvarin::listen
