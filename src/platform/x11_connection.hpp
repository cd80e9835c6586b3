#pragma once
// Every X connection the process opens for itself, and the one rule they follow.
//
// Xlib's extension libraries (libXext's bookkeeping behind XTest, XInput2, XFixes, RandR, MIT-SHM)
// keep one process-wide list of displays per extension. Connections opened and closed on several
// threads at once corrupt those lists, and Xlib's own thread support (XInitThreads, on by default
// since libX11 1.8) does not cover them: sixteen threads doing the permission probe crash in
// libXext or libXi within a few hundred probes. So:
//
//   1. Every connection of ours is opened and closed here, under one lock (`open_display`,
//      `close_display`), never with XOpenDisplay/XCloseDisplay directly.
//   2. The first extension calls on a new connection (the Query* calls that add it to the
//      extension's list) are made under `connections_lock()` too.
//   3. A connection that lives only for one look (a probe) is a `ShortConnection`: it holds the
//      lock from open to close, so such looks run one at a time.
// A connection kept open may be used afterwards from its own thread without the lock. GDK's
// display belongs to GTK on the main thread and is opened before any of ours.
//
//   platform::x11::ShortConnection x(name);
//   if (x) XTestQueryExtension(x.get(), ...);

#include <mutex>
#include <optional>
#include <string>

// Xlib's display type, without Xlib's macros in every file that includes this one.
typedef struct _XDisplay Display;

namespace tolvarin::platform::x11 {

// Turns on Xlib's own locking before anything else touches Xlib (a no-op from libX11 1.8 on,
// where the library does it by itself); the executables call it first thing.
void init_threads();

// The lock of rule 2. Recursive, so that a holder may open and close connections.
[[nodiscard]] std::unique_lock<std::recursive_mutex> connections_lock();

// XOpenDisplay under the lock; none when there is no display (a null name: $DISPLAY).
Display* open_display(const char* name);
// XCloseDisplay under the lock; null is fine.
void close_display(Display* display);

// A connection for one look, holding the lock for its whole life.
class ShortConnection {
public:
    explicit ShortConnection(const std::optional<std::string>& name);
    ~ShortConnection();
    ShortConnection(const ShortConnection&) = delete;
    ShortConnection& operator=(const ShortConnection&) = delete;

    Display* get() const { return display_; }
    explicit operator bool() const { return display_ != nullptr; }

private:
    std::unique_lock<std::recursive_mutex> lock_;
    Display* display_ = nullptr;
};

}  // namespace tolvarin::platform::x11
