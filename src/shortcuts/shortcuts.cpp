// The global shortcuts: the setting that binds each action, registering them all, and each press
// and release.

#include "shortcuts/shortcuts.hpp"

#include "core/json_record.hpp"
#include "core/log.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "windows/windows.hpp"

#include <future>

namespace tolvarin::shortcuts {
namespace {

// The views point at string literals, so the names handed out by action_name and log_name stay
// valid for the whole run.
struct Names {
    std::string_view ipc;
    std::string_view log;
};

// Indexed by the enum's numeric value, so the rows must keep the order of ShortcutAction:
// PushToTalk has the value 5 and finds the sixth row. Reordering one without the other gives
// actions wrong names in events and logs.
constexpr std::array<Names, 11> kNames = {{
    {"toggle_overlay", "ToggleOverlay"},
    {"toggle_dashboard", "ToggleDashboard"},
    {"focus_input", "FocusInput"},
    {"screenshot", "Screenshot"},
    {"toggle_listen", "ToggleListen"},
    {"push_to_talk", "PushToTalk"},
    {"answer_now", "AnswerNow"},
    {"move_up", "MoveUp"},
    {"move_down", "MoveDown"},
    {"move_left", "MoveLeft"},
    {"move_right", "MoveRight"},
}};

// Strips blanks at both ends only. Text that is all blanks becomes empty, and blanks inside stay.
std::string trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Runs the facility call on the main thread: inline there, else posted and awaited.
Status on_main_thread(std::function<Status()> fn) {
    // Waiting here for a posted task would block the very thread that has to run it.
    if (shell::is_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    // A failed post returns at once, before waiting for a result that nothing would deliver.
    // Callers may capture locals by reference, since they wait here while the task runs.
    TRY(shell::run_on_main([promise, fn = std::move(fn)] { promise->set_value(fn()); }));
    try {
        return future.get();
    } catch (const std::future_error&) {
        return AppError::shell("the main loop stopped before the shortcut was registered");
    }
}

}  // namespace

// The index is not checked: the action must be one of the declared enumerators.
std::string_view action_name(ShortcutAction action) { return kNames[static_cast<std::size_t>(action)].ipc; }
std::string_view log_name(ShortcutAction action) { return kNames[static_cast<std::size_t>(action)].log; }

// The calls follow the key order promised for to_json. The action goes out as its IPC name, not as
// a number.
template <class F>
void fields(const ShortcutCheck& r, F&& f) {
    f("action", std::string(action_name(r.action)));
    f("binding", r.binding);
    f("registered", r.registered);
    f("error", r.error);
}

json::Value ShortcutCheck::to_json() const { return json::record_object(*this); }

// A modifier stored as " Ctrl+Alt " gives "Ctrl+Alt+Up" and so on. An empty one gives "+Up", which
// goes to the accelerator parser like any other binding.
std::vector<std::pair<ShortcutAction, std::string>> binding_pairs(const settings::ShortcutSettings& s) {
    const std::string modifier = trim(s.move_overlay_modifier);
    return {
        {ShortcutAction::ToggleOverlay, s.toggle_overlay},
        {ShortcutAction::ToggleDashboard, s.toggle_dashboard},
        {ShortcutAction::FocusInput, s.focus_input},
        {ShortcutAction::Screenshot, s.screenshot},
        {ShortcutAction::ToggleListen, s.toggle_listen},
        {ShortcutAction::PushToTalk, s.push_to_talk},
        {ShortcutAction::AnswerNow, s.answer_now},
        {ShortcutAction::MoveUp, modifier + "+Up"},
        {ShortcutAction::MoveDown, modifier + "+Down"},
        {ShortcutAction::MoveLeft, modifier + "+Left"},
        {ShortcutAction::MoveRight, modifier + "+Right"},
    };
}

Result<std::vector<ShortcutCheck>> register_shortcuts(shell::App& app) {
    auto store = app.services().settings;
    if (!store) return AppError::message("settings are not loaded");
    const auto settings = store->get();
    auto facility = app.services().global_shortcuts;
    if (!facility) return AppError::message("global shortcuts are not available on this desktop");

    // The old set goes first, so a key moved from one action to another is free when it is
    // registered again. If removal fails, nothing new is registered.
    if (auto removed = on_main_thread([&] { return facility->unregister_all(); }); !removed.ok()) {
        return AppError::message("unregister: " + removed.error().display());
    }

    std::vector<ShortcutCheck> checks;
    for (auto& [action, binding] : binding_pairs(settings.shortcuts)) {
        // Starts unregistered and without an error; each path below sets exactly one of the two.
        ShortcutCheck check{action, binding, false, std::nullopt};
        auto parsed = platform::parse_accelerator(binding);
        if (!parsed.ok()) {
            check.error = "invalid: " + parsed.error().display();
        } else {
            // A plain copy, because a lambda cannot capture a structured binding before C++20.
            const auto act = action;
            auto registered = on_main_thread([&] {
                // The callback outlives this function and refers to app, so app must live until
                // the shortcuts are removed or shut down.
                return facility->register_shortcut(*parsed, [&app, act](platform::ShortcutState state) {
                    shortcut_handler(act, app, state);
                });
            });
            if (registered.ok()) check.registered = true;
            else check.error = registered.error().display();
        }
        // A failed binding costs only its own row: it is logged and the pass goes on.
        if (check.error) {
            log::warn(kLogTarget, "shortcut {} ({}) not registered: {}", log_name(action), check.binding, *check.error);
        }
        checks.push_back(std::move(check));
    }
    return checks;
}

Status emit_shortcut(shell::App& app, std::string_view payload) {
    app.emit_to(windows::kOverlayLabel, kShortcutEvent, json::Value(std::string(payload)));
    return {};
}

// Call this while app still exists, because the registered callbacks refer to it.
void shutdown(shell::App& app) {
    if (auto facility = app.services().global_shortcuts) facility->shutdown();
}

}  // namespace tolvarin::shortcuts
