// Display capture: which monitor is read, the real X server's pixels and monitors (XRandR
// monitors defined with XRRSetMonitor on a private Xvfb), the window shell's overlay rectangle in
// screen pixels, and the screenshot_capture command.

#include "screen/capture.hpp"
#include "tests/commands/fixture.hpp"
#include "tests/screen/jpeg_probe.hpp"
#include "tests/screen/x_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace tolvarin::screen {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using platform::FakeScreenGrabber;

// Tests a screenshot's path from the choice of a monitor to the JPEG that the command returns.
// Tables and a fake grabber cover the choice, the error texts and the blanking of own windows; the
// X11Capture fixture then reads pixels that the test has painted on a real X server, and
// CaptureCommand sends the command through the application. Two units of size meet here: monitors
// and grabbed images are in screen pixels, while windows are placed in logical units and must be
// scaled before the two are compared. Rectangles are half-open throughout, so a shared edge
// belongs to the monitor on its right or below it.
ScreenMonitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, bool primary = false) {
    return ScreenMonitor{ScreenRect{x, y, w, h}, primary};
}

TEST(ChooseMonitor, CentreDecidesWithHalfOpenEdgesThenPrimaryThenFirst) {
    // The primary is second here, so a fallback to the primary (index 1) can be told from a
    // fallback to the first monitor (index 0).
    const std::vector<ScreenMonitor> pair = {monitor(0, 0, 960, 1080), monitor(960, 0, 960, 1080, true)};
    const std::vector<ScreenMonitor> stacked = {monitor(0, 0, 1920, 1080, true), monitor(0, 1080, 1920, 1080)};
    const std::vector<ScreenMonitor> no_primary = {monitor(0, 0, 960, 1080), monitor(960, 0, 960, 1080)};
    struct Case {
        const char* name;
        // A reference, so the rows share the lists above. The empty list in the last row is a
        // temporary whose life is extended to that of the table.
        const std::vector<ScreenMonitor>& monitors;
        std::optional<ScreenRect> overlay;
        std::optional<std::size_t> want;
    };
    // The centre is the origin plus half the size. An overlay at x 860 with width 200 has its
    // centre at 960, the first column of the right monitor, while one at 859 has it at 959, the
    // last of the left. At 1820 the centre is 1920, one past the screen, so the primary is taken
    // although half of the overlay is still visible.
    const Case cases[] = {
        {"centre on the left half", pair, ScreenRect{100, 100, 400, 300}, 0},
        {"centre on the right half", pair, ScreenRect{1200, 100, 400, 300}, 1},
        {"centre on the shared edge belongs to the right", pair, ScreenRect{860, 100, 200, 300}, 1},
        {"centre one pixel left of the edge", pair, ScreenRect{859, 100, 200, 300}, 0},
        {"centre on the bottom edge belongs below", stacked, ScreenRect{0, 980, 400, 200}, 1},
        {"overlay reaching over two halves counts by its centre", pair, ScreenRect{500, 0, 1000, 100}, 1},
        {"mostly on the left, centre too", pair, ScreenRect{300, 0, 1000, 100}, 0},
        {"outside every monitor: the primary", pair, ScreenRect{3000, 0, 100, 100}, 1},
        {"on the right edge of the screen: outside", pair, ScreenRect{1820, 0, 200, 100}, 1},
        {"no overlay: the primary", stacked, std::nullopt, 0},
        {"outside and no primary: the first", no_primary, ScreenRect{-500, -500, 10, 10}, 0},
        {"empty list", {}, ScreenRect{0, 0, 10, 10}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_monitor(c.monitors, c.overlay), c.want) << c.name;
}

TEST(CaptureDisplay, FailuresComeBackWithTheirTexts) {
    FakeScreenGrabber grabber;
    // With nothing set on the fake, the result has the same text as an empty monitor list gives
    // through the command further down.
    auto none = capture_display(grabber, {});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().display(), "No display found.");

    grabber.monitor_answer = AppError::message("screen capture: XRRGetMonitors failed (X error 2)");
    // The grabber's text must come through unchanged, with nothing put before or after it.
    EXPECT_EQ(capture_display(grabber, {}).error().display(), "screen capture: XRRGetMonitors failed (X error 2)");

    // The list of monitors has to succeed now, or the error from the grab would never be reached.
    grabber.monitor_answer = std::vector<ScreenMonitor>{monitor(0, 0, 800, 600, true)};
    grabber.grab_error = AppError::message("screen capture failed: short");
    EXPECT_EQ(capture_display(grabber, {}).error().display(), "screen capture failed: short");

    // Creating the grabber for an unreachable display gives no error yet; it appears when the
    // monitors are asked for.
    auto unreachable = platform::x11_screen_grabber(":4095")->monitors();
    ASSERT_FALSE(unreachable.ok());
    EXPECT_THAT(unreachable.error().display(), StartsWith("screen capture: XOpenDisplay failed"));
}

