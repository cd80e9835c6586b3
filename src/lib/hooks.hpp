#pragma once
// The application's life cycle as a background assistant: closing windows never ends the process,
// moving the overlay remembers where it is, and a second launch shows the running copy's overlay.

#include "platform/single_instance.hpp"
#include "windows/desktop.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tolvarin::shell {
class App;
}

namespace tolvarin::lib {

// A request to end the event loop. Requests raised by the desktop itself (a window closed) carry
// no code; the application's own exit and the restart carry one.
struct ExitRequest {
    std::optional<int> code;
    std::function<void()> prevent_exit;
};

// Refuses every exit request without a code and hides the overlay instead.
void on_run_event(shell::App& app, const ExitRequest& request);

// A move of the overlay is saved in overlayPosition; a close of the overlay is the desktop asking
// to end, which is refused. Failures are dropped.
void on_window_event(shell::App& app, const std::string& label, windows::WindowEventKind kind);

// Shows the overlay; the second launch's arguments are ignored ("--hidden" included).
void on_second_instance(shell::App& app, const platform::SecondLaunch& launch);

}  // namespace tolvarin::lib
