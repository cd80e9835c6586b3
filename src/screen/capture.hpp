#pragma once
// Screenshots of the display the overlay is on, and of a region the user drags.
//
// Everything is compared in X screen pixels: the overlay's rectangle (the toolkit's logical
// pixels times the desktop's scale) against the XRandR monitors, so a scaled desktop captures the
// display the overlay is really on.

#include "core/error.hpp"
#include "platform/screen_grab.hpp"
#include "screen/image.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvarin::shell {
class App;
}

namespace tolvarin::screen {

using platform::ScreenMonitor;
using platform::ScreenRect;

inline constexpr const char* kLogTarget = "tolvarin_lib::screen";

// The application's own windows on the screen.
struct OwnWindows {
    // The overlay's rectangle, shown or not: it decides the display.
    std::optional<ScreenRect> overlay;
    // The overlay and the dictation indicator while they are shown. X11 cannot keep them out of a
    // capture, so the text recognition sees these areas blanked (answers must not come back as
    // screen text).
    std::vector<ScreenRect> shown;
};

// The first monitor whose half-open rectangle holds the overlay's centre, else the first primary,
// else the first; none for an empty list.
std::optional<std::size_t> choose_monitor(const std::vector<ScreenMonitor>& monitors,
                                          const std::optional<ScreenRect>& overlay);

// Paints the parts of `rects` (screen coordinates) that fall on `image` (which shows `area`) black.
void blank(RgbaImage& image, const ScreenRect& area, const std::vector<ScreenRect>& rects);

enum class OwnWindowsInCapture { Keep, Blank };

// The chosen monitor's pixels. Errors: "No display found.", the grabber's.
Result<RgbaImage> grab_display(platform::ScreenGrabber& grabber, const OwnWindows& own, OwnWindowsInCapture mode);
Result<ScreenshotImage> capture_display(platform::ScreenGrabber& grabber, const OwnWindows& own,
                                        OwnWindowsInCapture mode = OwnWindowsInCapture::Keep);

// Where the overlay and the indicator are, from the window shell; nothing when it cannot tell.
OwnWindows own_windows(shell::App& app);

// The interactive region capture: none when the user cancelled. The tool writes
// "tolvarin-region-{uuid}.png" in `folder` (the per-user runtime folder when none), which is
// deleted on every path. Errors: "screencapture: {}" (the tool cannot run), "read selection: {}".
struct RegionOptions {
    std::string program = "maim";
    std::optional<std::filesystem::path> folder;
};
Result<std::optional<ScreenshotImage>> capture_region(const RegionOptions& options = {});

}  // namespace tolvarin::screen
