// The dashboard's dictation page (history, readiness, setting the trigger up) and its print action.

#include "commands/dictation_commands.hpp"

#include "commands/permission_commands.hpp"
#include "core/log.hpp"
#include "db/db.hpp"
#include "dictation/dictation.hpp"
#include "dictation/mouse_hook.hpp"
#include "settings/settings_store.hpp"
#include "windows/windows.hpp"

namespace tolvarin::commands {

namespace {

constexpr const char* kTarget = "tolvarin_lib::commands";
constexpr std::int64_t kHistoryDefault = 100;

// {"accessibility", "mouseHook", "enabled"}: read now, never prompting.
json::Value readiness(Call& call, settings::SettingsStore& store, platform::Permissions& permissions) {
    json::Value out = json::Value::object();
    out["accessibility"] = permissions.accessibility_trusted();
    out["mouseHook"] = dictation::mouse_hook_installed(call.services().mouse_trigger.get());
    out["enabled"] = store.get().dictation.enabled;
    return out;
}

}  // namespace

Reply dashboard_print(Call& call) {
    auto dashboard = call.app().window(windows::kDashboardLabel);
    if (!dashboard) return AppError::message("dashboard is not open");
    if (auto printed = dashboard->print(); !printed.ok()) {
        return AppError::message("print: " + printed.error().display());
    }
    return nullptr;
}

Reply dictation_history(Call& call) {
    auto limit = TRY(call.args.optional<std::int64_t>("limit"));
    auto db = TRY(call.db());
    return to_reply(db->dictations(limit.value_or(kHistoryDefault)));
}

Reply dictation_delete(Call& call) {
    auto id = TRY(call.args.required<std::string>("id"));
    auto db = TRY(call.db());
    return to_reply(db->delete_dictation(id));
}

Reply dictation_clear(Call& call) {
    auto db = TRY(call.db());
    return to_reply(db->clear_dictations());
}

Reply dictation_status(Call& call) {
    auto store = TRY(call.settings());
    auto permissions = TRY(call.permissions());
    return readiness(call, *store, *permissions);
}

Reply dictation_setup(Call& call) {
    auto store = TRY(call.settings());
    auto permissions = TRY(call.permissions());
    if (!permissions->accessibility_trusted()) permissions->request(platform::Permission::Accessibility);
    if (auto armed = dictation::set_mouse_hook(call.services().mouse_trigger.get()); !armed.ok()) {
        log::info(kTarget, "dictation trigger not ready yet: {}", armed.error().display());
    }
    // Dictation switched on: its pill is wanted soon, so its page loads now rather than on the first press.
    if (store->get().dictation.enabled) dictation::ensure_indicator(call.app());
    return readiness(call, *store, *permissions);
}

// X11 has no Accessibility list to open: synthetic input is there or it is not.
Reply dictation_open_privacy(Call&) { return nullptr; }

}  // namespace tolvarin::commands