TEST(CaptureDisplay, BlanksOwnWindowsOnlyWhenAsked) {
    FakeScreenGrabber grabber;
    // The monitor's origin is not zero, so blanking at the right place needs the windows moved
    // into the monitor's own coordinates.
    grabber.monitor_answer = std::vector<ScreenMonitor>{monitor(100, 50, 40, 30, true)};
    OwnWindows own{ScreenRect{110, 60, 10, 10}, {ScreenRect{110, 60, 10, 10}, ScreenRect{130, 0, 100, 100}}};
    auto kept = grab_display(grabber, own, OwnWindowsInCapture::Keep).value();
    // Row 15, column 15 lies inside the overlay, and with Keep it still holds the 128 that the
    // fake puts there.
    EXPECT_EQ(kept.pixels[(15 * 40 + 15) * 4], 128);
    auto blanked = grab_display(grabber, own, OwnWindowsInCapture::Blank).value();
    // Pixels are stored row by row, 40 to a row and four bytes each; the first byte is enough to
    // tell blank from kept.
    auto at = [&](int x, int y) { return blanked.pixels[(static_cast<std::size_t>(y) * 40 + x) * 4]; };
    EXPECT_EQ(at(10, 10), 0);   // the overlay, in monitor coordinates
    EXPECT_EQ(at(19, 19), 0);
    // The overlay starts at 110 - 100 = 10 across and 60 - 50 = 10 down and is 10 wide and high,
    // so it covers 10 to 19 and the pixel at 20 is the first one outside.
    EXPECT_EQ(at(20, 20), 128);
    EXPECT_EQ(at(35, 29), 0);   // the second window runs past the monitor's edge
    // The second window begins at 130 - 100 = 30 across, so column 29 is just left of it. It also
    // starts above the monitor and ends beyond it, and has to be clipped on those sides.
    EXPECT_EQ(at(29, 29), 128);
}

// ---- the real X server ----

class X11Capture : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        grabber_ = platform::x11_screen_grabber();
    }
    void TearDown() override {
        // Monitors belong to the X server and not to the test, so without this the next test would
        // find the screen still split.
        if (split_) remove_split();
    }
    void remove_split() {
        Display* d = painter_.display();
        for (const char* name : {"LEFT", "RIGHT"}) XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, name, False));
        // Xlib buffers requests; XSync sends them and waits until the server has handled them, so
        // whoever asks for the monitors next sees the change.
        XSync(d, False);
    }

    // Two monitors side by side, the named one primary; LEFT takes the screen's output so the
    // automatic monitor goes. Setting a monitor again replaces it.
    void split_screen(std::optional<std::string> primary) {
        if (split_) remove_split();
        // Set before the monitors are made, so TearDown cleans up even if the ASSERT below leaves
        // this function half way.
        split_ = true;
        Display* d = painter_.display();
        Window root = DefaultRootWindow(d);
        XRRScreenResources* resources = XRRGetScreenResources(d, root);
        ASSERT_TRUE(resources && resources->noutput > 0);
        for (const std::string name : {"LEFT", "RIGHT"}) {
            const bool left = name == "LEFT";
            // The number is how many outputs the structure has room for: one for LEFT, which takes
            // the screen's output below, and none for RIGHT.
            XRRMonitorInfo* m = XRRAllocateMonitor(d, left ? 1 : 0);
            m->name = XInternAtom(d, name.c_str(), False);
            m->x = left ? 0 : 960;
            m->y = 0;
            m->width = 960;
            m->height = 1080;
            m->mwidth = 250;
            m->mheight = 280;
            // An empty optional equals neither name, so std::nullopt leaves both monitors without
            // the primary mark.
            m->primary = primary == name;
            if (left) m->outputs[0] = resources->outputs[0];
            XRRSetMonitor(d, root, m);
            XRRFreeMonitors(m);
        }
        XRRFreeScreenResources(resources);
        XSync(d, False);
        // The left half white, the right one dark.
        painter_.paint({}, {{testing::TextLine{"", 0, 0, 1}, {960, 0, 960, 1080}}});
    }
    static std::string name_of(const ScreenMonitor& m) { return m.rect.x == 0 ? "LEFT" : "RIGHT"; }
    static std::string shade_of(const std::string& name) { return name == "LEFT" ? "white" : "dark"; }

    // "white" or "dark", from the middle of an image.
    static std::string shade(const RgbaImage& image) {
        // For a 960 by 1080 half this reads row 540, column 480, far from the border between the
        // halves. Only the first byte of the pixel is used, which is enough for white against
        // dark.
        auto v = image.pixels[(static_cast<std::size_t>(image.height / 2) * image.width + image.width / 2) * 4];
        return v > 200 ? "white" : v < 60 ? "dark" : "grey";
    }

    testing::RootPainter painter_;
    std::shared_ptr<platform::ScreenGrabber> grabber_;
    bool split_ = false;
};

