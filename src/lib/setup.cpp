#include "lib/setup.hpp"

#include "calls/calls.hpp"
#include "chat/active_streams.hpp"
#include "core/listening_status.hpp"
#include "chat/screen_text.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "crash/native_handler.hpp"
#include "crash/panic_hook.hpp"
#include "crash/reports.hpp"
#include "db/db.hpp"
#include "dictation/dictation.hpp"
#include "dictation/mouse_hook.hpp"
#include "integrations/delivery.hpp"
#include "lib/history_retention.hpp"
#include "meeting/notes.hpp"
#include "runtime/asio.hpp"
#include "share/sync.hpp"
#include "share/sync_task.hpp"
#include "listen/manager.hpp"
#include "listen/recording.hpp"
#include "meeting/notes.hpp"
#include "platform/notifications.hpp"
#include "platform/permissions.hpp"
#include "runtime/periodic.hpp"
#include "runtime/runtime.hpp"
#include "screen/context_task.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "shortcuts/shortcuts.hpp"
#include "telemetry/telemetry_task.hpp"
#include "telemetry/timings.hpp"
#include "updater/update_task.hpp"
#include "windows/windows.hpp"

namespace tolvarin::lib {
namespace {

// Microphone and screen both readable: the welcome check has nothing to ask for.
bool capture_granted(shell::App& app, const SetupOptions& options) {
    auto permissions = options.permissions;
    if (!permissions) permissions = app.services().permissions;
    if (!permissions) permissions = platform::linux_permissions();
    auto status = permissions->status();
    return status.microphone == platform::PermissionState::Granted &&
           status.screen_recording == platform::PermissionState::Granted;
}

std::optional<std::filesystem::path> data_dir_of(const SetupOptions& options) {
    if (options.data_dir) return *options.data_dir;
    if (auto dir = paths::app_data_dir(); dir.ok()) return *dir;
    return std::nullopt;
}

void start_update_check(shell::App& app, const SetupOptions& options, runtime::Runtime& rt) {
    auto config = app.services().updater;
    auto settings = app.services().settings;
    updater::UpdateTaskDeps deps;
    std::string version = app.context().version;
    deps.check = [config, version] { return updater::check_for_update(*config, version); };
    deps.notifier = app.services().notifier;
    shell::App* target = &app;
    // Without the listening module the phase is idle.
    deps.listen_phase = [target] {
        auto listening = target->services().listening_status;
        return listening ? listening->phase() : std::string("idle");
    };
    deps.data_dir = data_dir_of(options);
    deps.language_setting = [settings] { return settings->get().appearance.language; };
    shell::EventSink* events = app.services().events;
    deps.emit = [events](const updater::UpdateInfo& info) { events->emit("update-available", info.to_json()); };
    app.services().update_check = updater::updater_task(rt, std::move(deps));
}

// The crash folder and the two crash hooks; nothing when the folder cannot be had.
void install_crash_hooks(shell::App& app, const SetupOptions& options) {
    auto data_dir = data_dir_of(options);
    if (!data_dir) return;
    auto context = crash::CrashContext::for_data_dir(*data_dir, app.context().version);
    if (!context.ok()) return;
    crash::install_panic_hook({context->crash_dir, context->version, context->os});
    crash::install_native_handler(context->reports_dir);
    app.services().crash = std::make_shared<crash::CrashContext>(std::move(*context));
}

Result<std::shared_ptr<settings::SettingsStore>> load_settings(const SetupOptions& options) {
    auto store = options.data_dir ? TRY(settings::SettingsStore::load_from(*options.data_dir))
                                  : TRY(settings::SettingsStore::load());
    return std::shared_ptr<settings::SettingsStore>(std::move(store));
}

Result<std::shared_ptr<db::Db>> open_database(const SetupOptions& options, const Clock& clock) {
    auto database = options.data_dir ? TRY(db::Db::open(*options.data_dir / db::kDbFileName, clock))
                                     : TRY(db::Db::open(clock));
    TRY(database->seed_builtin_prompts());
    // Answers that were streaming when the process last ended left empty rows behind.
    if (auto removed = database->remove_unanswered_rows(); !removed.ok()) {
        log::warn("tolvarin_lib::db", "unanswered rows not cleared: {}", removed.error().display());
    } else if (removed.value() > 0) {
        log::info("tolvarin_lib::db", "cleared {} unanswered rows", removed.value());
    }
    return std::shared_ptr<db::Db>(std::move(database));
}

void start_background_work(shell::App& app, const SetupOptions& options) {
    auto& services = app.services();
    auto& rt = *services.runtime;
    auto settings = services.settings;
    auto database = services.db;
    // In this order, as their modules arrive: sharing sync, telemetry, the pending crash report
    // (only when server.crashReports is on now), then history retention, recovery of recordings,
    // call detection, screen-text capture and the update check.
    services.sync = share::SyncTask::start(app, rt);
    services.timings = std::shared_ptr<telemetry::TimingBuffer>(std::shared_ptr<void>(), &telemetry::timing_buffer());
    services.telemetry = telemetry::telemetry_task(rt, settings, database, app.context().version, {});

    if (settings->get().server.crash_reports) {
        if (auto context = services.crash) {
            rt.spawn_blocking([context, settings] { crash::send_pending_report(*context, settings->get()); }, [] {});
        }
    }

    HistoryRetention::Options retention;
    shell::App* target = &app;
    retention.after_purge = [target] { listen::recover_recordings(*target); };
    retention.revoke_page = [settings, database](const std::string& id) -> Status {
        auto server = TRY(share::server_client(settings->get()));
        share::KeychainDeviceTokenStore tokens;
        return share::revoke(*database, server, tokens, id);
    };
    services.retention = HistoryRetention::start(rt, settings, database, *services.clock, std::move(retention));

    listen::spawn_recover_recordings(app);

    std::shared_ptr<calls::CallProbe> probe = options.call_probe;
    if (!probe) probe = calls::desktop_probe();
    services.call_detection = calls::call_detection_task(app, rt, probe);

    // What a killed update left beside the installed tree goes before anything else can use the space.
    if (auto config = services.updater) {
        rt.spawn_blocking([config] { (void)updater::remove_update_leftovers(*config); }, [] {});
    }
    if (options.update_check) start_update_check(app, options, rt);
    // The text the screen task recognises is what chat_send reads as the screen's.
    auto screen_text = std::make_shared<llm::engine::ScreenContext>(*services.clock);
    services.screen_text = screen_text;
    services.screen_context = screen::ContextTask::start(rt, screen::context_task_deps(app, settings, screen_text));
}

Status prepare_overlay(shell::App& app, const SetupOptions& options) {
    auto overlay = app.window(windows::kOverlayLabel);
    if (!overlay) return {};
    auto settings = app.services().settings->get();
    auto& desktop = *options.desktop;

    TRY(desktop.set_content_protected(*overlay, true));
    overlay->set_always_on_top(settings.behavior.always_on_top);
    ignore(desktop.set_visible_on_all_workspaces(*overlay, true), "all-workspaces hint");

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

meeting::FinishingSteps meeting_finishing_steps() {
    meeting::FinishingSteps steps;
    steps.upload_soon = [](shell::App& app, const std::string& id) { share::upload_soon(app, id); };
    steps.deliver_automatic = [](shell::App& app, const std::string& id) {
        auto context = integrations::context_of(app);
        if (!context.ok()) {
            log::warn("tolvarin_lib::integrations", "automatic delivery for {} failed: {}", id, context.error().display());
            return;
        }
        runtime::Runtime& rt = *context.value().rt;
        auto done = runtime::co_spawn_with_result(rt, [](integrations::Context ctx, std::string conversation) -> boost::asio::awaitable<bool> {
            // Named, not a temporary: docs/threads.md, "Coroutines and GCC 12".
            auto run = integrations::send_automatic(std::move(ctx), std::move(conversation));
            co_await std::move(run);
            co_return true;
        }(std::move(context).value(), id));
        // Every Notion request and webhook attempt has its own time limit, so this ends.
        (void)done.recv(rt.shutdown_token(), runtime::Deadline::never());
    };
    return steps;
}

Status setup_hook(shell::App& app, const SetupOptions& options) {
    auto step = [&](std::string_view name) {
        if (options.trace) options.trace(name);
    };
    auto& services = app.services();
    if (!services.runtime) return AppError::shell("the application has no runtime");
    services.clock = options.clock;

    step("panels");
    TRY(windows::register_panel_facility(app, options.desktop));

    step("crash");
    install_crash_hooks(app, options);

    step("settings");
    auto settings = TRY(load_settings(options));
    services.settings = settings;

    step("database");
    services.db = TRY(open_database(options, *services.clock));

    // ActiveStreams, ListenManager and DictationManager are made here, idle, in that order.
    step("state");
    services.streams = std::make_shared<llm::ActiveStreams>();
    auto listen_env = listen::system_listen_env(app);
    // The level meter is on the overlay: no levels while it is hidden.
    listen_env.levels_seen = [&app] {
        auto panels = windows::panel_facility(app);
        return !panels || !panels->overlay_hidden.load(std::memory_order_relaxed);
    };
    auto listening = std::make_shared<listen::ListenManager>(std::move(listen_env));
    services.listening = listening;
    services.listening_status = listening;
    services.dictation = std::make_shared<dictation::DictationManager>(dictation::system_dictation_env(app));
    services.finishing_steps = std::make_shared<meeting::FinishingSteps>(meeting_finishing_steps());
    services.dictation_hooks = std::make_shared<dictation::DictationTriggers>();
    services.mouse_trigger = std::make_shared<dictation::MouseTrigger>(
        options.mouse_hook ? options.mouse_hook : platform::x11_middle_button_hook());
    services.meeting_hand_over =
        std::make_shared<listen::MeetingHandOver>(listen::MeetingHandOver{meeting::hand_over_meeting});
    services.updater = options.updater ? std::make_shared<updater::UpdaterConfig>(*options.updater)
                                       : std::make_shared<updater::UpdaterConfig>(
                                             updater::UpdaterConfig::from_context(app.context().updater));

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

    // The dictation pill's window is made when dictation is first switched on or used.

    step("trigger");
    if (auto armed = dictation::set_mouse_hook(app); !armed.ok()) {
        log::info(kLogTarget, "dictation trigger not started: {}", armed.error().display());
    }

    step("shortcuts");
    if (auto registered = shortcuts::register_shortcuts(app); !registered.ok()) {
        log::error(kLogTarget, "shortcuts: {}", registered.error().display());
    }
    return {};
}

}  // namespace tolvarin::lib
