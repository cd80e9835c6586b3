// Dictation's X11 clipboard owner and middle-button hook against a real X server (Xvfb under
// scripts/with-services.sh), with plain Xlib clients in the roles of other applications.
#include "platform/desktop_input.hpp"

// Google Test before Xlib: Xlib's None and Status are macros.
#include <gtest/gtest.h>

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
#include <thread>

namespace tolvarin::platform {
namespace {

using namespace std::chrono_literals;

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// Waits up to a generous deadline for the connection to have an event.
bool next_event(Display* d, XEvent& event) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!XPending(d)) {
        if (std::chrono::steady_clock::now() > until) return false;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        (void)::poll(&fd, 1, 100);
    }
    XNextEvent(d, &event);
    return true;
}

// Another application's copy: owns CLIPBOARD with these formats and serves them until stopped.
class OtherOwner {
public:
    explicit OtherOwner(ClipboardContents contents) : contents_(std::move(contents)) {
        d_ = XOpenDisplay(nullptr);
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD", False), w_, CurrentTime);
        XSync(d_, False);
        thread_ = std::thread([this] { serve(); });
    }
    ~OtherOwner() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(d_);
    }
    bool lost() const { return lost_; }

private:
    void serve() {
        const Atom targets = XInternAtom(d_, "TARGETS", False);
        while (!stop_) {
            if (!XPending(d_)) {
                pollfd fd{ConnectionNumber(d_), POLLIN, 0};
                (void)::poll(&fd, 1, 20);
                continue;
            }
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == SelectionClear) lost_ = true;
            if (e.type != SelectionRequest) continue;
            const auto& r = e.xselectionrequest;
            XSelectionEvent reply{SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target, None, r.time};
            if (r.target == targets) {
                std::vector<long> atoms{static_cast<long>(targets)};
                for (const auto& c : contents_) atoms.push_back(static_cast<long>(XInternAtom(d_, c.type.c_str(), False)));
                XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
                reply.property = r.property;
            }
            for (const auto& c : contents_) {
                if (XInternAtom(d_, c.type.c_str(), False) != r.target) continue;
                XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(c.data.data()), static_cast<int>(c.data.size()));
                reply.property = r.property;
            }
            XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
            XFlush(d_);
        }
    }

    ClipboardContents contents_;
    Display* d_ = nullptr;
    Window w_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
};

// What an application pasting reads: one target of the clipboard, INCR transfers included.
std::optional<std::string> paste_target(const char* target_name) {
    Display* d = XOpenDisplay(nullptr);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    const Atom property = XInternAtom(d, "PASTED", False);
    const Atom incr = XInternAtom(d, "INCR", False);
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target_name, False), property, w,
                      CurrentTime);
    XFlush(d);
    std::optional<std::string> out;
    auto take = [&](Atom& type) {
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, w, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &items, &after, &data);
        std::string bytes(reinterpret_cast<char*>(data), format == 8 ? items : 0);
        if (data) XFree(data);
        return bytes;
    };
    XEvent e;
    while (next_event(d, e)) {
        if (e.type != SelectionNotify) continue;
        if (e.xselection.property == None) break;
        Atom type = None;
        std::string first = take(type);
        if (type != incr) {
            out = first;
            break;
        }
        std::string whole;
        while (next_event(d, e)) {
            if (e.type != PropertyNotify || e.xproperty.state != PropertyNewValue) continue;
            std::string piece = take(type);
            if (piece.empty()) {
                out = whole;
                break;
            }
            whole += piece;
        }
        break;
    }
    XCloseDisplay(d);
    return out;
}

TEST(X11Clipboard, TakesServesAndRestoresAnotherApplicationsContents) {
    if (!have_display()) GTEST_SKIP() << "needs an X display (scripts/with-services.sh)";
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
    EXPECT_TRUE(other->lost());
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

// A window under the pointer that counts the middle-button presses it receives.
class ClickTarget {
public:
    ClickTarget() {
        d_ = XOpenDisplay(nullptr);
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 400, 300, 0, 0, 0);
        XSelectInput(d_, w_, ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
        XMapRaised(d_, w_);
        XEvent e;
        while (next_event(d_, e) && e.type != MapNotify) {
        }
        XWarpPointer(d_, None, w_, 0, 0, 0, 0, 200, 150);
        XSync(d_, False);
    }
    ~ClickTarget() { XCloseDisplay(d_); }
    // Middle presses seen after a round trip through the server.
    int presses() {
        XSync(d_, False);
        while (XPending(d_)) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == ButtonPress && e.xbutton.button == Button2) ++presses_;
        }
        return presses_;
    }

private:
    Display* d_ = nullptr;
    Window w_ = 0;
    int presses_ = 0;
};

// A real press and release of the middle button, as the X server gets it from a device.
void press_middle() {
    Display* d = XOpenDisplay(nullptr);
    XTestFakeButtonEvent(d, Button2, True, CurrentTime);
    XTestFakeButtonEvent(d, Button2, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

bool eventually(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);  // polling a condition, not waiting for time
    }
    return false;
}

TEST(X11MiddleButtonHook, RefusedWhileHeldElsewhereThenTakesPassesAndGivesBack) {
    if (!have_display()) GTEST_SKIP() << "needs an X display (scripts/with-services.sh)";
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
    auto decide = [&](bool down) {
        (down ? downs : ups)++;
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
    press_middle();  // taken: the application never sees it, the release comes to the hook too
    ASSERT_TRUE(eventually([&] { return ups == 1; }));
    ASSERT_TRUE(hook->click().ok());  // given back: exactly one click reaches the application
    ASSERT_TRUE(eventually([&] { return target.presses() == 2; }));
    EXPECT_EQ(downs, 2);  // our own click was not asked about
    press_middle();
    ASSERT_TRUE(eventually([&] { return ups == 2; }));
    EXPECT_EQ(target.presses(), 2);
}

}  // namespace
}  // namespace tolvarin::platform