TEST_F(X11Capture, WholeScreenComesOutAs1600By900Jpeg) {
    painter_.paint({{"Quarterly revenue report", 120, 300, 64}});
    auto monitors = grabber_->monitors();
    ASSERT_TRUE(monitors.ok()) << monitors.error().display();
    // Without a split the server offers one automatic monitor that covers the whole screen.
    ASSERT_EQ(monitors.value().size(), 1u);
    EXPECT_EQ(monitors.value()[0].rect, (ScreenRect{0, 0, 1920, 1080}));

    auto image = capture_display(*grabber_, {});
    ASSERT_TRUE(image.ok()) << image.error().display();
    // 1920 by 1080 is scaled by 5/6 to 1600 by 900, which keeps the proportions.
    EXPECT_EQ(image.value().width, 1600u);
    EXPECT_EQ(image.value().height, 900u);
    auto decoded = testing::decode_jpeg(testing::jpeg_of(image.value()));
    ASSERT_TRUE(decoded.ok);
    EXPECT_TRUE(decoded.baseline);
    EXPECT_EQ(decoded.luma_table, testing::standard_luma_table_q72());
    // The first pixel lies in the corner, away from the text. The limit is below 255 because JPEG
    // does not keep values exactly.
    EXPECT_GT(decoded.rgb[0], 230);  // the white page, not a black frame
}

