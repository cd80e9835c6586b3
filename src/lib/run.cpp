// The process entry: the shell's plugins, the hooks, the configuration built on a big stack, the
// application and the main loop.

#include "lib/run.hpp"

#include "chat/active_streams.hpp"
#include "core/log.hpp"
#include "core/memory.hpp"
#include "core/paths.hpp"
#include "core/thread_role.hpp"
#include "platform/x11_connection.hpp"
#include "crash/panic_hook.hpp"
#include "lib/command_line.hpp"
#include "lib/hooks.hpp"
#include "platform/autostart.hpp"
#include "platform/notifications.hpp"
#include "platform/os_info.hpp"
#include "platform/process_control.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/main_thread.hpp"
#include "shortcuts/shortcuts.hpp"
#include "windows/gtk_desktop.hpp"
#include "windows/windows.hpp"
#ifdef TOLVARIN_HAVE_COMMANDS
#include "commands/dispatch.hpp"
#endif

#include <glib-unix.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

namespace tolvarin::lib {
namespace {

class GtkBackend final : public ShellBackend {
public:
    Status init() override { return shell::gtk_shell_init(); }
    std::shared_ptr<shell::Platform> platform() override {
        if (!platform_) platform_ = std::make_shared<shell::GtkPlatform>();
        return platform_;
    }
    std::shared_ptr<windows::Desktop> desktop() override {
        if (!desktop_) desktop_ = windows::make_gtk_desktop();
        return desktop_;
    }
    int run_loop() override {
        // The session ending (SIGTERM) or Ctrl+C ends the loop like the application's own exit.
        auto on_signal = +[](gpointer data) -> gboolean {
            log::info(kLogTarget, "terminated by signal");
            static_cast<shell::GtkPlatform*>(data)->exit(0);
            return G_SOURCE_CONTINUE;
        };
        platform();
        guint term = g_unix_signal_add(SIGTERM, on_signal, platform_.get());
        guint intr = g_unix_signal_add(SIGINT, on_signal, platform_.get());
        int code = shell::gtk_shell_run();
        g_source_remove(term);
        g_source_remove(intr);
        // Nothing drains the queue any more: threads waiting on main-thread work (a shortcut's
        // handler) are let go instead of waiting for ever.
        shell::MainQueue::uninstall();
        return code;
    }
    Result<std::shared_ptr<platform::GlobalShortcuts>> global_shortcuts() override {
        return std::shared_ptr<platform::GlobalShortcuts>(TRY(platform::X11GlobalShortcuts::open()));
    }

private:
    std::shared_ptr<shell::GtkPlatform> platform_;
    std::shared_ptr<windows::Desktop> desktop_;
};

// Where a second launch is delivered: the application once it exists; a launch that arrives
// earlier is remembered and honoured when setup is done.
struct LaunchSlot {
    std::mutex mutex;
    shell::App* app = nullptr;
    bool pending = false;

    void deliver(const platform::SecondLaunch& launch) {
        shell::App* target = nullptr;
        {
            std::lock_guard lock(mutex);
            if (!app) {
                pending = true;
                return;
            }
            target = app;
        }
        on_second_instance(*target, launch);
    }
    bool attach(shell::App* a) {
        std::lock_guard lock(mutex);
        app = a;
        return std::exchange(pending, false);
    }
};

struct Plugins {
    std::unique_ptr<platform::SingleInstance> single_instance;
};

struct ContextThreadArgs {
    const std::function<void()>* fn;
    std::exception_ptr error;
};

void* context_thread_main(void* raw) {
    auto* args = static_cast<ContextThreadArgs*>(raw);
    threads::set_role(threads::Role::System);
    try {
        (*args->fn)();
    } catch (...) {
        args->error = std::current_exception();
    }
    return nullptr;
}

}  // namespace

Result<std::shared_ptr<platform::GlobalShortcuts>> ShellBackend::global_shortcuts() {
    return std::shared_ptr<platform::GlobalShortcuts>(std::make_shared<platform::FakeGlobalShortcuts>());
}

std::unique_ptr<ShellBackend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

const std::vector<std::string>& plugin_order() {
    static const std::vector<std::string> order = {"logging",       "single-instance", "opener",
                                                   "process",       "updater",         "notification",
                                                   "os",            "global-shortcut", "autostart"};
    return order;
}

Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return AppError::other("cannot prepare the configuration thread");
    pthread_attr_setstacksize(&attr, stack_bytes);
    ContextThreadArgs args{&fn, nullptr};
    pthread_t thread;
    int created = pthread_create(&thread, &attr, context_thread_main, &args);
    pthread_attr_destroy(&attr);
    if (created != 0) return AppError::other("cannot start the configuration thread");
    pthread_join(thread, nullptr);
    if (args.error) std::rethrow_exception(args.error);
    return {};
}

