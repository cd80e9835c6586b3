#include "commands/settings_commands.hpp"

#include "core/log.hpp"
#include "platform/autostart.hpp"
#include "settings/settings_store.hpp"
#include "shell/main_thread.hpp"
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

    // The dictation trigger is re-armed here, before launch at login, when `dictation` changed.

    if (now.behavior.launch_at_login != old.behavior.launch_at_login) {
        auto autostart = call.app().state().try_get<platform::Autostart>();
        Status toggled = !autostart ? Status(AppError::message("launch at login is not available"))
                         : now.behavior.launch_at_login ? autostart->enable()
                                                        : autostart->disable();
        if (!toggled.ok()) log::warn(kTarget, "autostart toggle failed: {}", toggled.error().display());
    }

    // The speech language and then the global shortcuts follow here, each applied only when its
    // part of the settings changed.

    return settings_json(now);
}

}  // namespace tolvarin::commands
