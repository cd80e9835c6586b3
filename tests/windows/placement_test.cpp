/*
 * Checks the geometry that decides where the overlay goes, using tables of windows, displays and
 * cursor positions. The functions under test take values and return values, so no window or
 * desktop is needed. One table covers moving an overlay that is about to show, another its first
 * position, and the rest the display list both rely on and the text form of the types. Displays
 * are in logical pixels with the primary first, and several expected positions follow from that
 * order.
 */
#include "windows/geometry.hpp"

#include <gtest/gtest.h>

namespace tolvarin::windows {
namespace {

using Point = std::optional<std::pair<double, double>>;

// The two displays touch at x = 1440, which lets the cases test which side owns a shared edge.
// kLeft covers x from 0 up to but not including 1440, kRight from 1440 up to but not including
// 3360.
const Rect kLeft{0, 0, 1440, 900};
const Rect kRight{1440, 0, 1920, 1080};

TEST(Placement, Rule) {
    struct Case {
        const char* name;
        Rect window;
        std::vector<Rect> displays;
        bool follow;
        Point cursor;
        // Empty means that the overlay stays where it is; a value is the new top left corner.
        Point expected;
    };
    // A window counts as on a display when its centre is. At x = 1000 and 720 wide the centre is
    // 1360, still on kLeft; at x = 1080 it is 1440, already off. A new position is centred and 48
    // below the top: on kRight x = 1440 + (1920 - 720) / 2 = 2040. On the display 600 wide,
    // centring would give 100 - 60 = 40, so the left edge at 100 is used instead. A cursor on no
    // display leaves the decision to the centre rule.
    const Case cases[] = {
        {"no display: stay", {5000, 5000, 720, 56}, {}, false, std::nullopt, std::nullopt},
        {"centre on a display: stay", {100, 100, 720, 56}, {kLeft}, false, std::nullopt, std::nullopt},
        {"hanging off the edge, centre still on: stay", {1000, -20, 720, 56}, {kLeft}, false, std::nullopt,
         std::nullopt},
        {"centre on the second display: stay", {2000, 300, 720, 56}, {kLeft, kRight}, false, std::nullopt,
         std::nullopt},
        {"entirely off every display: primary, centred, 48 below its top", {-3000, -3000, 720, 56}, {kLeft, kRight},
         false, std::nullopt, std::make_pair(360.0, 48.0)},
        {"centre exactly on the right edge is off (half-open)", {1440 - 360, 0, 720, 56}, {kLeft}, false,
         std::nullopt, std::make_pair(360.0, 48.0)},
        {"display narrower than the overlay: its left edge", {-3000, 0, 720, 56}, {{100, 50, 600, 400}}, false,
         std::nullopt, std::make_pair(100.0, 98.0)},
        {"follow: cursor on another display moves there", {100, 100, 720, 56}, {kLeft, kRight}, true,
         std::make_pair(2000.0, 500.0), std::make_pair(1440.0 + 600.0, 48.0)},
        {"follow: cursor on the overlay's display: stay", {100, 100, 720, 56}, {kLeft, kRight}, true,
         std::make_pair(50.0, 50.0), std::nullopt},
        {"follow: cursor on no display falls back", {100, 100, 720, 56}, {kLeft, kRight}, true,
         std::make_pair(-50.0, -50.0), std::nullopt},
        {"follow: cursor on no display, overlay off: primary", {-3000, 0, 720, 56}, {kLeft, kRight}, true,
         std::make_pair(-50.0, -50.0), std::make_pair(360.0, 48.0)},
        {"follow: cursor on the shared edge belongs to the right display", {100, 100, 720, 56}, {kLeft, kRight}, true,
         std::make_pair(1440.0, 10.0), std::make_pair(2040.0, 48.0)},
        {"follow: cursor on the right edge of the last display is nowhere", {100, 100, 720, 56}, {kLeft, kRight},
         true, std::make_pair(3360.0, 10.0), std::nullopt},
        {"follow off ignores the cursor", {100, 100, 720, 56}, {kLeft, kRight}, false, std::make_pair(2000.0, 500.0),
         std::nullopt},
        {"display below the primary, with an offset origin", {-3000, 0, 720, 56}, {{-1280, -1024, 1280, 1024}}, false,
         std::nullopt, std::make_pair(-1280.0 + 280.0, -1024.0 + 48.0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(place(c.window, c.displays, c.follow, c.cursor), c.expected) << c.name;
    }
}

TEST(Placement, DefaultPosition) {
    struct Case {
        const char* name;
        Point saved;
        std::vector<Rect> displays;
        double width;
        std::pair<double, double> expected;
    };
    // A saved position is returned as it is, even with a negative y or without displays. Otherwise
    // the overlay is centred on the first display: 1440 + (1920 - 720) / 2 = 2040 for kRight. An
    // overlay wider than its display starts at the left edge, 10, and not at 10 - 110 = -100. With
    // no display at all the result is 0, 48.
    const Case cases[] = {
        {"1440-wide primary at the origin, 720-wide overlay", std::nullopt, {kLeft, kRight}, 720, {360, 48}},
        {"saved position wins", std::make_pair(12.5, -3.0), {kLeft}, 720, {12.5, -3.0}},
        {"saved position wins without displays", std::make_pair(7.0, 8.0), {}, 720, {7, 8}},
        {"no display, nothing saved", std::nullopt, {}, 720, {0, 48}},
        {"overlay wider than the primary", std::nullopt, {{10, 20, 500, 400}}, 720, {10, 68}},
        {"primary not at the origin", std::nullopt, {kRight}, 720, {1440 + 600, 48}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_overlay_position(c.saved, c.displays, c.width), c.expected) << c.name;
    }
}

TEST(Placement, DisplayListPutsThePrimaryFirstInLogicalPixels) {
    // Monitors come in physical pixels with a scale as the last value. Dividing by it makes the
    // first one 1440 by 900, while the other two, at scale 1, keep their numbers.
    const Monitor a{0, 0, 2880, 1800, 2.0};
    const Monitor b{2880, 0, 1920, 1080, 1.0};
    const Monitor c{4800, 0, 1920, 1080, 1.0};
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        std::optional<Monitor> primary;
        std::vector<Rect> expected;
    };
    // The primary is moved and not copied, so three monitors give three displays. In the last row
    // a primary is named but the list is empty, and the result stays empty: the primary is not
    // added on its own.
    const Case cases[] = {
        {"primary last moves to the front, others keep their order", {a, c, b}, b,
         {{2880, 0, 1920, 1080}, {0, 0, 1440, 900}, {4800, 0, 1920, 1080}}},
        {"no primary keeps the desktop's order", {b, a}, std::nullopt, {{2880, 0, 1920, 1080}, {0, 0, 1440, 900}}},
        {"one monitor", {a}, a, {{0, 0, 1440, 900}}},
        {"none", {}, a, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_list(c.monitors, c.primary), c.expected) << c.name;
    }
}

TEST(Placement, DebugForm) {
    // Whole numbers keep one decimal, so 360 prints as 360.0, and an optional point prints as None
    // or Some with the pair in its own parentheses. The comparison is exact, so a change in
    // spacing or field order fails it.
    EXPECT_EQ(debug_string(Rect{360, 48, 720, 56.5}), "Rect { x: 360.0, y: 48.0, w: 720.0, h: 56.5 }");
    EXPECT_EQ(debug_string(std::vector<Rect>{{0, 0, 1, 1}, {1, 1, 2, 2}}),
              "[Rect { x: 0.0, y: 0.0, w: 1.0, h: 1.0 }, Rect { x: 1.0, y: 1.0, w: 2.0, h: 2.0 }]");
    EXPECT_EQ(debug_string(Point{}), "None");
    EXPECT_EQ(debug_string(Point{std::make_pair(360.0, 48.0)}), "Some((360.0, 48.0))");
}

}  // namespace
}  // namespace tolvarin::windows
