#pragma once
// Cutting a toplevel window's visible area to its top rows (an X bounding shape), in its own
// file: the X headers' macros (Status, None, Bool) would clash with the shell's names.

typedef struct _GtkWidget GtkWidget;

namespace tolvarin::shell::gtk {

// Shows only the window's top `height` rows; applied at once, ahead of any resize asked later.
// Nothing happens outside X11 or before the window is realized.
void cut_window_below(GtkWidget* window, int height);

// Shows the whole window again.
void uncut_window(GtkWidget* window);

}  // namespace tolvarin::shell::gtk
