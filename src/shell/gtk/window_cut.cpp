// Cutting a window's visible area to its top rows, apart from the shell because of the X headers'
// macros.

#include "shell/gtk/window_cut.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>

namespace tolvarin::shell::gtk {
namespace {

// GDK's own shape calls are no use here: GDK sends a shape only once it has seen the window's
// new size, after the server has already shown the grown window.
Display* x_window_of(GtkWidget* window, ::Window* xid) {
    GdkWindow* gdk_window = window ? gtk_widget_get_window(window) : nullptr;
    if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return nullptr;
    *xid = gdk_x11_window_get_xid(gdk_window);
    return gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk_window));
}

}  // namespace

void cut_window_below(GtkWidget* window, int height) {
    ::Window xid = 0;
    Display* display = x_window_of(window, &xid);
    if (!display) return;
    XRectangle rect{0, 0, G_MAXSHORT, static_cast<unsigned short>(std::clamp(height, 1, int{G_MAXSHORT}))};
    XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, &rect, 1, ShapeSet, YXBanded);
    XFlush(display);
}

void uncut_window(GtkWidget* window) {
    ::Window xid = 0;
    Display* display = x_window_of(window, &xid);
    if (!display) return;
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
    XFlush(display);
}

}  // namespace tolvarin::shell::gtk
