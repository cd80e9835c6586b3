#pragma once
// The one-time preparation of the running application, on the main thread, before the event loop:
// panel facility, settings, database, managed state, background work, the overlay panel, the
// dashboard on first start, the dictation indicator.

#include "core/clock.hpp"
#include "core/error.hpp"

#include "meeting/notes.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tolvarin::shell {
class App;
}
namespace tolvarin::windows {
class Desktop;
}
namespace tolvarin::platform {
class Permissions;
class MiddleButtonHook;
}
namespace tolvarin::calls {
class CallProbe;
}
namespace tolvarin::runtime {
class Runtime;
}
namespace tolvarin::updater {
struct UpdaterConfig;
}

namespace tolvarin::lib {

inline constexpr const char* kLogTarget = "tolvarin_lib";

struct SetupOptions {
    // The desktop behind the panel facility.
    std::shared_ptr<windows::Desktop> desktop;
    // Where settings.json and tolvarin.db live; none: the application data directory.
    std::optional<std::filesystem::path> data_dir;
    // The database's and the background work's clock. Everything runs on the application's
    // runtime, which its builder puts into the services before the setup.
    const Clock* clock = &Clock::system();
    // Asked at start whether the microphone and the screen can be read (the dashboard opens on the
    // check when not); null: the one the application manages, else the system's.
    std::shared_ptr<platform::Permissions> permissions;
    // The updater's feed, key, trust and tree; null: the application configuration's.
    std::shared_ptr<const updater::UpdaterConfig> updater;
    // Whether the hourly update check starts: the program itself turns it on; tests and tools
    // that point nothing at a loopback feed leave it off, so they never reach the maker's host.
    bool update_check = false;
    // What call detection asks of the desktop; null: PulseAudio and X11.
    std::shared_ptr<calls::CallProbe> call_probe;
    // The middle mouse button of the dictation trigger; null: X11's.
    std::shared_ptr<platform::MiddleButtonHook> mouse_hook;
    // Called with each step's name as it begins (start-up order tests).
    std::function<void(std::string_view)> trace;
};

// Errors end start-up: the panel facility, settings, database and overlay steps; the rest is
// logged and start-up goes on.
Status setup_hook(shell::App& app, const SetupOptions& options);

// A meeting's finishing work beyond the notes: the upload scheduled, the automatic deliveries
// awaited.
meeting::FinishingSteps meeting_finishing_steps(shell::App& app);

}  // namespace tolvarin::lib
