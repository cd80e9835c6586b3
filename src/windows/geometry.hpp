#pragma once
// Display geometry in logical pixels and the overlay's placement rule. Pure functions: the window
// operations feed them what the desktop reports.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvarin::windows {

// A rectangle in logical pixels: top-left corner and size.
struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

// A display as the desktop reports it: physical position and size, and its scale factor.
struct Monitor {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    double scale = 1.0;
    bool operator==(const Monitor&) const = default;
};

// The overlay's distance from a display's top edge, and the horizontal centring factor.
inline constexpr double kTopMargin = 48.0;
inline constexpr double kCentre = 0.5;

Rect to_logical(const Monitor& monitor);

// The dictation pill: its size, where it goes from the pointer, and its margin from the right and
// bottom edges of the pointer's display.
inline constexpr double kIndicatorWidth = 232.0;
inline constexpr double kIndicatorHeight = 40.0;
inline constexpr double kIndicatorOffsetX = 18.0;
inline constexpr double kIndicatorOffsetY = 22.0;
inline constexpr double kIndicatorMargin = 4.0;

// The pill's top-left corner for a pointer at (px, py), logical: below right of the pointer, kept
// inside the right and bottom edges of the first display holding the pointer (no lower limit).
std::pair<double, double> indicator_position(double px, double py, const std::vector<Rect>& displays);

// One Rect per monitor in the desktop's order, except that monitors at the primary's physical
// position come first (stable); without a primary, or with one monitor, the order is kept.
std::vector<Rect> display_list(const std::vector<Monitor>& monitors, const std::optional<Monitor>& primary);

// Half-open: a point on the right or bottom edge is not inside.
bool contains(const Rect& display, double x, double y);

// Horizontally centred on the display (left-aligned when the window is wider), 48 px below its top.
std::pair<double, double> centred_at_top(const Rect& display, double window_width);

// Where the overlay goes before the placement rule is asked: the saved position, else centred at
// the top of the first display, else (0, 48).
std::pair<double, double> default_overlay_position(const std::optional<std::pair<double, double>>& saved,
                                                   const std::vector<Rect>& displays, double window_width);

// The placement rule: none keeps the window where it is. `cursor` (logical) is used only when
// following the cursor's display; it is none when the desktop could not tell.
std::optional<std::pair<double, double>> place(const Rect& window, const std::vector<Rect>& displays, bool follow_cursor,
                                               const std::optional<std::pair<double, double>>& cursor);

// "Rect { x: 1.0, y: 2.0, w: 3.0, h: 4.0 }" and "[Rect { ... }, ...]" for the placement log line.
std::string debug_string(const Rect& rect);
std::string debug_string(const std::vector<Rect>& rects);
std::string debug_string(const std::optional<std::pair<double, double>>& target);

}  // namespace tolvarin::windows
