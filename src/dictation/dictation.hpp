#pragma once
// Dictation: hold a trigger (the push-to-talk keys or the middle mouse button), speak, and on
// release the recognised text is tidied in the chosen style, pasted where the cursor is (or left
// on the clipboard), kept in the history and counted in the usage records. Every step goes to the
// pages as `dictation:state`.
//
//   dictation::start(*manager);                 // blocks until the microphone opened
//   auto outcome = dictation::release(*manager);  // Finish hands over to the finishing task
//
// DictationManager holds two locks, `pressed` and `session`, never together, each only for a
// read-and-replace.

#include "audio/capture_thread.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "settings/settings.hpp"
#include "shell/feature_parts.hpp"
#include "shortcuts/shortcuts.hpp"
#include "stt/config.hpp"
#include "stt/events.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::shell {
class App;
}

namespace tolvarin::dictation {

inline constexpr const char* kLogTarget = "tolvarin_lib::dictation";
inline constexpr const char* kStateEvent = "dictation:state";

// A press held this long is a dictation; a shorter one is a click or a tap.
inline constexpr std::chrono::milliseconds kMinHold{250};
// The recognition session opens only after this, so taps never reach the speech service.
inline constexpr std::chrono::milliseconds kRecognitionDelay{250};
// "recording" reports carry the loudest level of at least this much audio.
inline constexpr std::chrono::milliseconds kLevelInterval{80};
inline constexpr std::size_t kMicCapacity = 512;
inline constexpr std::size_t kRecognizerCapacity = 2048;
inline constexpr std::size_t kEventCapacity = 256;
// The finishing request's output limit.
inline constexpr std::uint32_t kFormatTokenLimit = 1500;
// History rows older than this (relative to the newest) go.
inline constexpr std::int64_t kHistoryKeepMs = 2'592'000'000;

inline constexpr const char* kNothingHeard = "Nothing was heard.";

// ---- records ----

// The payload of `dictation:state`: "phase" first, then the phase's keys.
struct DictationState {
    enum class Phase { Recording, Processing, Done, Cancelled, Error };
    Phase phase = Phase::Processing;
    float level = 0;
    std::uint64_t elapsed_ms = 0;
    std::string text;                   // done: the delivered text; error: the message
    bool pasted = false;                // done
    std::optional<std::string> reason;  // cancelled: null for a short press

    static DictationState recording(float level, std::uint64_t elapsed_ms);
    static DictationState processing();
    static DictationState done(std::string text, bool pasted);
    static DictationState cancelled(std::optional<std::string> reason);
    static DictationState error(std::string message);

    json::Value to_json() const;
};

// What the recognition task yields: the committed texts in order and the last fatal notice.
struct RecognizedText {
    std::vector<std::string> segments;
    std::optional<std::string> fatal_notice;
};

// Level reports of the recording, until the release closes them.
struct LevelGate {
    std::mutex mutex;
    bool closed = false;
};

// One recording dictation.
struct DictationSession {
    audio::CaptureHandle capture;
    std::chrono::steady_clock::time_point recording_since{};
    std::shared_ptr<std::atomic<std::uint64_t>> audio_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The cancelled flag and its wake-ups: set before anyone is woken.
    runtime::CancelToken cancelled;
    runtime::OneshotReceiver<RecognizedText> recognizer;
    // Closed at the release, before "processing" is shown: a level report from audio still
    // queued behind it must not show the pill recording again.
    std::shared_ptr<LevelGate> levels = std::make_shared<LevelGate>();
};

// The style prompt, a line feed and the rules text; none for "asIs".
std::optional<std::string> style_system_text(settings::DictationStyle style);
// Tidies the model's reply: white space, one surrounding code fence (its language word dropped),
// one pair of surrounding double quotes.
std::string clean_model_reply(std::string_view text);

// ---- the parts a dictation is made of; tests replace them ----

// Where the text goes: the paste (true when the keystroke was sent) or only the clipboard (false).
using PasteFn = std::function<Result<bool>(const std::string& text, settings::DictationOutput output)>;

// The application's parts (its events get `dictation:state`) are given when the manager is built.
struct DictationEnv : shell::FeatureParts {
    const Clock* clock = &Clock::system();
    // Opens the microphone on a thread of its own and waits for it (the error's text is the reason).
    std::function<Result<audio::CaptureHandle>(const std::optional<std::string>& device, audio::CaptureSender capture)>
        start_capture;
    std::function<Result<stt::SttSessionConfig>(const settings::Settings& settings, std::optional<std::string> language)>
        credentials;
    std::function<boost::asio::awaitable<std::optional<std::string>>(
        stt::SttSessionConfig config, runtime::Receiver<std::vector<float>> audio,
        runtime::Sender<stt::SttEvent> events, runtime::CancelToken stop, runtime::WatchReceiver<bool> paused)>
        recognize;
    // The one-shot formatting request (blocking).
    std::function<Result<std::string>(const settings::Settings& settings, db::Db& db, const std::string& system_text,
                                       const std::string& raw)>
        format;
    // Prepares a warm command-line model for the style's system text; never fails.
    std::function<void(const settings::Settings& settings, const std::string& system_text)> prewarm;
    PasteFn paste;

