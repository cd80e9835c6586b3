// Display geometry in logical pixels and the overlay's placement rule. Pure functions.

#include "windows/geometry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tolvarin::windows {
namespace {

// Debug form of a float: always with a fractional part ("360.0", "0.5").
std::string number(double v) {
    // Whole values below 1e15 get one decimal, so 360 gives "360.0". Infinities and NaN fail the
    // finite test and take the plain form.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{:.1f}", v);
    return fmt::format("{}", v);
}

}  // namespace

// The scale must not be zero. A 3840x2160 display at x 3840 with scale 2 becomes 1920x1080 at x
// 1920.
Rect to_logical(const Monitor& m) {
    return Rect{m.x / m.scale, m.y / m.scale, m.width / m.scale, m.height / m.scale};
}

std::vector<Rect> display_list(const std::vector<Monitor>& monitors, const std::optional<Monitor>& primary) {
    std::vector<Monitor> ordered = monitors;
    if (primary && ordered.size() >= 2) {
        // Monitors match the primary by position alone. Two at that position compare as equal,
        // which keeps the ordering valid and their order stable.
        std::stable_sort(ordered.begin(), ordered.end(), [&](const Monitor& a, const Monitor& b) {
            bool a_primary = a.x == primary->x && a.y == primary->y;
            bool b_primary = b.x == primary->x && b.y == primary->y;
            return a_primary && !b_primary;
        });
    }
    std::vector<Rect> rects;
    rects.reserve(ordered.size());
    for (const auto& m : ordered) rects.push_back(to_logical(m));
    return rects;
}

bool contains(const Rect& d, double x, double y) { return d.x <= x && x < d.x + d.w && d.y <= y && y < d.y + d.h; }

std::pair<double, double> indicator_position(double px, double py, const std::vector<Rect>& displays) {
    double x = px + kIndicatorOffsetX;
    double y = py + kIndicatorOffsetY;
    for (const Rect& d : displays) {
        if (!contains(d, px, py)) continue;
        // On a 1920x1080 display at the origin, a pointer at (1900, 1070) first gives (1918,
        // 1092), then is held to (1684, 1036). A pointer on no display keeps the plain offset.
        x = std::min(x, d.x + d.w - kIndicatorWidth - kIndicatorMargin);
        y = std::min(y, d.y + d.h - kIndicatorHeight - kIndicatorMargin);
        break;
    }
    return {x, y};
}

std::pair<double, double> centred_at_top(const Rect& d, double window_width) {
    // A 400 px window on a 1920 px display at x 0 lands at x 760. The min stops a wider window
    // from getting a negative shift.
    return {d.x + (d.w - std::min(window_width, d.w)) * kCentre, d.y + kTopMargin};
}

std::pair<double, double> default_overlay_position(const std::optional<std::pair<double, double>>& saved,
                                                   const std::vector<Rect>& displays, double window_width) {
    // The saved position is returned unchecked against the displays.
    if (saved) return *saved;
    if (!displays.empty()) return centred_at_top(displays.front(), window_width);
    return {0.0, kTopMargin};
}

std::optional<std::pair<double, double>> place(const Rect& w, const std::vector<Rect>& displays, bool follow_cursor,
                                               const std::optional<std::pair<double, double>>& cursor) {
    if (displays.empty()) return std::nullopt;
    const double cx = w.x + w.w * kCentre;
    const double cy = w.y + w.h * kCentre;
    if (follow_cursor && cursor) {
        auto under = std::find_if(displays.begin(), displays.end(),
                                  [&](const Rect& d) { return contains(d, cursor->first, cursor->second); });
        // Moves only when the window's centre is off the cursor's display. A cursor on no display
        // falls through to the check below.
        if (under != displays.end() && !contains(*under, cx, cy)) return centred_at_top(*under, w.w);
    }
    // The centre alone decides, so a window partly off the edge stays put while its centre is on
    // some display.
    bool on_a_display =
        std::any_of(displays.begin(), displays.end(), [&](const Rect& d) { return contains(d, cx, cy); });
    if (on_a_display) return std::nullopt;
    // The first display is the fallback; display_list puts the primary there when it is known.
    return centred_at_top(displays.front(), w.w);
}

std::string debug_string(const Rect& r) {
    return fmt::format("Rect {{ x: {}, y: {}, w: {}, h: {} }}", number(r.x), number(r.y), number(r.w), number(r.h));
}

std::string debug_string(const std::vector<Rect>& rects) {
    std::string out = "[";
    for (std::size_t i = 0; i < rects.size(); ++i) {
        // The separator goes before each element but the first, so an empty list gives "[]".
        if (i) out += ", ";
        out += debug_string(rects[i]);
    }
    return out + "]";
}

std::string debug_string(const std::optional<std::pair<double, double>>& target) {
    if (!target) return "None";
    return fmt::format("Some(({}, {}))", number(target->first), number(target->second));
}

}  // namespace tolvarin::windows
