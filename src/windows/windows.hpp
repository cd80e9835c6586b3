#pragma once
// The overlay, the dashboard and the dictation indicator: showing, hiding, placing and moving
// them, the event that tells the overlay's page whether it is visible, and the panel facility.
//
// Callers may be on any thread. Queries and position changes run on the main thread and the
// caller waits for them; panel show/hide/focus/level are posted there and not waited for.
// A window that does not exist is never an error: the operation does nothing.

#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/context.hpp"
#include "windows/desktop.hpp"
#include "windows/geometry.hpp"
#include "windows/panel.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tolvarin::shell {
class App;
class DatabaseGate;
class Window;
}  // namespace tolvarin::shell

namespace tolvarin::windows {

inline constexpr const char* kLogTarget = "tolvarin_lib::windows";
inline constexpr const char* kPanelLogTarget = "tolvarin_lib::windows::macos";

inline constexpr const char* kOverlayLabel = "overlay";
inline constexpr const char* kDashboardLabel = "dashboard";
inline constexpr const char* kDictationLabel = "dictation";
inline constexpr const char* kVisibilityEvent = "overlay:visibility";
// One step of the move shortcuts, in logical pixels.
inline constexpr double kMoveStep = 24.0;

// The panel facility: the desktop layer and the registry of panels, managed by the application.
class PanelFacility {
public:
    explicit PanelFacility(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}
    Desktop& desktop() { return *desktop_; }
    PanelRegistry& registry() { return registry_; }
    // Whether the overlay was last hidden; any thread (listening reads it for its level meter).
    std::atomic<bool> overlay_hidden{false};
    // How long a window draws the database's heading itself before it says that its page did not
    // start (a page takes a second or two; one that has not drawn by then will not).
    std::chrono::milliseconds page_draw_wait{15000};
    // Whether the database can be used yet, for the headings windows draw until their pages have
    // drawn; none: always usable.
    std::shared_ptr<shell::DatabaseGate> database_gate;

private:
    std::shared_ptr<Desktop> desktop_;
    PanelRegistry registry_;
};

// The registered facility, or null.
std::shared_ptr<PanelFacility> panel_facility(shell::App& app);

// ---- overlay ----
// Places the overlay by the placement rule (failures logged as "overlay placement: {}"), then shows it.
void show_overlay(shell::App& app);
// Posts the non-activating show and tells the overlay's page; always succeeds.
Status show_overlay_panel(shell::App& app);
// Posts the hide and tells the overlay's page; always succeeds.
Status hide_overlay(shell::App& app);
// Hides a visible overlay, shows a hidden one.
void toggle_overlay(shell::App& app);
bool overlay_visible(shell::App& app);
// Writes the overlay's logical position into the setting overlayPosition without waiting for the
// file: the position is read now, `done` gets the outcome once it is saved (on the settings store's
// saving thread, or at once when there is no overlay window).
void save_overlay_position_then(shell::App& app, std::function<void(Status)> done);
// The same for moves nobody waits for: a failed save is logged.
void queue_overlay_position_save(shell::App& app);
// Moves the overlay by (dx, dy) logical pixels from where it is, then saves the position.
Status move_overlay(shell::App& app, double dx, double dy);
// Converts the overlay window into the overlay panel: level 4, borderless, on every workspace.
// Errors: the conversion's (Shell), or Message "panel style: {}".
Status make_overlay_panel(shell::App& app);

// ---- dashboard ----
shell::WindowDecl dashboard_window();
// Shows, un-minimises and focuses the dashboard, creating it on first use.
Status show_dashboard(shell::App& app);
// Hides it; the window and its page stay alive.
Status hide_dashboard(shell::App& app);
// Main thread, after the database's state changed: the windows that still draw its screen
// themselves show the new heading, or their pages once the database is ready.
void follow_database_state(shell::App& app);
// Main thread: the window's page has drawn (the database's screen or its own view), which is now
// shown instead of the window's own drawing.
void page_drew(shell::App& app, const std::string& label);
Status toggle_dashboard(shell::App& app);
bool dashboard_visible(shell::App& app);
// Keeps the dashboard out of the taskbar and the window switcher while `behavior.hideAppIcon` is
// on (the overlay and the indicator never show there); a dashboard made later follows the setting.
Status apply_app_icon_policy(shell::App& app, bool hidden);

// {"overlayVisible": bool, "dashboardVisible": bool}
json::Value window_state(shell::App& app);

// ---- dictation indicator ----
shell::WindowDecl dictation_window();
// Creates the indicator window (unless it exists) and converts it into the indicator panel.
Status create_dictation_indicator(shell::App& app);
// Moves the indicator next to `at` (the pointer when not given; indicator_position); false when
// there is no indicator.
Result<bool> place_dictation_indicator(shell::App& app,
                                       std::optional<std::pair<double, double>> at = std::nullopt);
// Posts the indicator's show (front, no focus taken) or hide to the main thread; the hide is
// skipped when `still_wanted` says no there.
void show_dictation_indicator(shell::App& app);
void hide_dictation_indicator(shell::App& app, std::function<bool()> still_wanted = {});

// ---- placement ----
// The display list, primary display first.
Result<std::vector<Rect>> overlay_monitor(shell::App& app);
// The placement rule for the window's rectangle; none: leave it where it is.
Result<std::optional<std::pair<double, double>>> place_overlay(shell::App& app, const Rect& window,
                                                               const std::vector<Rect>& displays);
Status set_window_position(shell::Window& window, double x, double y);
// The window's outer rectangle in logical pixels.
Rect window_rect(shell::Window& window);
// A window as the X server sees it: its outer rectangle in screen pixels (logical × the desktop's
// scale, the unit of the XRandR monitors) and whether it is shown.
struct WindowOnScreen {
    Rect rect;
    bool visible = false;
};
// None when the window does not exist.
Result<std::optional<WindowOnScreen>> window_on_screen(shell::App& app, const std::string& label);

// ---- main-thread closures ----
void show_overlay_on_main_thread(shell::App& app);
void hide_overlay_on_main_thread(shell::App& app);
// The focus_input shortcut: the overlay's panel takes the keyboard.
void focus_overlay_on_main_thread(shell::App& app);
// After always-on-top changed: level 4 when on, else 0.
void overlay_panel_op_on_main_thread(shell::App& app, bool always_on_top);

}  // namespace tolvarin::windows
