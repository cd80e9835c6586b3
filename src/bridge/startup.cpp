// The bridge's start-up: the application's setup, minus windows and GTK.

#include "bridge/startup.hpp"

#include "commands/dispatch.hpp"
#include "lib/setup.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_input.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/notifications.hpp"
#include "platform/os_info.hpp"
#include "platform/process_control.hpp"
#include "runtime/runtime.hpp"
#include "windows/fake_desktop.hpp"

#include <memory>

namespace tolvarin::bridge {

Status start_core(shell::App& app, const CoreOptions& core) {
    if (!core.runtime) return AppError::shell("the application has no runtime");
    TRY(app.create_declared_windows());
    lib::SetupOptions options;
    options.runtime = core.runtime;
    options.speech_endpoint = core.speech_endpoint;
    options.integrations = core.integrations;
    // The application's own setup over a desktop that only records what is asked of it:
    // settings, database, managed state and background work are the real ones.
    options.desktop = std::make_shared<windows::FakeDesktop>();
    auto& facilities = options.facilities;
    // Exits (app_quit, the restart after an update) end the bridge's loop.
    shell::App* target = &app;
    facilities.process = std::make_shared<platform::LoopProcessControl>([target](int code) { target->exit(code); });
    // A browser has no keys to grab, no notification area and no login session: those record.
    facilities.global_shortcuts = std::make_shared<platform::FakeGlobalShortcuts>();
    facilities.notifier = std::make_shared<platform::FakeNotifier>();
    facilities.autostart = std::make_shared<platform::FakeAutostart>();
    facilities.os = std::make_shared<platform::OsInfo>(platform::os_info());
    // Dictation's clipboard, paste keystroke and middle-button hook only record as well (test
    // builds may make the hook refuse).
    facilities.clipboard = std::make_shared<platform::FakeClipboard>();
    facilities.keyboard = std::make_shared<platform::FakeKeyboard>();
    facilities.mouse_hook = std::make_shared<platform::FakeMiddleButtonHook>();
    // Permissions, the sound server, the converter and the screen are the machine's.
    options.facilities = lib::with_linux_desktop(std::move(options.facilities), core.runtime->timers());
    options.updater = std::make_shared<updater::UpdaterConfig>(core.updater.value_or(updater::UpdaterConfig{}));
    options.update_check = core.updater && core.updater->feed_url;
    TRY(lib::setup_hook(app, options));
    app.set_invoke_handler(commands::invoke_handler);
    return {};
}

}  // namespace tolvarin::bridge
