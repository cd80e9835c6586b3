#pragma once
// Plain Xlib clients in the roles of other applications, for checks of our clipboard, keystrokes
// and middle-button hook against a real X server: one that owns the clipboard with formats of
// its own, one that pastes, and a focused window that pastes on Ctrl+V as editors do.

#include "platform/desktop_input.hpp"
#include "tests/support/basics.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace tolvarin::test_support {

// Waits up to a generous deadline for the connection to have an event.
inline bool next_x_event(Display* d, XEvent& event) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!XPending(d)) {
        if (std::chrono::steady_clock::now() > until) return false;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        (void)::poll(&fd, 1, 100);
    }
    XNextEvent(d, &event);
    return true;
}

// Reads one target of the clipboard into window w (which must select PropertyChangeMask), INCR
// transfers included; nullopt when the owner has no such target or nobody owns the clipboard.
inline std::optional<std::string> read_clipboard(Display* d, Window w, const char* target_name) {
    const Atom property = XInternAtom(d, "PASTED", False);
    const Atom incr = XInternAtom(d, "INCR", False);
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target_name, False), property, w,
                      CurrentTime);
    XFlush(d);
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
    while (next_x_event(d, e)) {
        if (e.type != SelectionNotify) continue;
        if (e.xselection.property == None) return std::nullopt;
        Atom type = None;
        std::string first = take(type);
        if (type != incr) return first;
        std::string whole;
        while (next_x_event(d, e)) {
            if (e.type != PropertyNotify || e.xproperty.state != PropertyNewValue) continue;
            std::string piece = take(type);
            if (piece.empty()) return whole;
            whole += piece;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// What an application pasting reads: one target of the clipboard.
inline std::optional<std::string> paste_target(const char* target_name) {
    Display* d = XOpenDisplay(nullptr);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    auto out = read_clipboard(d, w, target_name);
    XCloseDisplay(d);
    return out;
}

// Whoever owns the clipboard now (None when nobody does).
inline Window clipboard_owner() {
    Display* d = XOpenDisplay(nullptr);
    Window owner = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
    XCloseDisplay(d);
    return owner;
}

// Another application's copy: owns CLIPBOARD with these formats and serves them until stopped.
class OtherOwner {
public:
    explicit OtherOwner(platform::ClipboardContents contents) : contents_(std::move(contents)) {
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
    OtherOwner(const OtherOwner&) = delete;
    OtherOwner& operator=(const OtherOwner&) = delete;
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

    platform::ClipboardContents contents_;
    Display* d_ = nullptr;
    Window w_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
};

// A focused editor window: on Ctrl+V it reads the clipboard's UTF8_STRING and records the text
// with the modifiers the key event carried, after running `after_paste` (on its own thread).
class PasteTarget {
public:
    struct Paste {
        std::optional<std::string> text;
        unsigned modifiers = 0;
    };

    explicit PasteTarget(std::function<void()> after_paste = {}) : after_paste_(std::move(after_paste)) {
        d_ = XOpenDisplay(nullptr);
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 400, 300, 0, 0, 0);
        XSelectInput(d_, w_, KeyPressMask | KeyReleaseMask | PropertyChangeMask | StructureNotifyMask);
        XMapRaised(d_, w_);
        XEvent e;
        while (next_x_event(d_, e) && e.type != MapNotify) {
        }
        XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
        XSync(d_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~PasteTarget() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(d_);
    }
    PasteTarget(const PasteTarget&) = delete;
    PasteTarget& operator=(const PasteTarget&) = delete;

    Window window() const { return w_; }
    std::vector<Paste> pastes() const {
        std::lock_guard lock(m_);
        return pastes_;
    }
    // Waits (generous deadline) until n pastes were made.
    bool wait_pastes(std::size_t n) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (pastes().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling a condition
        }
        return false;
    }

private:
    void run() {
        while (!stop_) {
            if (!XPending(d_)) {
                pollfd fd{ConnectionNumber(d_), POLLIN, 0};
                (void)::poll(&fd, 1, 20);
                continue;
            }
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type != KeyPress) continue;
            if (XLookupKeysym(&e.xkey, 0) != XK_v || !(e.xkey.state & ControlMask)) continue;
            Paste paste{read_clipboard(d_, w_, "UTF8_STRING"), e.xkey.state};
            if (after_paste_) after_paste_();  // done before the paste is seen
            std::lock_guard lock(m_);
            pastes_.push_back(std::move(paste));
        }
    }

    std::function<void()> after_paste_;
    Display* d_ = nullptr;
    Window w_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::vector<Paste> pastes_;
};

// A window under the pointer that records where the middle-button presses it receives land.
class ClickTarget {
public:
    ClickTarget() {
        d_ = XOpenDisplay(nullptr);
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 400, 300, 0, 0, 0);
        XSelectInput(d_, w_, ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
        XMapRaised(d_, w_);
        XEvent e;
        while (next_x_event(d_, e) && e.type != MapNotify) {
        }
        XWarpPointer(d_, None, w_, 0, 0, 0, 0, 200, 150);
        XSync(d_, False);
    }
    ~ClickTarget() { XCloseDisplay(d_); }
    ClickTarget(const ClickTarget&) = delete;
    ClickTarget& operator=(const ClickTarget&) = delete;

    // Middle presses seen after a round trip through the server.
    int presses() { return static_cast<int>(positions().size()); }
    // Where each landed, in the window's coordinates.
    std::vector<std::pair<int, int>> positions() {
        XSync(d_, False);
        while (XPending(d_)) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == ButtonPress && e.xbutton.button == Button2) positions_.emplace_back(e.xbutton.x, e.xbutton.y);
        }
        return positions_;
    }
    void move_pointer(int x, int y) {
        XWarpPointer(d_, None, w_, 0, 0, 0, 0, x, y);
        XSync(d_, False);
    }

private:
    Display* d_ = nullptr;
    Window w_ = 0;
    std::vector<std::pair<int, int>> positions_;
};

// Keys the server has down right now (key codes).
inline std::vector<int> keys_down() {
    Display* d = XOpenDisplay(nullptr);
    char keys[32] = {};
    XQueryKeymap(d, keys);
    XCloseDisplay(d);
    std::vector<int> down;
    for (int code = 0; code < 256; ++code) {
        if (keys[code / 8] & (1 << (code % 8))) down.push_back(code);
    }
    return down;
}

}  // namespace tolvarin::test_support
