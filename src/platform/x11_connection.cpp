// The process's X connections: opened and closed one at a time (see x11_connection.hpp).

#include "platform/x11_connection.hpp"

#include <X11/Xlib.h>

#include <cstdlib>

namespace tolvarin::platform::x11 {
namespace {

std::recursive_mutex& connections_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

}  // namespace

void init_threads() { XInitThreads(); }

std::unique_lock<std::recursive_mutex> connections_lock() { return std::unique_lock(connections_mutex()); }

Display* open_display(const char* name) {
    // Without a name and without $DISPLAY there is nothing to ask for.
    if (!name && !std::getenv("DISPLAY")) return nullptr;
    auto lock = connections_lock();
    return XOpenDisplay(name);
}

void close_display(Display* display) {
    if (!display) return;
    auto lock = connections_lock();
    XCloseDisplay(display);
}

ShortConnection::ShortConnection(const std::optional<std::string>& name) : lock_(connections_lock()) {
    display_ = open_display(name ? name->c_str() : nullptr);
}

ShortConnection::~ShortConnection() { close_display(display_); }

}  // namespace tolvarin::platform::x11
