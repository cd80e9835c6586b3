// What each global shortcut does when its keys go down and up. Runs on the facility's thread:
// window work goes through the window layer, which hands it to the main thread.

#include "core/log.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "shortcuts/shortcuts.hpp"
#include "windows/windows.hpp"

#include <atomic>

namespace tolvarin::shortcuts {
namespace {

void log_failure(ShortcutAction action, const Status& status) {
    if (!status.ok()) log::error(kLogTarget, "shortcut {} failed: {}", log_name(action), status.error().display());
}

bool dictation_on_shortcut(const ShortcutEnv& env) {
    if (!env.settings) return false;
    const auto settings = env.settings->get();
    return settings.dictation.enabled && settings.dictation.trigger == settings::DictationTrigger::Shortcut;
}

void push_to_talk(shell::App& app, const ShortcutEnv& env, platform::ShortcutState state) {
    // Whether the press now held started a dictation: its release must end that session even
    // when the settings changed during the hold. Without dictation the page has the keys.
    std::atomic<bool>* dictating = env.dictation ? env.push_to_talk_dictating : nullptr;
    if (state == platform::ShortcutState::Pressed) {
        if (dictating && dictation_on_shortcut(env)) {
            *dictating = true;
            // Dictation reports its own outcome.
            ignore(env.dictation->start(app), "dictation reports its own outcome");
            return;
        }
        log_failure(ShortcutAction::PushToTalk, emit_shortcut(app, "push_to_talk_down"));
        return;
    }
    if (dictating && dictating->exchange(false)) {
        ignore(env.dictation->release(app), "dictation reports its own outcome");
        return;
    }
    log_failure(ShortcutAction::PushToTalk, emit_shortcut(app, "push_to_talk_up"));
}

Status move(shell::App& app, double dx, double dy) { return windows::move_overlay(app, dx, dy); }

}  // namespace

void shortcut_handler(ShortcutAction action, shell::App& app, const ShortcutEnv& env, platform::ShortcutState state) {
    if (action == ShortcutAction::PushToTalk) {
        push_to_talk(app, env, state);
        return;
    }
    if (state != platform::ShortcutState::Pressed) return;

    constexpr double step = windows::kMoveStep;
    switch (action) {
    case ShortcutAction::ToggleOverlay:
        windows::toggle_overlay(app);
        break;
    case ShortcutAction::ToggleDashboard:
        log_failure(action, windows::toggle_dashboard(app));
        break;
    case ShortcutAction::FocusInput: {
        windows::show_overlay(app);
        auto posted = shell::run_on_main([&app] { windows::focus_overlay_on_main_thread(app); });
        if (!posted.ok()) {
            log::warn(windows::kPanelLogTarget, "window change not scheduled: {}", posted.error().display());
        }
        ignore(emit_shortcut(app, action_name(action)), "the overlay has the focus already");
        break;
    }
    case ShortcutAction::Screenshot:
    case ShortcutAction::ToggleListen:
    case ShortcutAction::AnswerNow:
        // The overlay's page performs these.
        windows::show_overlay(app);
        log_failure(action, emit_shortcut(app, action_name(action)));
        break;
    case ShortcutAction::MoveUp:
        log_failure(action, move(app, 0, -step));
        break;
    case ShortcutAction::MoveDown:
        log_failure(action, move(app, 0, step));
        break;
    case ShortcutAction::MoveLeft:
        log_failure(action, move(app, -step, 0));
        break;
    case ShortcutAction::MoveRight:
        log_failure(action, move(app, step, 0));
        break;
    case ShortcutAction::PushToTalk:
        break;
    }
}

}  // namespace tolvarin::shortcuts
