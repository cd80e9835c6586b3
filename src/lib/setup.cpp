// The application's setup: settings, crash hooks, the database (opened behind a window when another
// program holds it or an upgrade rebuilds), background work and the overlay.
//
// In this file:
//   start-up pieces          the welcome check, the update check, crash hooks, settings
//   the database             where it is, opening it, the states the windows show
//   background work          sync, telemetry, retention, call detection, screen text; the overlay
//   finishing a meeting      the steps a finished meeting runs
//   after the database       the rest of start-up, opening in the background
//   the setup hook           setup_hook

#include "lib/setup.hpp"

#include "calls/calls.hpp"
#include "chat/active_streams.hpp"
#include "core/listening_status.hpp"
#include "chat/screen_text.hpp"
#include "commands/integration_commands.hpp"
#include "commands/share_commands.hpp"
#include "commands/shortcut_commands.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/thread_role.hpp"
#include "crash/native_handler.hpp"
#include "crash/panic_hook.hpp"
#include "crash/reports.hpp"
#include "db/db.hpp"
#include "db/failure.hpp"
#include "dictation/dictation.hpp"
#include "dictation/mouse_hook.hpp"
#include "integrations/delivery.hpp"
#include "keychain/keychain.hpp"
#include "lib/history_retention.hpp"
#include "llm/cli/claude_session.hpp"
#include "meeting/notes.hpp"
#include "runtime/asio.hpp"
#include "share/sync.hpp"
#include "share/sync_task.hpp"
#include "listen/manager.hpp"
#include "listen/recording.hpp"
#include "platform/audio_converter.hpp"
#include "platform/audio_devices.hpp"
#include "platform/desktop_input.hpp"
#include "platform/notifications.hpp"
#include "platform/permissions.hpp"
#include "platform/screen_grab.hpp"
#include "runtime/periodic.hpp"
#include "runtime/runtime.hpp"
#include "screen/context_task.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "shell/database_gate.hpp"
#include "shell/main_thread.hpp"
#include "shortcuts/shortcuts.hpp"
#include "telemetry/telemetry_task.hpp"
#include "telemetry/timings.hpp"
#include "updater/update_task.hpp"
#include "windows/windows.hpp"

#include <chrono>
#include <filesystem>