// A desktop without a compositor shows the root window's background where no window is: an image
// viewer sets it as the background pixmap, which nothing has drawn into the root's pixels.
TEST_F(X11Capture, TheRootBackgroundIsCapturedAsShown) {
    Display* d = painter_.display();
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    // A background pixmap must have the same depth as its window, and the root uses the screen's
    // default depth.
    Pixmap background = XCreatePixmap(d, root, 1920, 1080, DefaultDepth(d, screen));
    GC gc = XCreateGC(d, background, 0, nullptr);
    XSetForeground(d, gc, 0xFF0000);
    XFillRectangle(d, background, gc, 0, 0, 960, 1080);
    XSetForeground(d, gc, 0x0000FF);
    XFillRectangle(d, background, gc, 960, 0, 960, 1080);
    XFreeGC(d, gc);
    XSetWindowBackgroundPixmap(d, root, background);
    // Setting a background does not repaint anything by itself; clearing the window is what makes
    // the server show it.
    XClearWindow(d, root);
    // Can be freed at once, because the server keeps the pixmap for as long as the window uses it
    // as its background.
    XFreePixmap(d, background);
    XSync(d, False);

    auto image = grabber_->grab(ScreenRect{0, 0, 1920, 1080});
    ASSERT_TRUE(image.ok()) << image.error().display();
    auto pixel = [&](int x, int y) {
        const auto* p = image.value().pixels.data() + (static_cast<std::size_t>(y) * 1920 + x) * 4;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    // Red was set as 0xFF0000 and must come back in the first byte, blue in the third, so a
    // swapped channel order would fail here.
    EXPECT_EQ(pixel(400, 450), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(pixel(1500, 450), (std::array<int, 3>{0, 0, 255}));

    // The root window is shared by all tests on this server, so the background goes back to black.
    XSetWindowBackground(d, root, BlackPixel(d, screen));
    XClearWindow(d, root);
    XSync(d, False);
}

TEST_F(X11Capture, MonitorsFromXRandRChooseByTheOverlaysCentre) {
    // Xvfb lists the primary first; primary against first is the next test's and the table's.
    split_screen(std::string("LEFT"));
    auto monitors = grabber_->monitors().value();
    ASSERT_EQ(monitors.size(), 2u);
    // Holds the name of the monitor made primary above; the two fallback rows of the table take
    // their expected shade from it.
    const std::string second = "LEFT";

    struct Case {
        const char* name;
        std::optional<ScreenRect> overlay;
        std::string want;
    };
    // The same edges as in the ChooseMonitor table, now with monitors reported by the server: 860
    // + 100 = 960 reads the dark half, 859 + 100 = 959 the white one.
    const Case cases[] = {
        {"centre on the right half", ScreenRect{1300, 40, 400, 300}, "dark"},
        {"centre on the shared edge", ScreenRect{860, 40, 200, 300}, "dark"},
        {"centre left of the edge", ScreenRect{859, 40, 200, 300}, "white"},
        {"outside every monitor: the primary", ScreenRect{2500, 40, 400, 300}, shade_of(second)},
        {"no overlay window: the primary", std::nullopt, shade_of(second)},
    };
    for (const auto& c : cases) {
        auto image = grab_display(*grabber_, OwnWindows{c.overlay, {}}, OwnWindowsInCapture::Keep);
        ASSERT_TRUE(image.ok()) << c.name << ": " << image.error().display();
        // grab_display returns the monitor's own pixels, so the size stays 960 by 1080 and no
        // scaling has happened yet.
        EXPECT_EQ(image.value().width, 960u) << c.name;
        EXPECT_EQ(image.value().height, 1080u) << c.name;
        EXPECT_EQ(shade(image.value()), c.want) << c.name;
    }
}

TEST_F(X11Capture, WithoutAPrimaryTheFirstMonitorIsRead) {
    split_screen(std::nullopt);
    auto monitors = grabber_->monitors().value();
    ASSERT_EQ(monitors.size(), 2u);
    ASSERT_FALSE(monitors[0].primary || monitors[1].primary);
    auto image = grab_display(*grabber_, OwnWindows{ScreenRect{5000, 5000, 10, 10}, {}}, OwnWindowsInCapture::Keep);
    ASSERT_TRUE(image.ok());
    // The expected shade comes from whichever monitor is listed first, so the test does not depend
    // on the server's order.
    EXPECT_EQ(shade(image.value()), shade_of(name_of(monitors[0])));
}

// ---- the application: the overlay's rectangle from the window shell, and the command ----

class CaptureCommand : public commands::testing::CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        grabber_ = std::make_shared<FakeScreenGrabber>();
        // Replaces the application's grabber after the base SetUp, so that the command works on
        // the fake's monitors and pixels.
        app_->services().screen_grabber = grabber_;
    }
    // The command reads the overlay through the main thread: this thread runs the main loop until
    // the answer came.
    shell::Answer call_with_main_loop(const std::string& command) {
        auto sent = send(command);
        // This thread is busy in run() and cannot wait for the answer, so a second thread waits
        // and then stops the loop.
        std::thread waiter([&] {
            sent.sink->wait();
            main_loop_.stop();
        });
        main_loop_.run();
        // The waiter uses sent and the main loop by reference, so it has to end before this
        // function returns.
        waiter.join();
        return sent.wait();
    }
    std::shared_ptr<FakeScreenGrabber> grabber_;
};

