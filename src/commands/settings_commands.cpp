#include "commands/settings_commands.hpp"

#include "core/log.hpp"
#include "listen/manager.hpp"
#include "platform/autostart.hpp"
#include "settings/settings_store.hpp"
#include "shell/main_thread.hpp"
#include "shortcuts/shortcuts.hpp"
#include "windows/windows.hpp"

namespace tolvarin::commands {
namespace {

constexpr const char* kTarget = "tolvarin_lib::commands";

// The settings as the page reads them: the settings file's document.
json::Value settings_json(const settings::Settings& s) { return s.to_value(); }

}  // namespace

Reply settings_get(Call& call) {
    auto store = TRY(call.state<settings::SettingsStore>("store"));
    return settings_json(store->get());
}

Reply settings_defaults(Call&) { return settings_json(settings::Settings::defaults()); }

Reply settings_patch(Call& call) {
    auto patch = TRY(call.args.required<json::Value>("patch"));
    auto store = TRY(call.state<settings::SettingsStore>("store"));

    const settings::Settings old = store->get();
    // Saved before any effect below: a failing effect leaves the new settings in force.
    const settings::Settings now = TRY(store->patch(std::move(patch)));

    if (now.behavior.hide_app_icon != old.behavior.hide_app_icon) {
        Status applied = windows::apply_app_icon_policy(call.app(), now.behavior.hide_app_icon);
        if (!applied.ok()) log::warn(kTarget, "hideAppIcon: {}", applied.error().display());
    }

    if (now.behavior.always_on_top != old.behavior.always_on_top) {
        auto& app = call.app();
        const bool on = now.behavior.always_on_top;
        if (auto overlay = app.window(windows::kOverlayLabel)) overlay->set_always_on_top(on);
        auto posted = shell::run_on_main([&app, on] { windows::overlay_panel_op_on_main_thread(app, on); });
        if (!posted.ok()) log::warn(windows::kPanelLogTarget, "window change not scheduled: {}", posted.error().display());
    }

    // The dictation trigger follows any change of its section (nothing to re-arm before dictation exists).
    if (!json::values_equal(old.dictation.to_value(), now.dictation.to_value())) {
        if (auto hooks = call.app().state().try_get<shortcuts::DictationHooks>()) {
            if (auto armed = hooks->set_mouse_hook(call.app()); !armed.ok()) {
                log::info(kTarget, "dictation trigger not ready: {}", armed.error().display());
            }
        }
    }

    if (now.behavior.launch_at_login != old.behavior.launch_at_login) {
        auto autostart = call.app().state().try_get<platform::Autostart>();
        Status toggled = !autostart ? Status(AppError::message("launch at login is not available"))
                         : now.behavior.launch_at_login ? autostart->enable()
                                                        : autostart->disable();
        if (!toggled.ok()) log::warn(kTarget, "autostart toggle failed: {}", toggled.error().display());
    }

    // A running listening session hears the new speech language at once.
    if (now.stt.language_code != old.stt.language_code) {
        if (auto listening = call.app().state().try_get<listen::ListenManager>()) {
            listening->set_language(now.stt.language_code);
        }
    }

    // Every shortcut is registered again when the section changed; the rows are for shortcuts_apply.
    if (!json::values_equal(old.shortcuts.to_value(), now.shortcuts.to_value())) {
        if (auto registered = shortcuts::register_shortcuts(call.app()); !registered.ok()) {
            return std::move(registered).error();
        }
    }

    return settings_json(now);
}

}  // namespace tolvarin::commands
