#pragma once
// The desktop layer on GTK 3 / X11. Panels are the shell's GTK windows with window-manager hints:
// keep-above for the level, sticky for every workspace, no taskbar or pager entry, a utility
// (overlay) or notification (indicator) type hint, and never focused when mapped; the indicator
// also refuses the focus and lets clicks through.
// Content protection has no X11 counterpart: a logged no-op. "Hide app icon" keeps the dashboard
// out of the taskbar, the pager and Alt+Tab.

#include "windows/desktop.hpp"

namespace tolvarin::windows {

// Needs GTK initialised (the shell's gtk_shell_init).
std::shared_ptr<Desktop> make_gtk_desktop();

}  // namespace tolvarin::windows
