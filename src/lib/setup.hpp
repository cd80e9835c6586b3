#pragma once
// The one-time preparation of the running application, on the main thread, before the event loop:
// panel facility, settings, database, managed state, background work, the overlay panel, the
// dashboard on first start, the dictation indicator. Every slot of the application's services is
// written here (the program's and the bridge's start-up hand their parts in through the options).

#include "core/clock.hpp"
#include "core/error.hpp"

#include "meeting/notes.hpp"
#include "shell/services.hpp"

#include <chrono>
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
namespace tolvarin::calls {
class CallProbe;
}
namespace tolvarin::runtime {
class Runtime;
class TimerService;
}
namespace tolvarin::updater {
struct UpdaterConfig;
}
namespace tolvarin::stt {
struct SpeechServiceEndpoint;
}
namespace tolvarin::integrations {
struct Options;
}

namespace tolvarin::lib {

inline constexpr const char* kLogTarget = "tolvarin_lib";

// The desktop's facilities, one per slot of the services.
using Facilities = shell::DesktopFacilities;

// The facilities as given, with the real Linux ones (X11, PulseAudio, ffmpeg) wherever one of
// clipboard, keyboard, permissions, audio devices, converter, screen grabber or mouse hook is null,
// and the Secret Service keyring where no keyring is given.
// None of them reaches the desktop before it is first used; the converter's runs are bounded on
// `timers` (the runtime's).
Facilities with_linux_desktop(Facilities given, runtime::TimerService& timers);

struct SetupOptions {
    // The desktop behind the panel facility.
    std::shared_ptr<windows::Desktop> desktop;
    // Where settings.json and tolvarin.db live; none: the application data directory.
    std::optional<std::filesystem::path> data_dir;
    // The database's and the background work's clock.
    const Clock* clock = &Clock::system();
    // Every task and blocking job of the application runs here; required.
    std::shared_ptr<runtime::Runtime> runtime;
    // Into the services' slots as they are; a null one stays empty (the part that uses it says
    // it is not available).
    Facilities facilities;
    // Outside services pointed elsewhere (loopback servers under the bridge); null: the real ones.
    std::shared_ptr<stt::SpeechServiceEndpoint> speech_endpoint;
    std::shared_ptr<integrations::Options> integrations;
    // The updater's feed, key, trust and tree; null: the application configuration's.
    std::shared_ptr<const updater::UpdaterConfig> updater;
    // Whether the hourly update check starts: the program itself turns it on; tests and tools
    // that point nothing at a loopback feed leave it off, so they never reach the maker's host.
    bool update_check = false;
    // What call detection asks of the desktop; null: PulseAudio and X11.
    std::shared_ptr<calls::CallProbe> call_probe;
    // An upgrade's long rebuild starts once a window has drawn the screen that tells of it, or after
    // this long without one (a window that cannot draw must not hold the database back).
    std::chrono::milliseconds first_draw_wait{5000};
    // How long a window draws the database's heading itself before it says that its page did not start.
    std::chrono::milliseconds page_draw_wait{15000};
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
