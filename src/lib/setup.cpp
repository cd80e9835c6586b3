#include "lib/setup.hpp"

#include "chat/active_streams.hpp"
#include "chat/screen_text.hpp"
#include "core/log.hpp"
#include "db/db.hpp"
#include "lib/history_retention.hpp"
#include "platform/permissions.hpp"
#include "runtime/runtime.hpp"
#include "screen/context_task.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "windows/windows.hpp"

namespace tolvarin::lib {
namespace {

// Microphone and screen both readable: the welcome check has nothing to ask for.
bool capture_granted(shell::App& app, const SetupOptions& options) {
    auto permissions = options.permissions;
    if (!permissions) permissions = app.state().try_get<platform::Permissions>();
    if (!permissions) permissions = platform::linux_permissions();
    auto status = permissions->status();
    return status.microphone == platform::PermissionState::Granted &&
           status.screen_recording == platform::PermissionState::Granted;
}

// Keeps the daily retention schedule alive as long as the application.
struct RetentionTask {
    std::shared_ptr<HistoryRetention> handle;
};

// Keeps the screen-text passes alive as long as the application.
struct ScreenTextTask {
    std::shared_ptr<screen::ContextTask> handle;
};

Result<std::shared_ptr<settings::SettingsStore>> load_settings(const SetupOptions& options) {
    auto store = options.data_dir ? TRY(settings::SettingsStore::load_from(*options.data_dir))
                                  : TRY(settings::SettingsStore::load());
    return std::shared_ptr<settings::SettingsStore>(std::move(store));
}

Result<std::shared_ptr<db::Db>> open_database(const SetupOptions& options) {
    auto database = options.data_dir ? TRY(db::Db::open(*options.data_dir / db::kDbFileName, *options.clock))
                                     : TRY(db::Db::open(*options.clock));
    TRY(database->seed_builtin_prompts());
    return std::shared_ptr<db::Db>(std::move(database));
}

void start_background_work(shell::App& app, const SetupOptions& options) {
    auto& rt = options.runtime ? *options.runtime : runtime::Runtime::global();
    auto settings = app.state().try_get<settings::SettingsStore>();
    auto database = app.state().try_get<db::Db>();
    // In this order, as their modules arrive: sharing sync, telemetry, the pending crash report
    // (only when server.crashReports is on now), then history retention, recovery of recordings,
    // call detection, screen-text capture and the update check.
    HistoryRetention::Options retention;
    // The recordings clean-up of deleted meetings joins here with the listening module.
    retention.after_purge = nullptr;
    app.state().manage(std::make_shared<RetentionTask>(
        RetentionTask{HistoryRetention::start(rt, settings, database, *options.clock, std::move(retention))}));

    // The text the screen task recognises is what chat_send reads as the screen's.
    auto screen_text = std::make_shared<llm::engine::ScreenContext>(*options.clock);
    app.state().manage<llm::engine::ScreenTextSource>(screen_text);
    app.state().manage(std::make_shared<ScreenTextTask>(
        ScreenTextTask{screen::ContextTask::start(rt, screen::context_task_deps(app, settings, screen_text))}));
}

Status prepare_overlay(shell::App& app, const SetupOptions& options) {
    auto overlay = app.window(windows::kOverlayLabel);
    if (!overlay) return {};
    auto settings = app.state().try_get<settings::SettingsStore>()->get();
    auto& desktop = *options.desktop;

    TRY(desktop.set_content_protected(*overlay, true));
    overlay->set_always_on_top(settings.behavior.always_on_top);
    (void)desktop.set_visible_on_all_workspaces(*overlay, true);

    auto displays = TRY(windows::overlay_monitor(app));
    auto [width, height] = overlay->size();
    std::optional<std::pair<double, double>> saved;
    if (settings.overlay_position) saved = std::make_pair(settings.overlay_position->x, settings.overlay_position->y);
    auto start = windows::default_overlay_position(saved, displays, width);
    auto target = TRY(windows::place_overlay(app, windows::Rect{start.first, start.second, width, height}, displays));
    auto [x, y] = target.value_or(start);
    TRY(windows::set_window_position(*overlay, x, y));

    TRY(windows::make_overlay_panel(app));
    if (!settings.behavior.start_hidden) TRY(windows::show_overlay_panel(app));
    return {};
}

}  // namespace

Status setup_hook(shell::App& app, const SetupOptions& options) {
    auto step = [&](std::string_view name) {
        if (options.trace) options.trace(name);
    };

    step("panels");
    TRY(windows::register_panel_facility(app, options.desktop));

    // The crash hook is installed here once crash reports exist.
    step("crash");

    step("settings");
    auto settings = TRY(load_settings(options));
    app.state().manage(settings);

    step("database");
    auto database = TRY(open_database(options));
    app.state().manage(database);

    // ActiveStreams, ListenManager and DictationManager are registered here, idle, in that
    // order (the listening and dictation managers join with their modules).
    step("state");
    app.state().manage(std::make_shared<llm::ActiveStreams>());

    step("background");
    start_background_work(app, options);

    step("overlay");
    TRY(prepare_overlay(app, options));

    step("welcome");
    {
        auto current = settings->get();
        if (!current.onboarding_done || !capture_granted(app, options)) {
            if (auto shown = windows::show_dashboard(app); !shown.ok()) {
                log::warn(kLogTarget, "welcome: {}", shown.error().display());
            }
        }
    }

    step("indicator");
    if (auto made = windows::create_dictation_indicator(app); !made.ok()) {
        log::warn(kLogTarget, "dictation indicator: {}", made.error().display());
    }

    // The dictation mouse trigger ("dictation trigger not started: {}") and the global shortcuts
    // ("shortcuts: {}") are started here by their modules.
    step("trigger");
    step("shortcuts");
    return {};
}

}  // namespace tolvarin::lib
