#pragma once
// Reading the screen: the monitors the X server reports and the pixels of a rectangle of the
// root window, as 8-bit RGBA.
//
//   auto grabber = platform::x11_screen_grabber();
//   auto monitors = grabber->monitors();           // XRandR's active monitors, at most 16
//   auto image = grabber->grab(monitors->front());  // XShmGetImage, XGetImage without MIT-SHM
//
// Error texts are the user's: "screen capture: {}" when the monitors cannot be listed or the
// pixels cannot be read, "screen capture failed: {}" when what came back is not a whole image;
// the inner detail names the X11 call that failed.

#include "core/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvarin::platform {

// Tightly packed rows of R, G, B, A bytes.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width × height × 4
};

// A rectangle in X screen pixels (the root window's coordinates).
struct ScreenRect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};

struct ScreenMonitor {
    ScreenRect rect;
    bool primary = false;
    bool operator==(const ScreenMonitor&) const = default;
};

inline constexpr std::size_t kMaxMonitors = 16;

class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;
    // The active monitors in the server's order, at most kMaxMonitors.
    virtual Result<std::vector<ScreenMonitor>> monitors() = 0;
    // The pixels of the rectangle as they are on screen now.
    virtual Result<RgbaImage> grab(const ScreenRect& rect) = 0;
};

// The X server of DISPLAY, or of `display_name` when given. Monitors and grabs share one
// connection, kept open with the shared-memory image of the last size (reopened after a failure).
std::shared_ptr<ScreenGrabber> x11_screen_grabber(std::optional<std::string> display_name = std::nullopt);

// Test stand-in: answers what it is given and records the rectangles asked for.
class FakeScreenGrabber final : public ScreenGrabber {
public:
    Result<std::vector<ScreenMonitor>> monitors() override { return monitor_answer; }
    Result<RgbaImage> grab(const ScreenRect& rect) override;

    Result<std::vector<ScreenMonitor>> monitor_answer = std::vector<ScreenMonitor>{};
    // Set: every grab fails with it. Else a grab answers a mid-grey image of the rectangle's size.
    std::optional<AppError> grab_error;
    // Set: grab throws, as a broken backend would.
    bool throw_in_grab = false;
    std::vector<ScreenRect> grabbed;
};

}  // namespace tolvarin::platform