// Stops the runtime; when that overruns `grace`, the process ends with `exit_code` instead.
void stop_within(runtime::Runtime& rt, std::chrono::seconds grace, int exit_code) {
    std::mutex mutex;
    std::condition_variable stopped_cv;
    bool stopped = false;
    std::thread watch([&] {
        threads::set_role(threads::Role::System);
        std::unique_lock lock(mutex);
        if (stopped_cv.wait_for(lock, grace, [&] { return stopped; })) return;
        log::warn(kLogTarget, "quit: work still running after {} s; the process ends without it", grace.count());
        log::shutdown();  // flushes the file
        std::_Exit(exit_code);
    });
    rt.shutdown();
    {
        std::lock_guard lock(mutex);
        stopped = true;
    }
    stopped_cv.notify_one();
    watch.join();
}

struct Application::Impl {
    ShellBackend* backend = nullptr;
    std::shared_ptr<LaunchSlot> slot = std::make_shared<LaunchSlot>();
    Plugins plugins;
    // Every task and blocking job of the application runs here.
    std::shared_ptr<runtime::Runtime> runtime;
    std::unique_ptr<shell::App> app;
    // What the event loop ended with; the process ends with it if the stop overruns.
    int exit_code = 0;
    // A job stuck in an outside call (deadlines run to ten minutes) must not keep an application
    // without windows alive for long.
    std::chrono::seconds quit_grace{10};

    ~Impl() {
        // Stop taking second launches before the application goes.
        plugins.single_instance.reset();
        {
            std::lock_guard lock(slot->mutex);
            slot->app = nullptr;
        }
        // No shortcut handler may run into a half-destroyed application.
        if (app) shortcuts::shutdown(app->services().global_shortcuts.get());
        // The event loop has ended: the runtime's tasks are cancelled and its threads joined while
        // the application they refer to is whole, so no job outlives it. Streaming answers are
        // stopped first; they would otherwise run on to their own end.
        if (app && app->services().streams) app->services().streams->cancel_all();
        if (runtime) stop_within(*runtime, quit_grace, exit_code);
        // Windows go first, while the application they unregister from is whole; the last
        // references are dropped here, outside the application's lock.
        if (app) {
            auto windows = app->windows();
            for (const auto& window : windows) app->forget_window(window->label());
            windows.clear();
        }
    }
};

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::~Application() = default;

shell::App& Application::app() { return *impl_->app; }

int Application::run() {
    impl_->exit_code = impl_->backend->run_loop();
    return impl_->exit_code;
}

