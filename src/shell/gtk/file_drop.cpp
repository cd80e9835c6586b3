// Files dragged over a webview become "drag:*" events of that page instead of a navigation.

#include "shell/gtk/file_drop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tolvarin::shell::gtk {
namespace {

// Turns a file drag over a webview into page events through four GTK drag signals. Motion emits
// enter once and over each time, leave emits leave, and a drop only requests the URI list, whose
// later arrival emits the paths. Each handler first checks that the drag offers that list and
// otherwise leaves the signal to WebKit. The handlers that emit share one DropState, owned by the
// view.
constexpr const char* kUriListTarget = "text/uri-list";

struct DropState {
    EmitToPage emit;
    bool inside = false;  // a file drag is over the view
};

bool carries_files(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string(kUriListTarget);
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
        // Atoms are interned, so comparing them by identity is enough.
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
}

json::Value position(int x, int y) { return {{"x", x}, {"y", y}}; }

gboolean on_motion(GtkWidget*, GdkDragContext* context, int x, int y, guint time, gpointer data) {
    auto* state = static_cast<DropState*>(data);
    if (!carries_files(context)) return FALSE;  // a drag inside the page: WebKit's own
    if (!state->inside) {
        state->inside = true;
        state->emit(kDragEnterEvent, position(x, y));
    }
    // Also sent on the motion that entered, so the page gets enter and then over with the same
    // coordinates.
    state->emit(kDragOverEvent, position(x, y));
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* state = static_cast<DropState*>(data);
    if (!carries_files(context)) return;
    // This signal has no return value to claim it with, so stopping the emission is what keeps
    // WebKit's own handler from running.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (!state->inside) return;
    state->inside = false;
    state->emit(kDragLeaveEvent, nullptr);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, int, int, guint time, gpointer) {
    if (!carries_files(context)) return FALSE;
    // The paths arrive in drag-data-received.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriListTarget), time);
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, int x, int y, GtkSelectionData* selection, guint,
             guint time, gpointer data) {
    auto* state = static_cast<DropState*>(data);
    if (!carries_files(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    state->inside = false;
    const guchar* raw = gtk_selection_data_get_data(selection);
    int length = gtk_selection_data_get_length(selection);
    std::vector<std::string> paths;
    // GTK reports a failed transfer as a negative length; paths then stays empty and the page
    // still gets its drop event.
    if (raw && length > 0) paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(raw), length));
    // Finished before the page hears of it: the drop never navigates the view.
    gtk_drag_finish(context, TRUE, FALSE, time);
    state->emit(kDragDropEvent, {{"paths", paths}, {"x", x}, {"y", y}});
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start < uri_list.size()) {
        std::size_t end = uri_list.find('\n', start);
        // A last line without a line feed still counts; start then passes the end and the loop
        // stops.
        if (end == std::string_view::npos) end = uri_list.size();
        std::string line(uri_list.substr(start, end - start));
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        gchar* host = nullptr;
        // Returns null for anything but a valid file URI; host stays null when the URI names none.
        gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
        bool local = !host || std::string_view(host) == "localhost";
        if (path && local) paths.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    return paths;
}

void install_file_drop(WebKitWebView* view, EmitToPage emit) {
    auto* state = new DropState{std::move(emit)};
    // Ties the state's lifetime to the view, since the handlers below hold only a raw pointer to
    // it.
    g_object_set_data_full(G_OBJECT(view), "tolvarin-file-drop", state,
                           [](gpointer data) { delete static_cast<DropState*>(data); });
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
}

}  // namespace tolvarin::shell::gtk
