#pragma once
// What a recognition stream tells its consumer (SttEvent), and how one connection to the speech
// service ends (ConnectionOutcome).

#include "audio/source.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvarin::stt {

using audio::AudioSource;

inline constexpr std::string_view kConnectionLostText = "Lost the connection to speech recognition. Reconnecting...";
inline constexpr std::string_view kConnectionBackText = "Speech recognition is back.";

// When an utterance was heard on the stream's own clock: its first loud audio, and the last loud
// audio before the event. Unknown when no loud audio could be tied to it.
struct HeardSpan {
    std::optional<std::chrono::steady_clock::time_point> from;
    std::optional<std::chrono::steady_clock::time_point> until;
    bool operator==(const HeardSpan&) const = default;
};

// One word of a committed text and when it was heard on the stream's own clock (unknown when the
// service did not time it, or its audio is no longer kept).
struct TimedWord {
    std::string text;
    std::optional<std::chrono::steady_clock::time_point> from;
    std::optional<std::chrono::steady_clock::time_point> until;
    bool operator==(const TimedWord&) const = default;
};

struct SttEvent {
    // The service confirmed the session.
    struct Started {
        AudioSource source;
        bool operator==(const Started&) const = default;
    };
    // The running guess for the current utterance, as sent (possibly empty).
    // Two texts are equal when they say the same on the same stream; when they were heard is
    // read from `heard` by whoever places them.
    struct Partial {
        std::string text;
        AudioSource source;
        HeardSpan heard{};
        bool operator==(const Partial& o) const { return text == o.text && source == o.source; }
    };
    // Final text of an utterance: trimmed, never empty. `heard` comes from the service's word
    // timings when it sent them (then `words` holds them, in order), else from the stream's onsets.
    struct Committed {
        std::string text;
        AudioSource source;
        HeardSpan heard{};
        std::vector<TimedWord> words{};
        bool operator==(const Committed& o) const { return text == o.text && source == o.source; }
    };
    // A committed text and the words the service was unsure of (never empty).
    struct Words {
        std::string text;
        std::vector<std::string> doubtful;
        AudioSource source;
        bool operator==(const Words&) const = default;
    };
    struct Notice {
        std::string text;
        AudioSource source;
        bool fatal = false;
        bool operator==(const Notice&) const = default;
    };
    // Audio that fell out of the backlog while disconnected.
    struct Skipped {
        std::uint64_t ms = 0;
        AudioSource source;
        bool operator==(const Skipped&) const = default;
    };

    using Value = std::variant<Started, Partial, Committed, Words, Notice, Skipped>;
    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    SttEvent(T&& v) : value(std::forward<T>(v)) {}

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    AudioSource source() const {
        return std::visit([](const auto& e) { return e.source; }, value);
    }
    bool operator==(const SttEvent&) const = default;
};

// Why a connection was closed in order after a commit.
enum class EndReason { Finished, Paused, LanguageChanged, Idle };

struct ConnectionOutcome {
    enum class Kind {
        Fatal,    // the stream cannot go on: `text`
        Retry,    // try again: `text`; `quiet` keeps the lost-connection notice back
        Stopped,  // the stop signal fired
        Ended,    // closed in order: `reason`
    };
    Kind kind = Kind::Stopped;
    std::string text;
    bool quiet = false;
    EndReason reason = EndReason::Finished;

    static ConnectionOutcome fatal(std::string text) { return {Kind::Fatal, std::move(text), false, EndReason::Finished}; }
    static ConnectionOutcome retry(std::string text, bool quiet = false) {
        return {Kind::Retry, std::move(text), quiet, EndReason::Finished};
    }
    static ConnectionOutcome stopped() { return {Kind::Stopped, {}, false, EndReason::Finished}; }
    static ConnectionOutcome ended(EndReason reason) { return {Kind::Ended, {}, false, reason}; }
    bool operator==(const ConnectionOutcome&) const = default;
};

// What reading a message that lets the connection go on reports.
enum class Progress { Committed, Partial, Other };

}  // namespace tolvarin::stt