Result<std::unique_ptr<Application>> Application::build(ShellBackend& backend, BuildOptions options) {
    const auto started = std::chrono::steady_clock::now();
    auto step = [&](std::string_view name) {
        if (options.trace) options.trace(name);
    };
    auto impl = std::make_unique<Impl>();
    impl->backend = &backend;

    // The TLS library's defaults; a second initialisation changes nothing.
    OPENSSL_init_ssl(0, nullptr);

    auto& plugins = impl->plugins;
    // The desktop's facilities: the ones handed in (tests), else the plugins' and the real ones.
    Facilities facilities = options.setup.facilities;
    for (const auto& name : plugin_order()) {
        step("plugin " + name);
        if (name == "logging") {
            std::filesystem::path dir;
            if (options.setup.data_dir) dir = *options.setup.data_dir / "logs";
            else if (auto data = paths::app_data_dir(); data.ok()) dir = *data / "logs";
            log::init({dir, options.log_to_stdout});
        } else if (name == "single-instance") {
            auto socket = options.socket_path ? *options.socket_path : TRY(platform::SingleInstance::default_socket_path());
            std::weak_ptr<LaunchSlot> slot = impl->slot;
            plugins.single_instance = TRY(platform::SingleInstance::acquire(
                socket, options.launch, [slot](const platform::SecondLaunch& launch) {
                    if (auto s = slot.lock()) s->deliver(launch);
                }));
            // Another copy runs and has been told: this one steps aside.
            if (!plugins.single_instance) return std::unique_ptr<Application>();
        } else if (name == "process" && !facilities.process) {
            std::weak_ptr<LaunchSlot> slot = impl->slot;
            facilities.process = std::make_shared<platform::LoopProcessControl>([slot](int code) {
                auto s = slot.lock();
                if (!s) return;
                std::lock_guard lock(s->mutex);
                if (s->app) s->app->exit(code);
            });
        } else if (name == "notification" && !facilities.notifier) {
            facilities.notifier = platform::make_libnotify_notifier("Tolvarin");
        } else if (name == "os" && !facilities.os) {
            facilities.os = std::make_shared<platform::OsInfo>(platform::os_info());
        } else if (name == "global-shortcut" && !facilities.global_shortcuts) {
            // Empty until the setup hook registers the bindings.
            auto shortcuts = backend.global_shortcuts();
            if (shortcuts.ok()) facilities.global_shortcuts = std::move(*shortcuts);
            else log::warn(kLogTarget, "global shortcuts unavailable: {}", shortcuts.error().display());
        } else if (name == "autostart" && !facilities.autostart) {
            auto autostart = platform::make_app_autostart();
            if (autostart.ok()) facilities.autostart = std::move(*autostart);
            else log::warn(kLogTarget, "launch at login unavailable: {}", autostart.error().display());
        }
        // The opener is the shell's (GIO); the updater arrives with its module.
    }

    // The display is opened only by the copy that runs.
    TRY(backend.init());

    step("hooks");
    // The setup hook, the window-event hook and the command handler are installed below, once
    // the application exists; the run-event handler is applied where exit requests arise.

    step("context");
    shell::AppContext context;
    TRY(run_with_stack(kContextThreadStack, [&] {
        context = options.context ? options.context() : shell::generate_context(shell::embedded_assets());
    }));
    // A closed overlay or indicator is only hidden: the process lives on without visible windows.
    for (auto& decl : context.windows) {
        if (decl.label == windows::kOverlayLabel) decl.hide_on_close = true;
    }

    step("build");
    impl->app = std::make_unique<shell::App>(std::move(context), backend.platform());
    shell::App& app = *impl->app;
#ifdef TOLVARIN_HAVE_COMMANDS
    app.set_invoke_handler(commands::invoke_handler);
#endif
    impl->runtime = options.runtime ? options.runtime : std::make_shared<runtime::Runtime>();
    impl->quit_grace = options.quit_grace;

    TRY(app.create_declared_windows());
    auto desktop = backend.desktop();
    for (auto& window : app.windows()) {
        desktop->watch(*window, [&app](const std::string& label, windows::WindowEventKind kind) {
            on_window_event(app, label, kind);
        });
    }

    SetupOptions setup = options.setup;
    setup.desktop = desktop;
    setup.runtime = impl->runtime;
    setup.facilities = with_linux_desktop(std::move(facilities), impl->runtime->timers());
    if (options.trace) {
        auto trace = options.trace;
        setup.trace = [trace](std::string_view name) { trace("setup " + std::string(name)); };
    }
    TRY(setup_hook(app, setup));

    if (impl->slot->attach(&app)) on_second_instance(app, {});
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log::info(kLogTarget, "tolvarin {} ready in {} ms", app.context().version, elapsed);
    return std::unique_ptr<Application>(new Application(std::move(impl)));
}

int run(int argc, char** argv) {
    platform::x11::init_threads();  // before GTK or anything else touches Xlib
    if (int answered = answer_on_terminal(argc, argv, shell::AppContext{}.version); answered >= 0) return answered;
    memory::tune_allocator();
    int code = 0;
    std::optional<std::filesystem::path> restart_program;
    shell::prepare_webkit_environment();
    {
        auto backend = make_gtk_backend();
        BuildOptions options;
        options.launch = platform::current_launch(argc, argv);
        options.setup.update_check = true;
        auto built = Application::build(*backend, std::move(options));
        if (!built.ok()) {
            log::error(kLogTarget, "error while building Tolvarin: {}", built.error().display());
            // Recorded for the next start once the crash hook is in (setup's second step).
            crash::record_panic("error while building Tolvarin: " + built.error().display());
            std::fprintf(stderr, "error while building Tolvarin: %s\n", built.error().display().c_str());
            return 101;
        }
        if (!*built) return 0;
        code = (*built)->run();
        if (auto process = (*built)->app().services().process)
            restart_program = process->restart_program();
    }
    if (code == platform::kRestartCode) {
        log::info(kLogTarget, "restarting");
        auto failed = restart_program ? platform::reexec(*restart_program, {}) : platform::reexec_self({});
        log::error(kLogTarget, "{}", failed.display());
        return 1;
    }
    return code;
}

}  // namespace tolvarin::lib
