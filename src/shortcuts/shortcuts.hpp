#pragma once
// The eleven global shortcuts: which setting binds each action, registering them all with the
// desktop's global-shortcut facility, and what each press and release does.
//
//   auto checks = TRY(shortcuts::register_shortcuts(app));  // eleven rows, in action order

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/global_shortcuts.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarin::shell {
class App;
}
namespace tolvarin::settings {
struct ShortcutSettings;
class SettingsStore;
}

namespace tolvarin::shortcuts {

inline constexpr const char* kLogTarget = "tolvarin_lib::shortcuts";
// Sent only to the overlay window; payload the action name, or push_to_talk_down / _up.
inline constexpr const char* kShortcutEvent = "shortcut";

// In registration order.
enum class ShortcutAction {
    ToggleOverlay,
    ToggleDashboard,
    FocusInput,
    Screenshot,
    ToggleListen,
    PushToTalk,
    AnswerNow,
    MoveUp,
    MoveDown,
    MoveLeft,
    MoveRight,
};
inline constexpr std::array<ShortcutAction, 11> kActions = {
    ShortcutAction::ToggleOverlay, ShortcutAction::ToggleDashboard, ShortcutAction::FocusInput,
    ShortcutAction::Screenshot,    ShortcutAction::ToggleListen,    ShortcutAction::PushToTalk,
    ShortcutAction::AnswerNow,     ShortcutAction::MoveUp,          ShortcutAction::MoveDown,
    ShortcutAction::MoveLeft,      ShortcutAction::MoveRight,
};

// "toggle_overlay": the name in IPC answers and events.
std::string_view action_name(ShortcutAction action);
// "ToggleOverlay": the name in log lines.
std::string_view log_name(ShortcutAction action);

// One row of the answer of a registration pass.
struct ShortcutCheck {
    ShortcutAction action = ShortcutAction::ToggleOverlay;
    std::string binding;
    bool registered = false;
    std::optional<std::string> error;  // null when registered

    // {"action", "binding", "registered", "error"} in this order.
    json::Value to_json() const;
};

// The eleven (action, binding) pairs: the seven direct bindings as stored, then the move modifier
// trimmed of surrounding white space followed by "+Up", "+Down", "+Left", "+Right".
std::vector<std::pair<ShortcutAction, std::string>> binding_pairs(const settings::ShortcutSettings& shortcuts);

class DictationHooks;

// What the shortcuts use besides the windows, handed over where the application is put together.
struct ShortcutEnv {
    std::shared_ptr<settings::SettingsStore> settings;
    std::shared_ptr<platform::GlobalShortcuts> facility;
    // Null: push-to-talk goes to the overlay's page.
    std::shared_ptr<DictationHooks> dictation;
    // Whether the push-to-talk press now held started a dictation (its release ends that one).
    // Kept by the application, so that a registration during a hold still ends that session.
    std::atomic<bool>* push_to_talk_dictating = nullptr;
};

// Removes every shortcut registered before, then registers the eleven bindings from a copy of the
// settings. Answers one row per action even when every binding failed; an error only when the old
// set could not be removed ("unregister: ...") or there is no facility or settings to work with.
// The facility is called on the main thread (posted there and awaited from other threads). The
// shortcuts act on `app`'s windows.
Result<std::vector<ShortcutCheck>> register_shortcuts(shell::App& app, const ShortcutEnv& env);

// The callback of every registered shortcut; runs on the facility's thread. Never fails: what
// goes wrong is logged ("shortcut {} failed: {}").
void shortcut_handler(ShortcutAction action, shell::App& app, const ShortcutEnv& env, platform::ShortcutState state);

// Sends `shortcut` with the text to the overlay window only.
Status emit_shortcut(shell::App& app, std::string_view payload);

// What dictation offers the shortcuts and the settings: its push-to-talk session and its mouse
// trigger. Managed by the application once dictation exists; without it push-to-talk goes to the
// overlay's page and there is no mouse trigger to re-arm.
class DictationHooks {
public:
    virtual ~DictationHooks() = default;
    // The push-to-talk keys went down: a dictation session starts.
    virtual Status start(shell::App& app) = 0;
    // They came up: the session finishes (or is cancelled when the hold was short).
    virtual Status release(shell::App& app) = 0;
    // Arms or disarms the middle-mouse trigger from the current settings.
    virtual Status set_mouse_hook(shell::App& app) = 0;
};

// Releases every grab and stops delivering keys (before the application goes away). Null: none.
void shutdown(platform::GlobalShortcuts* facility);

}  // namespace tolvarin::shortcuts
