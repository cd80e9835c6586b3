#include "bridge/startup.hpp"

#include "commands/dispatch.hpp"
#include "lib/setup.hpp"
#include "platform/global_shortcuts.hpp"
#include "windows/fake_desktop.hpp"

#include <memory>

namespace tolvarin::bridge {

Status start_core(shell::App& app) {
    TRY(app.create_declared_windows());
    // The application's own setup over a desktop that only records what is asked of it:
    // settings, database, managed state and background work are the real ones.
    // Global shortcuts go to a facility that records them: a browser has no keys to grab.
    app.state().manage<platform::GlobalShortcuts>(std::make_shared<platform::FakeGlobalShortcuts>());
    lib::SetupOptions options;
    options.desktop = std::make_shared<windows::FakeDesktop>();
    TRY(lib::setup_hook(app, options));
    app.set_invoke_handler(commands::invoke_handler);
    return {};
}

}  // namespace tolvarin::bridge
