// The application's life cycle as a background assistant: closing, moving and second launches.

#include "lib/hooks.hpp"

#include "windows/windows.hpp"

namespace tolvarin::lib {

void on_run_event(shell::App& app, const ExitRequest& request) {
    if (request.code) return;
    if (request.prevent_exit) request.prevent_exit();
    ignore(windows::hide_overlay(app), "hiding the overlay");
}

void on_window_event(shell::App& app, const std::string& label, windows::WindowEventKind kind) {
    if (label != windows::kOverlayLabel) return;
    switch (kind) {
        case windows::WindowEventKind::Moved:
            // A drag moves the window many times a second: the saves queue up off this thread.
            windows::queue_overlay_position_save(app);
            break;
        case windows::WindowEventKind::CloseRequested:
            // The shell only hides a closed overlay; the loop goes on either way.
            on_run_event(app, ExitRequest{std::nullopt, nullptr});
            break;
    }
}

void on_second_instance(shell::App& app, const platform::SecondLaunch&) { windows::show_overlay(app); }

}  // namespace tolvarin::lib