namespace tolvarin::lib {
namespace {

// ---- start-up pieces ----

// Microphone and screen both readable: the welcome check has nothing to ask for. The sound
// server is asked from the pool; `answer` runs on the main thread.
void check_capture(shell::App& app, std::function<void(bool)> answer) {
    auto permissions = app.services().permissions;
    if (!permissions) return answer(false);
    app.services().runtime->spawn_blocking(
        [permissions] {
            auto status = permissions->status();
            return status.microphone == platform::PermissionState::Granted &&
                   status.screen_recording == platform::PermissionState::Granted;
        },
        [answer = std::move(answer)](bool granted) {
            ignore(shell::run_on_main([answer, granted] { answer(granted); }), "the welcome check");
        });
}

void show_welcome(shell::App& app) {
    if (auto shown = windows::show_dashboard(app); !shown.ok()) {
        log::warn(kLogTarget, "welcome: {}", shown.error().display());
    }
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
    // Windows that open before the first check wait for it rather than asking the feed themselves.
    auto board = std::make_shared<updater::UpdateBoard>();
    board->expect_first_check();
    app.services().update_board = board;
    deps.check = [config, version, board] {
        return board->run_check([&] { return updater::check_for_update(*config, version); });
    };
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

// ---- the database ----

// Start-up's first try waits this long for another program's lock; longer, a window says it waits.
constexpr std::chrono::milliseconds kFirstLockWait{250};
// An opening behind that window waits this long for the lock before saying who holds it.
constexpr std::chrono::seconds kLockWait{30};
// Index rebuilds over more rows than this (a few tenths of a second) run behind that window too.
constexpr std::int64_t kRebuildInPlaceRows = 20'000;
constexpr const char* kDbTarget = "tolvarin_lib::db";

// Where the database is; the folder is made when it is opened, so that a folder that cannot be
// written is told in the database's window with the file it is about.
Result<std::filesystem::path> database_file(const SetupOptions& options) {
    if (options.data_dir) return *options.data_dir / db::kDbFileName;
    return TRY(paths::app_data_dir()) / db::kDbFileName;
}

Result<std::shared_ptr<db::Db>> open_database(const std::filesystem::path& file, const Clock& clock,
                                              const db::OpenWatch& watch) {
    TRY(paths::ensure_private_dir(file.parent_path()));
    auto database = TRY(db::Db::open(file, clock, watch));
    TRY(database->seed_builtin_prompts());
    // Answers that were streaming when the process last ended left empty rows behind.
    if (auto removed = database->remove_unanswered_rows(); !removed.ok()) {
        log::warn(kDbTarget, "unanswered rows not cleared: {}", removed.error().display());
    } else if (removed.value() > 0) {
        log::info(kDbTarget, "cleared {} unanswered rows", removed.value());
    }
    database->end_open_wait();
    return std::shared_ptr<db::Db>(std::move(database));
}

bool deferred(const AppError& error) {
    return error.kind() == AppError::Kind::Other && error.display() == db::kOpenDeferred;
}

shell::DatabaseState ready_state(std::string file) {
    shell::DatabaseState state;
    state.phase = shell::DatabaseState::Phase::Ready;
    state.file = std::move(file);
    return state;
}

shell::DatabaseState failed_state(const AppError& error, std::string file) {
    shell::DatabaseState state;
    state.phase = shell::DatabaseState::Phase::Failed;
    state.file = std::move(file);
    state.detail = error.display();
    const auto failure = db::store_failure(error);
    if (failure == db::StoreFailure::None) {
        state.reason = "other";
        state.message = db::kCouldNotOpen;
    } else {
        state.reason = std::string(db::store_failure_name(failure));
        state.message = std::string(db::store_failure_sentence(failure));
    }
    return state;
}

// ---- background work ----

void start_background_work(shell::App& app, const SetupOptions& options) {
    auto& services = app.services();
    auto& rt = *services.runtime;
    auto settings = services.settings;
    auto database = services.db;
    // In this order, as their modules arrive: sharing sync, telemetry, the pending crash report
    // (only when server.crashReports is on now), then history retention, recovery of recordings,
    // call detection, screen-text capture and the update check.
    services.sync = share::SyncTask::start(commands::sync_env(app), rt);
    services.telemetry = telemetry::telemetry_task(rt, settings, database, app.context().version, {});

    if (settings->get().server.crash_reports) {
        if (auto context = services.crash) {
            rt.spawn_blocking([context, settings] { crash::send_pending_report(*context, settings->get()); }, [] {});
        }
    }

    HistoryRetention::Options retention;
    retention.after_purge = [settings, database, converter = services.audio_converter] {
        listen::recover_recordings(settings.get(), database, *converter);
    };
    retention.revoke_page = [settings, database,
                             keys = keychain::Keychain(services.keyring)](const std::string& id) -> Status {
        auto server = TRY(share::server_client(settings->get()));
        share::KeychainDeviceTokenStore tokens(keys);
        return share::revoke(*database, server, tokens, id);
    };
    services.retention = HistoryRetention::start(rt, settings, database, *services.clock, std::move(retention));

    listen::spawn_recover_recordings(rt, settings, database, services.audio_converter);

    std::shared_ptr<calls::CallProbe> probe = options.call_probe;
    if (!probe) probe = calls::desktop_probe();
    services.call_detection =
        calls::call_detection_task(app, rt, probe, {settings, services.listening_status, services.dictation});

    // What a killed update left beside the installed tree goes before anything else can use the space.
    if (auto config = services.updater) {
        rt.spawn_blocking([config] { (void)updater::remove_update_leftovers(*config); }, [] {});
    }
    if (options.update_check) start_update_check(app, options, rt);
    // The text the screen task recognises is what chat_send reads as the screen's.
    auto screen_text = std::make_shared<llm::engine::ScreenContext>(*services.clock);
    services.screen_text = screen_text;
    services.screen_context = screen::ContextTask::start(
        rt, screen::context_task_deps(app, services.screen_grabber, settings, services.listening_status, screen_text));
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

Facilities with_linux_desktop(Facilities given, runtime::TimerService& timers) {
    if (!given.clipboard) given.clipboard = platform::x11_clipboard();
    if (!given.keyboard) given.keyboard = platform::x11_keyboard();
    if (!given.permissions) given.permissions = platform::linux_permissions();
    // The process's one PulseAudio client, shared with the capture threads.
    if (!given.audio_devices)
        given.audio_devices = std::shared_ptr<platform::AudioDevices>(std::shared_ptr<void>(), &platform::pulse_audio_devices());
    if (!given.audio_converter) given.audio_converter = std::make_shared<platform::AudioConverter>(timers);
    if (!given.screen_grabber) given.screen_grabber = platform::x11_screen_grabber();
    if (!given.mouse_hook) given.mouse_hook = platform::x11_middle_button_hook();
    // The process's own store, which the parts that do not take it from the services yet also
    // use: one keyring for both, or a removal through one is not seen through the other.
    if (!given.keyring) given.keyring = keychain::current_store();
    return given;
}

// ---- finishing a meeting ----

meeting::FinishingSteps meeting_finishing_steps(shell::App& app) {
    meeting::FinishingSteps steps;
    shell::App* target = &app;
    steps.upload_soon = [target](const std::string& id) { share::upload_soon(commands::sync_env(*target), id); };
    steps.deliver_automatic = [target](const std::string& id) {
        auto context = commands::integrations_context(*target);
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

// ---- after the database ----

namespace {

// Everything after the database, once it is open: at once in the usual start, later on the main
// thread when the database was opened behind the window that says so.
Status finish_setup(shell::App& app, const SetupOptions& options) {
    auto step = [&](std::string_view name) {
        if (options.trace) options.trace(name);
    };
    auto& services = app.services();
    auto settings = services.settings;

    // ActiveStreams, ListenManager and DictationManager are made here, idle, in that order.
    step("state");
    // The listening and the dictation are built with the timings and the facilities already in place.
    services.timings = std::shared_ptr<telemetry::TimingBuffer>(std::shared_ptr<void>(), &telemetry::timing_buffer());
    services.streams = std::make_shared<llm::ActiveStreams>();
    auto listen_env = listen::system_listen_env(services);
    services.finishing_steps = std::make_shared<meeting::FinishingSteps>(meeting_finishing_steps(app));
    listen_env.hand_over = [meeting = meeting::meeting_env(services)](const std::string& id, bool auto_summary) {
        meeting::hand_over_meeting(meeting, id, auto_summary);
    };
    // The level meter is on the overlay: no levels while it is hidden.
    listen_env.levels_seen = [&app] {
        auto panels = windows::panel_facility(app);
        return !panels || !panels->overlay_hidden.load(std::memory_order_relaxed);
    };
    auto listening = std::make_shared<listen::ListenManager>(std::move(listen_env));
    services.listening = listening;
    services.listening_status = listening;
    auto dictation_env = dictation::system_dictation_env(services);
    dictation::use_window_pill(dictation_env, app);
    services.dictation = std::make_shared<dictation::DictationManager>(std::move(dictation_env));
    if (services.mouse_hook) {
        services.mouse_trigger =
            std::make_shared<dictation::MouseTrigger>(services.mouse_hook, settings, *services.runtime, services.dictation);
    }
    services.dictation_hooks = dictation::dictation_triggers(services.dictation, services.mouse_trigger);
    services.updater = options.updater ? std::make_shared<updater::UpdaterConfig>(*options.updater)
                                       : std::make_shared<updater::UpdaterConfig>(
                                             updater::UpdaterConfig::from_context(app.context().updater));
    services.updater->timers = &services.runtime->timers();

    step("background");
    start_background_work(app, options);

    step("overlay");
    TRY(prepare_overlay(app, options));

    step("welcome");
    if (!settings->get().onboarding_done) {
        show_welcome(app);
    } else {
        shell::App* target = &app;
        check_capture(app, [target, trace = options.trace](bool granted) {
            if (!granted) show_welcome(*target);
            if (trace) trace("welcome answered");
        });
    }

    // The dictation pill's window is made when dictation is first switched on or used.

    step("trigger");
    if (auto armed = dictation::set_mouse_hook(services.mouse_trigger.get()); !armed.ok()) {
        log::info(kLogTarget, "dictation trigger not started: {}", armed.error().display());
    }

    step("shortcuts");
    if (auto registered = shortcuts::register_shortcuts(app, commands::shortcut_env(app)); !registered.ok()) {
        log::error(kLogTarget, "shortcuts: {}", registered.error().display());
    }
    return {};
}

// Opens the database on the blocking pool, waiting for another program's lock and rebuilding what an
// upgrade asks for while the windows say so; the rest of start-up follows on the main thread.
void open_in_background(shell::App& app, std::shared_ptr<const SetupOptions> options, std::string file) {
    if (options->trace) options->trace("database opening");
    auto gate = app.services().database_gate;
    shell::DatabaseState opening;
    opening.file = file;
    gate->set(opening);
    auto& rt = *app.services().runtime;
    const runtime::CancelToken* quitting = &rt.shutdown_token();
    const Clock* clock = app.services().clock;
    shell::App* target = &app;
    rt.spawn_blocking(
        [target, options, gate, quitting, clock]() -> Result<std::shared_ptr<db::Db>> {
            db::OpenWatch watch;
            watch.lock_wait = kLockWait;
            watch.on_waiting = [gate] { gate->update([](shell::DatabaseState& s) { s.waiting = true; }); };
            // The rebuild's pace is read from its start: the estimate is for the rows, not the lock wait.
            auto rebuild_started = std::make_shared<std::chrono::steady_clock::time_point>();
            watch.on_rebuild = [gate, rebuild_started](std::int64_t rows) {
                *rebuild_started = std::chrono::steady_clock::now();
                gate->update([rows](shell::DatabaseState& s) {
                    s.waiting = false;
                    s.rebuilding_rows = rows;
                    s.rebuilt_rows = 0;
                    s.seconds_left.reset();
                });
            };
            watch.on_progress = [gate, rebuild_started](std::int64_t indexed, std::int64_t total) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - *rebuild_started);
                gate->update([&](shell::DatabaseState& s) {
                    s.rebuilt_rows = indexed;
                    s.seconds_left = db::rebuild_seconds_left(indexed, total, elapsed);
                });
            };
            watch.stop = [quitting] { return quitting->is_cancelled(); };
            // Looked up again: a retry may find the folder that failed before.
            return open_database(TRY(database_file(*options)), *clock, watch);
        },
        [target, options, gate, file](Result<std::shared_ptr<db::Db>> opened) {
            // The main thread's queue outlives the application; once it stops taking work, nothing is left to start.
            ignore(shell::run_on_main([target, options, gate, file, opened = std::move(opened)]() mutable {
                       if (!opened.ok()) {
                           log::error(kDbTarget, "database: {}", opened.error().display());
                           gate->set(failed_state(opened.error(), file));
                           return;
                       }
                       target->services().db = std::move(opened).value();
                       gate->opened();
                       log::info(kDbTarget, "database opened; start-up goes on");
                       if (auto finished = finish_setup(*target, *options); !finished.ok()) {
                           log::error(kLogTarget, "start-up after the database: {}", finished.error().display());
                       }
                       // Only now do the pages' other commands run: every part they use is in place.
                       gate->set(ready_state(file));
                   }),
                   "start-up after the database");
        });
}

// An upgrade's rebuild reads and writes the whole file for a minute or more: it starts once a window
// has drawn the screen that tells of it, so the window's first paint never waits behind it.
void open_after_first_draw(shell::App& app, std::shared_ptr<const SetupOptions> options, std::string file) {
    auto gate = app.services().database_gate;
    shell::App* target = &app;
    auto fallback = std::make_shared<runtime::TimerHandle>();
    gate->on_drawn([target, options, file, fallback] {
        ignore(shell::run_on_main([target, options, file] { open_in_background(*target, options, file); }),
               "opening the database");
    });
    std::weak_ptr<shell::DatabaseGate> weak = gate;
    *fallback = app.services().runtime->timers().schedule_after(options->first_draw_wait, [weak] {
        if (auto g = weak.lock()) g->drawn();
    });
}

}  // namespace

// ---- the setup hook ----

Status setup_hook(shell::App& app, const SetupOptions& options) {
    // Start-up is the main thread's work, wherever a test calls it from.
    threads::ScopedRole main(threads::Role::Main);
    auto step = [&](std::string_view name) {
        if (options.trace) options.trace(name);
    };
    auto& services = app.services();
    if (!options.runtime) return AppError::shell("the application has no runtime");
    if (!options.desktop) return AppError::shell("no desktop for the panel facility");
    services.runtime = options.runtime;
    services.claude_sessions = std::make_shared<llm::claude_session::Pool>(options.runtime->timers());
    services.clock = options.clock;
    static_cast<shell::DesktopFacilities&>(services) = options.facilities;
    services.speech_endpoint = options.speech_endpoint;
    services.integrations = options.integrations;

    step("panels");
    services.panels = std::make_shared<windows::PanelFacility>(options.desktop);
    services.panels->page_draw_wait = options.page_draw_wait;

    step("crash");
    install_crash_hooks(app, options);

    step("settings");
    auto settings = TRY(load_settings(options));
    services.settings = settings;

    step("database");
    auto gate = std::make_shared<shell::DatabaseGate>(services.events);
    services.database_gate = gate;
    services.panels->database_gate = gate;
    // The headings windows draw themselves while they wait for their pages follow every change of
    // the gate, whichever thread makes it: none outlives a ready database.
    shell::App* target = &app;
    gate->on_heading_change([target] {
        ignore(shell::run_on_main([target] { windows::follow_database_state(*target); }), "window headings");
    });
    const auto located = database_file(options);
    const std::string file = located.value_or(std::filesystem::path(db::kDbFileName)).string();
    db::OpenWatch first;
    first.lock_wait = kFirstLockWait;
    first.defer_above_rows = kRebuildInPlaceRows;
    auto opened = [&] {
        // The one wait for the database the main thread may make: a moment, then the pool takes over.
        threads::AllowWait first_try("start-up's first try of the database");
        return located.ok() ? open_database(*located, *services.clock, first)
                            : Result<std::shared_ptr<db::Db>>(located.error());
    }();
    if (opened.ok()) {
        services.db = std::move(opened).value();
        gate->opened();
        TRY(finish_setup(app, options));
        gate->set(ready_state(file));
        return {};
    }

    // The database cannot be used yet: the dashboard says why (with Retry and Quit) instead of the
    // process ending unseen, and the rest of start-up waits for it.
    auto shared = std::make_shared<const SetupOptions>(options);
    gate->on_retry([target, shared, file] { open_in_background(*target, shared, file); });
    const auto failure = db::store_failure(opened.error());
    if (deferred(opened.error())) {
        log::info(kDbTarget, "database: {}; opening it once the start window is drawn", opened.error().display());
        open_after_first_draw(app, shared, file);
    } else if (failure == db::StoreFailure::Locked) {
        log::info(kDbTarget, "database: {}; opening it behind the start window", opened.error().display());
        open_in_background(app, shared, file);
    } else {
        log::error(kDbTarget, "database: {}", opened.error().display());
        gate->set(failed_state(opened.error(), file));
    }
    if (auto shown = windows::show_dashboard(app); !shown.ok()) {
        log::warn(kLogTarget, "database window: {}", shown.error().display());
    }
    return {};
}

}  // namespace tolvarin::lib
