// Dictation's X11 clipboard owner and middle-button hook against a real X server (an Xvfb of the
// process's own: the clipboard and the pointer are the whole display's, and other tests' windows
// and selections must not meet them), with plain Xlib clients in the roles of other applications.
#include "platform/desktop_input.hpp"
#include "tests/support/private_display.hpp"

// Google Test before Xlib: Xlib's None and Status are macros.
#include <gtest/gtest.h>

#include "tests/support/x11_clients.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#undef Status

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tolvarin::platform {
namespace {

using namespace std::chrono_literals;

// Made before the process-wide clipboard owner, so it goes after it at exit.
bool have_display() { return test_support::use_private_display(); }

using test_support::next_x_event;
using test_support::OtherOwner;
using test_support::paste_target;
using test_support::ClickTarget;
using test_support::eventually;


TEST(X11Clipboard, TakesServesAndRestoresAnotherApplicationsContents) {
    if (!have_display()) GTEST_SKIP() << "needs Xvfb (scripts/with-services.sh)";
    auto clipboard = x11_clipboard();
    std::string image(300 * 1024, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
    const ClipboardContents previous{{"UTF8_STRING", "before"}, {"image/png", image}};
    auto other = std::make_unique<OtherOwner>(previous);

    const auto changes = clipboard->change_count();
    auto saved = clipboard->contents();
    EXPECT_EQ(saved, previous);

    ASSERT_TRUE(clipboard->set_text("dictated text").ok());
    EXPECT_GT(clipboard->change_count(), changes);
    for (const char* target : {"UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"}) {
        EXPECT_EQ(paste_target(target), "dictated text") << target;
    }
    // The other application hears of it on its own connection, in its own time.
    EXPECT_TRUE(eventually([&] { return other->lost(); }));
    other.reset();  // the other application quits: we keep serving what we restore

    ASSERT_TRUE(clipboard->set_contents(saved).ok());
    EXPECT_EQ(paste_target("UTF8_STRING"), "before");
    EXPECT_EQ(paste_target("image/png"), image);  // larger than one piece: INCR, byte for byte

    const auto before_drop = clipboard->change_count();
    ASSERT_TRUE(clipboard->set_contents({}).ok());
    EXPECT_GT(clipboard->change_count(), before_drop);
    EXPECT_EQ(paste_target("UTF8_STRING"), std::nullopt);
    EXPECT_TRUE(clipboard->contents().empty());
}

// A real press and release of the middle button, as the X server gets it from a device.
void press_middle(std::optional<std::pair<int, int>> at = std::nullopt) {
    Display* d = XOpenDisplay(nullptr);
    if (at) XTestFakeMotionEvent(d, -1, at->first, at->second, CurrentTime);
    XTestFakeButtonEvent(d, Button2, True, CurrentTime);
    XTestFakeButtonEvent(d, Button2, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

TEST(X11MiddleButtonHook, RefusedWhileHeldElsewhereThenTakesPassesAndGivesBack) {
    if (!have_display()) GTEST_SKIP() << "needs Xvfb (scripts/with-services.sh)";
    // Another program's passive grab of the middle button on the root window.
    Display* holder = XOpenDisplay(nullptr);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_ButtonPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
    XIGrabButton(holder, XIAllMasterDevices, Button2, DefaultRootWindow(holder), None, XIGrabModeAsync,
                 XIGrabModeAsync, False, &mask, 1, &any);
    XSync(holder, False);

    std::atomic<bool> take{false};
    std::atomic<int> downs{0}, ups{0};
    std::mutex at_m;
    std::optional<MiddleButtonHook::ScreenPoint> taken_at;
    auto decide = [&](bool down, std::optional<MiddleButtonHook::ScreenPoint> at, std::optional<MiddleButtonHook::ServerTime>) {
        (down ? downs : ups)++;
        if (down && take) {
            std::lock_guard lock(at_m);
            taken_at = at;
        }
        return down ? take.load() : true;
    };
    auto hook = x11_middle_button_hook();
    auto refused = hook->install(decide);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "The X server refused the mouse hook: another program holds the middle button.");
    XCloseDisplay(holder);
    ASSERT_TRUE(hook->install(decide).ok());
    ASSERT_TRUE(hook->install(decide).ok());  // installed once

    ClickTarget target;
    press_middle();  // passed on: the application gets it
    ASSERT_TRUE(eventually([&] { return target.presses() == 1; }));
    EXPECT_EQ(downs, 1);

    take = true;
    // taken: the application never sees it, the release comes to the hook too
    press_middle(std::make_pair(123, 45));
    ASSERT_TRUE(eventually([&] { return ups == 1; }));
    {
        std::lock_guard lock(at_m);
        EXPECT_EQ(taken_at, std::make_optional(std::make_pair(123.0, 45.0)));  // where it was pressed
    }
    ASSERT_TRUE(hook->click().ok());  // given back: exactly one click reaches the application
    ASSERT_TRUE(eventually([&] { return target.presses() == 2; }));
    EXPECT_EQ(downs, 2);  // our own click was not asked about
    press_middle();
    ASSERT_TRUE(eventually([&] { return ups == 2; }));
    EXPECT_EQ(target.presses(), 2);
}

// A click asked to be given back while a new press holds the button is not posted into that hold
// but once it ends, and every press after it is still asked about.
TEST(X11MiddleButtonHook, AClickAskedForWhileANewPressHoldsLeavesTheNextPressesToTheHook) {
    if (!have_display()) GTEST_SKIP() << "needs Xvfb (scripts/with-services.sh)";
    std::atomic<int> downs{0}, ups{0};
    std::shared_ptr<MiddleButtonHook> hook = x11_middle_button_hook();
    ASSERT_TRUE(hook->install([&](bool down, std::optional<MiddleButtonHook::ScreenPoint>,
                                  std::optional<MiddleButtonHook::ServerTime>) {
                        (down ? downs : ups)++;
                        // The click of the dictation before arrives just as this press is taken.
                        if (down && downs == 1) EXPECT_TRUE(hook->click().ok());
                        return true;
                    })
                    .ok());
    ClickTarget target;
    Display* mouse = XOpenDisplay(nullptr);
    XTestFakeButtonEvent(mouse, Button2, True, CurrentTime);
    XSync(mouse, False);
    ASSERT_TRUE(eventually([&] { return downs == 1; }));
    EXPECT_EQ(target.presses(), 0);
    XTestFakeButtonEvent(mouse, Button2, False, CurrentTime);
    XSync(mouse, False);
    ASSERT_TRUE(eventually([&] { return ups == 1 && target.presses() == 1; }));
    for (int press = 2; press <= 3; ++press) {
        press_middle();
        ASSERT_TRUE(eventually([&] { return downs == press && ups == press; })) << "press " << press;
    }
    EXPECT_EQ(target.presses(), 1);
    XCloseDisplay(mouse);
}

// A quick click, then a press held elsewhere, reaching the server in one go (as on a busy machine,
// before the hook could answer the first press): every event reaches the hook, each with its place.
TEST(X11MiddleButtonHook, AQuickClickThenAHeldPressInOneGoReachTheHookWithTheirPlaces) {
    if (!have_display()) GTEST_SKIP() << "needs Xvfb (scripts/with-services.sh)";
    std::mutex m;
    std::vector<std::pair<bool, std::optional<MiddleButtonHook::ScreenPoint>>> seen;
    std::shared_ptr<MiddleButtonHook> hook = x11_middle_button_hook();
    ASSERT_TRUE(hook->install([&](bool down, std::optional<MiddleButtonHook::ScreenPoint> at,
                                  std::optional<MiddleButtonHook::ServerTime>) {
                        std::lock_guard lock(m);
                        seen.emplace_back(down, at);
                        return true;
                    })
                    .ok());
    ClickTarget target;
    Display* mouse = XOpenDisplay(nullptr);
    XTestFakeMotionEvent(mouse, -1, 200, 120, CurrentTime);
    XTestFakeButtonEvent(mouse, Button2, True, CurrentTime);
    XTestFakeButtonEvent(mouse, Button2, False, CurrentTime);
    XTestFakeMotionEvent(mouse, -1, 300, 220, CurrentTime);
    XTestFakeButtonEvent(mouse, Button2, True, CurrentTime);
    XSync(mouse, False);
    auto count = [&] {
        std::lock_guard lock(m);
        return seen.size();
    };
    ASSERT_TRUE(eventually([&] { return count() == 3; })) << count() << " events reached the hook";
    XTestFakeButtonEvent(mouse, Button2, False, CurrentTime);
    XSync(mouse, False);
    ASSERT_TRUE(eventually([&] { return count() == 4; }));
    std::lock_guard lock(m);
    using Seen = std::pair<bool, std::optional<MiddleButtonHook::ScreenPoint>>;
    EXPECT_EQ(seen, (std::vector<Seen>{{true, std::make_pair(200.0, 120.0)},
                                        {false, std::make_pair(200.0, 120.0)},
                                        {true, std::make_pair(300.0, 220.0)},
                                        {false, std::make_pair(300.0, 220.0)}}));
    EXPECT_EQ(target.presses(), 0);
    XCloseDisplay(mouse);
}

// Quick clicks in a row reaching the server in one go (a busy machine), then a press held: the
// clicks each release asks back are all given, in order, never into the hold but at its end, and
// the hold stays the hook's. Asked back with nothing behind it, a click goes at its release.
TEST(X11MiddleButtonHook, EveryQuickClickAskedBackReachesTheApplication) {
    if (!have_display()) GTEST_SKIP() << "needs Xvfb (scripts/with-services.sh)";
    std::atomic<int> downs{0}, ups{0};
    std::atomic<bool> quick{true};
    std::shared_ptr<MiddleButtonHook> hook = x11_middle_button_hook();
    ASSERT_TRUE(hook->install([&](bool down, std::optional<MiddleButtonHook::ScreenPoint>,
                                  std::optional<MiddleButtonHook::ServerTime>) {
                        (down ? downs : ups)++;
                        if (!down && quick) EXPECT_TRUE(hook->click().ok());
                        return true;
                    })
                    .ok());
    ClickTarget target;
    press_middle();
    ASSERT_TRUE(eventually([&] { return ups == 1 && target.presses() == 1; }));

    Display* mouse = XOpenDisplay(nullptr);
    for (int click = 0; click < 3; ++click) {
        XTestFakeButtonEvent(mouse, Button2, True, CurrentTime);
        XTestFakeButtonEvent(mouse, Button2, False, CurrentTime);
    }
    XTestFakeButtonEvent(mouse, Button2, True, CurrentTime);  // then held
    XSync(mouse, False);
    ASSERT_TRUE(eventually([&] { return downs == 5 && ups == 4; }));
    EXPECT_EQ(target.presses(), 1) << "a click was given into the hold";
    quick = false;  // the hold was a dictation
    XTestFakeButtonEvent(mouse, Button2, False, CurrentTime);
    XSync(mouse, False);
    ASSERT_TRUE(eventually([&] { return ups == 5 && target.presses() == 4; })) << target.presses();
    XCloseDisplay(mouse);
}

// The hook hears when the server saw each event: a hold is measured as the user made it, however
// late the hook's thread hears of it.
TEST(X11MiddleButtonHook, EventsCarryTheServersTimes) {
    if (!have_display()) GTEST_SKIP() << "needs Xvfb (scripts/with-services.sh)";
    std::mutex m;
    std::vector<std::optional<MiddleButtonHook::ServerTime>> times;
    std::shared_ptr<MiddleButtonHook> hook = x11_middle_button_hook();
    ASSERT_TRUE(hook->install([&](bool, std::optional<MiddleButtonHook::ScreenPoint>,
                                  std::optional<MiddleButtonHook::ServerTime> when) {
                        std::lock_guard lock(m);
                        times.push_back(when);
                        return true;
                    })
                    .ok());
    Display* mouse = XOpenDisplay(nullptr);
    XTestFakeButtonEvent(mouse, Button2, True, CurrentTime);
    XTestFakeButtonEvent(mouse, Button2, False, 300);  // the server releases 300 ms later
    XSync(mouse, False);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return times.size() == 2;
    }));
    std::lock_guard lock(m);
    ASSERT_TRUE(times[0] && times[1]);
    EXPECT_GE(*times[1] - *times[0], 300ms);
    XCloseDisplay(mouse);
}

// Not taking: the applications get the button and the hook is not asked; taking again takes it.
TEST(X11MiddleButtonHook, NotTakingLeavesTheButtonToTheApplicationsUntilTakenAgain) {
    if (!have_display()) GTEST_SKIP() << "needs Xvfb (scripts/with-services.sh)";
    std::atomic<int> downs{0}, ups{0};
    std::shared_ptr<MiddleButtonHook> hook = x11_middle_button_hook();
    ASSERT_TRUE(hook->install([&](bool down, std::optional<MiddleButtonHook::ScreenPoint>,
                                  std::optional<MiddleButtonHook::ServerTime>) {
                        (down ? downs : ups)++;
                        return true;
                    })
                    .ok());
    ClickTarget target;
    ASSERT_TRUE(hook->take(false).ok());
    for (int click = 1; click <= 2; ++click) {
        press_middle();
        ASSERT_TRUE(eventually([&] { return target.presses() == click; })) << "click " << click;
    }
    EXPECT_EQ(downs + ups, 0);

    ASSERT_TRUE(hook->take(true).ok());
    press_middle();
    ASSERT_TRUE(eventually([&] { return downs == 1 && ups == 1; }));
    EXPECT_EQ(target.presses(), 2);
}

}  // namespace
}  // namespace tolvarin::platform