    // The pill near the pointer: shown at a press, hidden after a final state; none: no pill. The
    // hide asks `still_wanted` where it is carried out, after every placement posted before it: a
    // newer press may have come meanwhile.
    // `at`: where the press was (the pointer's place when not given), in the desktop's pixels.
    std::function<void(std::optional<std::pair<double, double>> at)> show_pill;
    std::function<void(std::function<bool()> still_wanted)> hide_pill;
    // Makes the pill's page ahead of the first press, so that a state sent at once (a press that
    // cannot start) finds it listening; none: no pill.
    std::function<void()> prepare_pill;
};

// The application's storage, runtime, timings and events from its slots; the devices and the
// pill left empty.
DictationEnv app_dictation_env(const shell::Services& services);
// That, with the real microphone, credentials (with the slots' speech endpoint), recognition,
// model and paste (through the slots' clipboard, keyboard and permissions).
DictationEnv system_dictation_env(const shell::Services& services);
// The pill's window functions of an application.
void use_window_pill(DictationEnv& env, shell::App& app);

// The managed dictation state, idle at start.
class DictationManager : public std::enable_shared_from_this<DictationManager> {
public:
    explicit DictationManager(DictationEnv env);

    const DictationEnv& env() const { return *env_; }
    std::shared_ptr<const DictationEnv> env_ptr() const { return env_; }

    // Stores the press time unless a press is pending; false when one was.
    bool mark_pressed(std::chrono::steady_clock::time_point at);
    std::optional<std::chrono::steady_clock::time_point> take_pressed();
    // Stores the session and gives back the one it replaced.
    std::unique_ptr<DictationSession> store_session(std::unique_ptr<DictationSession> session);
    std::unique_ptr<DictationSession> take_session();
    bool has_session() const;

private:
    std::shared_ptr<const DictationEnv> env_;
    mutable std::mutex pressed_m_;
    std::optional<std::chrono::steady_clock::time_point> pressed_;
    mutable std::mutex session_m_;
    std::unique_ptr<DictationSession> session_;
};

enum class ReleaseOutcome { Finish, TooShort, NotPressed };

// The trigger went down (at that place on the screen, when known; at `pressed_at` on the env's
// clock when the trigger measured it, else now). Blocks until the microphone opened; failures are
// "error" states, shown on the pill where the press was.
void start(DictationManager& manager, std::optional<std::pair<double, double>> at = std::nullopt,
           std::optional<std::chrono::steady_clock::time_point> pressed_at = std::nullopt);
// The trigger came up (at `released_at`, else now): the hold is measured between the two moments
// the trigger saw, not when the release is handled, which may be long after a slow microphone.
ReleaseOutcome release(DictationManager& manager,
                       std::optional<std::chrono::steady_clock::time_point> released_at = std::nullopt);

// ---- events and the pill ----

// Sends `dictation:state` to every window; a final state schedules the pill's hide.
void emit_state(DictationManager& manager, const DictationState& state);
// How long after a final state the pill hides; none for "recording" and "processing".
std::optional<std::chrono::milliseconds> hide_delay(const DictationState& state);
// Places the pill near the pointer and shows it without taking the focus; failures are logged.
void show_indicator(shell::App& app, std::optional<std::pair<double, double>> at = std::nullopt);
// Makes the pill's window unless it exists; a failure is only logged.
void ensure_indicator(shell::App& app);

// ---- the shortcut and settings seam ----

class MouseTrigger;

// What the shortcuts and the settings call: the manager's press and release, the trigger's arming.
std::shared_ptr<shortcuts::DictationHooks> dictation_triggers(std::shared_ptr<DictationManager> manager,
                                                               std::shared_ptr<MouseTrigger> trigger);

}  // namespace tolvarin::dictation
