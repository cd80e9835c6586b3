// settings_get, settings_patch, settings_defaults.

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
    auto store = TRY(call.settings());
    return settings_json(store->get());
}

Reply settings_defaults(Call&) { return settings_json(settings::Settings::defaults()); }

namespace {

// The changes a saved patch makes to the running program, in their order; main thread.
Reply apply_settings_change(shell::App& app, const settings::Settings& old, const settings::Settings& now) {
    if (now.behavior.hide_app_icon != old.behavior.hide_app_icon) {
        Status applied = windows::apply_app_icon_policy(app, now.behavior.hide_app_icon);
        if (!applied.ok()) log::warn(kTarget, "hideAppIcon: {}", applied.error().display());
    }

    if (now.behavior.always_on_top != old.behavior.always_on_top) {
        const bool on = now.behavior.always_on_top;
        if (auto overlay = app.window(windows::kOverlayLabel)) overlay->set_always_on_top(on);
        auto posted = shell::run_on_main([&app, on] { windows::overlay_panel_op_on_main_thread(app, on); });
        if (!posted.ok()) log::warn(windows::kPanelLogTarget, "window change not scheduled: {}", posted.error().display());
    }

    // The dictation trigger follows any change of its section (nothing to re-arm before dictation exists).
    if (!json::values_equal(old.dictation.to_value(), now.dictation.to_value())) {
        if (auto hooks = app.services().dictation_hooks) {
            if (auto armed = hooks->set_mouse_hook(app); !armed.ok()) {
                log::info(kTarget, "dictation trigger not ready: {}", armed.error().display());
            }
        }
    }

    if (now.behavior.launch_at_login != old.behavior.launch_at_login) {
        auto autostart = app.services().autostart;
        Status toggled = !autostart ? Status(AppError::message("launch at login is not available"))
                         : now.behavior.launch_at_login ? autostart->enable()
                                                        : autostart->disable();
        if (!toggled.ok()) log::warn(kTarget, "autostart toggle failed: {}", toggled.error().display());
    }

    // A running listening session hears the new speech language at once.
    if (now.stt.language_code != old.stt.language_code) {
        if (auto listening = app.services().listening) {
            listening->set_language(now.stt.language_code);
        }
    }

    // Every shortcut is registered again when the section changed; the rows are for shortcuts_apply.
    if (!json::values_equal(old.shortcuts.to_value(), now.shortcuts.to_value())) {
        if (auto registered = shortcuts::register_shortcuts(app); !registered.ok()) {
            return std::move(registered).error();
        }
    }

    return settings_json(now);
}

}  // namespace

Reply settings_patch(Call& call) {
    auto patch = TRY(call.args.required<json::Value>("patch"));
    auto store = TRY(call.settings());

    // The save (a write and two fsyncs) runs on the store's saving thread; the window work that
    // follows it comes back to the main thread. The answer still comes only once the file is saved.
    shell::App* app = &call.app();
    store->patch_then(std::move(patch), [app, responder = call.responder](settings::Settings old,
                                                                          Result<settings::Settings> now) mutable {
        if (!now.ok()) {
            responder.reject(now.error());
            return;
        }
        auto change = std::make_shared<std::pair<settings::Settings, settings::Settings>>(std::move(old),
                                                                                          std::move(now).value());
        auto posted = shell::run_on_main([app, responder, change]() mutable {
            apply_settings_change(*app, change->first, change->second).send(responder);
        });
        if (!posted.ok()) {
            // The main loop has ended: the settings are saved, nothing is left to change on screen.
            log::warn(kTarget, "settings change not applied: {}", posted.error().display());
            responder.resolve(settings_json(change->second));
        }
    });
    return Reply::answered();
}

}  // namespace tolvarin::commands
