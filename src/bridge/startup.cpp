// The bridge's start-up: the application's setup, minus windows and GTK.

#include "bridge/startup.hpp"

#include "commands/dispatch.hpp"
#include "lib/setup.hpp"
#include "platform/process_control.hpp"
#include "platform/desktop_input.hpp"
#include "platform/global_shortcuts.hpp"
#include "windows/fake_desktop.hpp"

#include <memory>

namespace tolvarin::bridge {

Status start_core(shell::App& app, const CoreOptions& core) {
    TRY(app.create_declared_windows());
    // Exits (app_quit, the restart after an update) end the bridge's loop.
    shell::App* target = &app;
    auto& services = app.services();
    services.process = std::make_shared<platform::LoopProcessControl>([target](int code) { target->exit(code); });
    // The application's own setup over a desktop that only records what is asked of it:
    // settings, database, managed state and background work are the real ones.
    // Global shortcuts go to a facility that records them: a browser has no keys to grab.
    services.global_shortcuts = std::make_shared<platform::FakeGlobalShortcuts>();
    // Dictation's clipboard, paste keystroke and middle-button hook only record as well.
    services.clipboard = std::make_shared<platform::FakeClipboard>();
    services.keyboard = std::make_shared<platform::FakeKeyboard>();
    lib::SetupOptions options;
    options.desktop = std::make_shared<windows::FakeDesktop>();
    auto mouse_hook = std::make_shared<platform::FakeMiddleButtonHook>();
    services.mouse_hook = mouse_hook;  // reachable by test builds, which may refuse it
    options.mouse_hook = mouse_hook;
    options.updater = std::make_shared<updater::UpdaterConfig>(core.updater.value_or(updater::UpdaterConfig{}));
    options.update_check = core.updater && core.updater->feed_url;
    TRY(lib::setup_hook(app, options));
    app.set_invoke_handler(commands::invoke_handler);
    return {};
}

}  // namespace tolvarin::bridge
