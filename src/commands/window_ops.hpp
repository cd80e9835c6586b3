#pragma once
// The window operations the application commands use: overlay and dashboard show, hide and
// visibility, and saving the overlay's position. Main thread only.
//
// These are the plain forms over shell::App (no overlay placement across displays, no panel
// levels); the windows module takes them over when it lands and the commands call it instead.

#include "core/error.hpp"
#include "core/json.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"

namespace tolvarin::commands::window_ops {

inline constexpr const char* kOverlay = "overlay";
inline constexpr const char* kDashboard = "dashboard";

// A missing window is not visible.
bool overlay_visible(shell::App& app);
bool dashboard_visible(shell::App& app);
// {"overlayVisible", "dashboardVisible"}
json::Value window_state(shell::App& app);

// Shows or hides the overlay and tells its page ("overlay:visibility" true or false).
void show_overlay(shell::App& app);
void hide_overlay(shell::App& app);

// Shows, un-minimises and focuses the dashboard, creating it when it does not exist yet.
Status show_dashboard(shell::App& app);
// Hides the dashboard when it exists.
Status hide_dashboard(shell::App& app);

// Stores the overlay's logical position in `overlayPosition`; nothing when there is no overlay.
Status save_overlay_position(shell::App& app, settings::SettingsStore& store);

// The dashboard window as it is created.
shell::WindowDecl dashboard_window();

}  // namespace tolvarin::commands::window_ops
