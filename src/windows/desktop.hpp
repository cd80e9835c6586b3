#pragma once
// What the window operations need of the desktop beyond the shell's windows: the displays, the
// cursor, native window properties, the panel conversion and the windows' move and close events.
// Main thread only; the window operations take care of getting there.

#include "core/error.hpp"
#include "windows/geometry.hpp"
#include "windows/panel.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvarin::shell {
class Window;
}

namespace tolvarin::windows {

enum class WindowEventKind { Moved, CloseRequested };

class Desktop {
public:
    using EventHandler = std::function<void(const std::string& label, WindowEventKind kind)>;

    virtual ~Desktop() = default;

    // Every display the desktop offers, and the primary one (none when it names none).
    virtual Result<std::vector<Monitor>> monitors() = 0;
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    // The pointer's position in physical pixels.
    virtual Result<std::pair<double, double>> cursor_position() = 0;

    // Keeps the window out of screenshots and screen sharing.
    virtual Status set_content_protected(shell::Window& window, bool on) = 0;
    virtual Status set_visible_on_all_workspaces(shell::Window& window, bool on) = 0;
    // Clicks pass through to what lies beneath.
    virtual Status set_ignore_cursor_events(shell::Window& window, bool ignore) = 0;
    // Keeps the window out of the taskbar, the pager and the window switcher (or brings it back).
    virtual Status set_skip_taskbar(shell::Window& window, bool skip) = 0;

    // Turns the window into a panel of the kind (not registered: the caller does that).
    // Errors read "Failed to get NSWindow: " followed by the reason, or "Failed to retain panel".
    virtual Result<std::shared_ptr<Panel>> make_panel(shell::Window& window, PanelKind kind) = 0;

    // Reports moves of the window and requests to close it; once per window.
    virtual void watch(shell::Window& window, EventHandler handler) = 0;
};

}  // namespace tolvarin::windows
