#pragma once
// The application and window commands: quit, the dashboard, the overlay and the window state.

#include "commands/command.hpp"

namespace tolvarin::commands {

inline constexpr double kOverlayMinHeight = 56.0;
// A size change smaller than this (logical pixels, per dimension) is not worth a resize.
inline constexpr double kResizeTolerance = 0.5;

Reply app_quit(Call& call);
Reply database_state(Call& call);
Reply database_retry(Call& call);
Reply database_drawn(Call& call);
Reply dashboard_open(Call& call);
Reply dashboard_close(Call& call);
Reply dashboard_toggle(Call& call);
Reply window_state(Call& call);
Reply overlay_hide(Call& call);
Reply overlay_show(Call& call);
// Sizes the overlay to the page's content, keeping its horizontal centre and top edge.
Reply overlay_resize(Call& call);
Reply overlay_position_saved(Call& call);

}  // namespace tolvarin::commands