TEST_F(CaptureCommand, ScaledDesktopComparesTheOverlayInScreenPixels) {
    // Two 2560 × 1440 monitors at scale 2: 1280 × 720 logical each. The overlay sits at logical
    // (1400, 100): on the right monitor. Compared in logical units against the monitors' screen
    // pixels it would fall on the left one.
    desktop_->set_monitors({{0, 0, 2560, 1440, 2.0}, {2560, 0, 2560, 1440, 2.0}}, windows::Monitor{0, 0, 2560, 1440, 2.0});
    // These are screen pixels, the units in which the grabber reports monitors, with the second
    // one starting at 2560.
    grabber_->monitor_answer = std::vector<ScreenMonitor>{monitor(0, 0, 2560, 1440, true), monitor(2560, 0, 2560, 1440)};
    auto overlay = make_overlay();
    overlay->set_position(1400, 100);
    overlay->set_size(400, 300);

    auto own = own_windows(*app_);
    ASSERT_TRUE(own.overlay);
    // At scale 2 the origin (1400, 100) becomes (2800, 200) and the size 400 by 300 becomes 800 by
    // 600. The centre is then at x 3200, right of 2560; unscaled it would be 1400 + 200 = 1600, on
    // the left monitor.
    EXPECT_EQ(*own.overlay, (ScreenRect{2800, 200, 800, 600}));

    auto reply = call_with_main_loop("screenshot_capture");
    ASSERT_EQ(reply.kind, shell::Answer::Kind::Json) << reply.value.dump();
    const auto& answer = reply.value;
    ASSERT_EQ(grabber_->grabbed.size(), 1u);
    // The whole right monitor is read, not just the part under the overlay.
    EXPECT_EQ(grabber_->grabbed[0], (ScreenRect{2560, 0, 2560, 1440}));
    EXPECT_EQ(answer["width"], 1600);
    EXPECT_EQ(answer["height"], 900);
    EXPECT_EQ(answer["mime"], "image/jpeg");
    auto jpeg = llm::decode_base64(answer["data"].get<std::string>());
    ASSERT_TRUE(jpeg.ok());
    // The count is that of the decoded JPEG, not of the longer base64 text that carries it.
    EXPECT_EQ(answer["bytes"], jpeg.value().size());
}

TEST_F(CaptureCommand, ShownWindowsAreListedForBlanking) {
    auto overlay = make_overlay();
    overlay->set_position(10, 20);
    overlay->set_size(300, 200);
    overlay->show();
    auto own = own_windows(*app_);
    ASSERT_EQ(own.shown.size(), 1u);
    EXPECT_EQ(own.shown[0], (ScreenRect{10, 20, 300, 200}));
    // A hidden overlay has nothing to blank and leaves the list, but its rectangle is still
    // reported, so the choice of monitor keeps following it.
    overlay->hide();
    EXPECT_TRUE(own_windows(*app_).shown.empty());
    EXPECT_TRUE(own_windows(*app_).overlay.has_value());
}

TEST_F(CaptureCommand, NoDisplayAnswersTheMessageError) {
    grabber_->monitor_answer = std::vector<ScreenMonitor>{};
    auto none = call_with_main_loop("screenshot_capture");
    EXPECT_EQ(none.kind, shell::Answer::Kind::Error);
    // The whole error object is compared, so an extra field or another code would fail too.
    EXPECT_EQ(none.value, json::Value({{"code", "message"}, {"message", "No display found."}}));
}

TEST_F(CaptureCommand, BrokenCaptureJobAnswersCaptureTask) {
    grabber_->monitor_answer = std::vector<ScreenMonitor>{monitor(0, 0, 800, 600, true)};
    // The monitor above is needed for the command to get as far as the grab. The exception thrown
    // there must come back as an answer; without one, the waiter would never stop the main loop.
    grabber_->throw_in_grab = true;
    auto broken = call_with_main_loop("screenshot_capture");
    EXPECT_EQ(broken.kind, shell::Answer::Kind::Error);
    // The prefix "capture task: " marks a job that broke by an exception, unlike errors the
    // grabber returns, whose text stays as it is.
    EXPECT_EQ(broken.value, json::Value({{"code", "message"}, {"message", "capture task: the fake grabber broke"}}));
}

}  // namespace
}  // namespace tolvarin::screen
