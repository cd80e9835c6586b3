// The desktop layer on GTK 3 / X11: panels as the shell's windows with window-manager hints, and
// monitors.

#include "windows/gtk_desktop.hpp"

#include "core/log.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "windows/windows.hpp"

#include <gtk/gtk.h>

#include <map>

namespace tolvarin::windows {
namespace {

// Implements the desktop operations with GTK window hints and GDK queries, and hands out panels
// that wrap the same GTK window the shell owns. Window events run through one map keyed by widget:
// watch fills an entry, the configure handler and a process-wide delete hook look it up and call
// its handler, and the destroy handler removes it. That map has no lock, so all of this belongs to
// the main thread. Positions and sizes reported for displays are multiplied by the scale factor to
// become physical pixels.
Monitor to_monitor(GdkMonitor* monitor) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(monitor, &g);
    // At least 1, since to_logical later divides by this scale. With scale 2, a 1920 px wide
    // geometry is reported as 3840.
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    // GDK speaks in application pixels; the placement rule wants physical ones and the scale.
    return Monitor{g.x * scale, g.y * scale, static_cast<std::uint32_t>(g.width * scale),
                   static_cast<std::uint32_t>(g.height * scale), static_cast<double>(scale)};
}

Result<GdkDisplay*> display() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return AppError::shell("no display");
    return d;
}

// Windows whose moves and close requests are reported, by their GTK widget. Main thread only.
struct Watch {
    std::string label;
    Desktop::EventHandler handler;
    // The last position seen, kept to tell moves from other configure events.
    int x = 0, y = 0;
};
std::map<GtkWidget*, Watch>& watches() {
    // Allocated once and not freed, so a destroy handler running during process exit still finds a
    // live map.
    static auto* map = new std::map<GtkWidget*, Watch>();
    return *map;
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer) {
    auto it = watches().find(widget);
    if (it == watches().end()) return FALSE;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    // Configure events also come for resizes; only a changed position counts as a move.
    if (x != it->second.x || y != it->second.y) {
        it->second.x = x;
        it->second.y = y;
        // Label and handler are copied because the handler may destroy the window, which erases
        // this entry while it is still in use. The position is stored first, so a nested event at
        // the same place is not reported again.
        auto label = it->second.label;
        auto handler = it->second.handler;
        handler(label, WindowEventKind::Moved);
    }
    return FALSE;
}

// Widget addresses can be reused: an entry left behind would make watch take a new window for one
// already connected.
void on_destroy(GtkWidget* widget, gpointer) { watches().erase(widget); }

// Close requests are seen before any handler of the window runs, whatever the shell does with them.
gboolean on_delete_emission(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer) {
    if (n_values < 1) return TRUE;
    auto* widget = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
    // The hook sees the delete event of any widget in the process, so unwatched ones are passed
    // over here.
    auto it = watches().find(widget);
    if (it != watches().end()) {
        auto label = it->second.label;
        auto handler = it->second.handler;
        handler(label, WindowEventKind::CloseRequested);
    }
    return TRUE;  // stay installed
}

void install_delete_hook() {
    // The hook covers all windows at once; a second one would report each close request twice.
    static bool installed = false;
    if (installed) return;
    installed = true;
    // The lookup needs the widget class to be initialised, which holds because watch calls this
    // with an existing window in hand.
    guint signal = g_signal_lookup("delete-event", GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(signal, 0, on_delete_emission, nullptr, nullptr);
}

void set_click_through(GtkWidget* widget, bool through) {
    if (through) {
        // An empty region accepts input nowhere, so clicks fall through, while a null one removes
        // the shape and makes the whole window clickable again. GTK keeps its own copy, so the
        // region can be destroyed at once.
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(widget, empty);
        cairo_region_destroy(empty);
    } else {
        gtk_widget_input_shape_combine_region(widget, nullptr);
    }
}

class GtkPanel final : public Panel {
public:
    // Takes its own reference, released in the destructor, so the pointer stays valid even if the
    // shell destroys the window first.
    GtkPanel(GtkWindow* window, std::string label, PanelKind kind)
        : window_(GTK_WINDOW(g_object_ref(window))), label_(std::move(label)), kind_(kind) {}
    ~GtkPanel() override { g_object_unref(window_); }

    const std::string& label() const override { return label_; }
    PanelKind kind() const override { return kind_; }

    void show() override {
        // Mapped with focus-on-map off, so the window manager leaves the focus where it is.
        gtk_window_set_focus_on_map(window_, FALSE);
        shell::show_at_kept_position(window_);
        // The GDK window is null until the widget is realised. Raising changes the stacking
        // without asking for the focus.
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_raise(gdk);
    }
    void hide() override { shell::hide_keeping_position(window_); }
    bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
    void show_and_make_key() override {
        if (kind_ != PanelKind::Overlay) return;  // the indicator never takes the keyboard
        gtk_window_set_accept_focus(window_, TRUE);
        shell::show_at_kept_position(window_);
        gtk_window_present(window_);
        // Presenting activates the window; the grab then sends the keys to its single child.
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window_))) gtk_widget_grab_focus(child);
    }
    // Levels collapse to two states: anything above normal is kept above, and the height beyond
    // that has no effect.
    void set_level(int level) override { gtk_window_set_keep_above(window_, level > kLevelNormal); }
    Status set_style_mask(std::uint64_t mask) override {
        // Only the exact borderless mask removes the decorations; any other value brings them
        // back.
        gtk_window_set_decorated(window_, mask != kStyleBorderless);
        return {};
    }
    void set_collection_behaviour(std::uint64_t bits) override {
        if (bits & kJoinAllSpaces) gtk_window_stick(window_);
        else gtk_window_unstick(window_);
        // Overwrites the pager hint that make_panel set, so bits without kStationary put the
        // window back in the pager.
        gtk_window_set_skip_pager_hint(window_, (bits & kStationary) != 0);
    }
    // GTK never hides a window when the application loses the focus, and undecorated X11
    // windows get no shadow; moving by the background is up to the page.
    void set_hides_on_deactivate(bool) override {}
    void set_has_shadow(bool) override {}
    void set_movable_by_window_background(bool) override {}
    void set_ignores_mouse_events(bool ignores) override { set_click_through(GTK_WIDGET(window_), ignores); }

private:
    GtkWindow* window_;
    std::string label_;
    PanelKind kind_;
};

class GtkDesktop final : public Desktop {
public:
    Result<std::vector<Monitor>> monitors() override {
        GdkDisplay* d = TRY(display());
        std::vector<Monitor> list;
        const int n = gdk_display_get_n_monitors(d);
        for (int i = 0; i < n; ++i) {
            if (GdkMonitor* m = gdk_display_get_monitor(d, i)) list.push_back(to_monitor(m));
        }
        return list;
    }

    Result<std::optional<Monitor>> primary_monitor() override {
        GdkDisplay* d = TRY(display());
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        // Having no primary is a valid answer, not an error; display_list then keeps the desktop's
        // order.
        if (!m) return std::optional<Monitor>();
        return std::optional(to_monitor(m));
    }

    Result<std::pair<double, double>> cursor_position() override {
        GdkDisplay* d = TRY(display());
        GdkSeat* seat = gdk_display_get_default_seat(d);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return AppError::shell("no pointer device");
        double x = 0, y = 0;
        gdk_device_get_position_double(pointer, nullptr, &x, &y);
        GdkMonitor* primary = gdk_display_get_primary_monitor(d);
        // Scaled by the primary's factor, or 1 without a primary: (100, 50) at scale 2 becomes
        // (200, 100).
        const double scale = primary ? std::max(1, gdk_monitor_get_scale_factor(primary)) : 1.0;
        return std::make_pair(x * scale, y * scale);
    }

    Status set_content_protected(shell::Window& window, bool on) override {
        // Succeeds without doing anything, so callers need no special case; only a request to turn
        // it on is logged.
        if (on) log::info(kPanelLogTarget, "content protection is not available on X11 ({})", window.label());
        return {};
    }

    Status set_visible_on_all_workspaces(shell::Window& window, bool on) override {
        GtkWindow* w = shell::gtk_window_of(window);
        if (!w) return AppError::shell("not a GTK window: " + window.label());
        if (on) gtk_window_stick(w);
        else gtk_window_unstick(w);
        return {};
    }

    Status set_ignore_cursor_events(shell::Window& window, bool ignore) override {
        GtkWindow* w = shell::gtk_window_of(window);
        if (!w) return AppError::shell("not a GTK window: " + window.label());
        set_click_through(GTK_WIDGET(w), ignore);
        return {};
    }

    Status set_skip_taskbar(shell::Window& window, bool skip) override {
        GtkWindow* w = shell::gtk_window_of(window);
        if (!w) return AppError::shell("not a GTK window: " + window.label());
        gtk_window_set_skip_taskbar_hint(w, skip);
        gtk_window_set_skip_pager_hint(w, skip);
        return {};
    }

    Result<std::shared_ptr<Panel>> make_panel(shell::Window& window, PanelKind kind) override {
        GtkWindow* w = shell::gtk_window_of(window);
        // The prefix is part of the error wording the Desktop interface sets for every platform.
        if (!w) return AppError::shell("Failed to get NSWindow: " + window.label() + " is not a GTK window");
        // Type hints only take effect before the window is mapped.
        const bool was_mapped = gtk_widget_get_mapped(GTK_WIDGET(w));
        // A visible window is taken down for the change and shown again at the end where it was;
        // one that was hidden stays hidden.
        if (was_mapped) shell::hide_keeping_position(w);
        gtk_window_set_type_hint(
            w, kind == PanelKind::Overlay ? GDK_WINDOW_TYPE_HINT_UTILITY : GDK_WINDOW_TYPE_HINT_NOTIFICATION);
        gtk_window_set_skip_taskbar_hint(w, TRUE);
        gtk_window_set_skip_pager_hint(w, TRUE);
        gtk_window_set_focus_on_map(w, FALSE);
        // The overlay takes the keyboard only when asked (its text field); the indicator never.
        gtk_window_set_accept_focus(w, kind == PanelKind::Overlay);
        if (was_mapped) shell::show_at_kept_position(w);
        return std::shared_ptr<Panel>(std::make_shared<GtkPanel>(w, window.label(), kind));
    }

    void watch(shell::Window& window, EventHandler handler) override {
        GtkWindow* w = shell::gtk_window_of(window);
        if (!w) return;
        install_delete_hook();
        auto* widget = GTK_WIDGET(w);
        // Must be read before the next line, because operator[] inserts the missing entry.
        bool fresh = watches().find(widget) == watches().end();
        Watch& entry = watches()[widget];
        entry.label = window.label();
        entry.handler = std::move(handler);
        // Starting from the current position keeps a first configure event without a move from
        // being reported.
        gtk_window_get_position(w, &entry.x, &entry.y);
        // Watching again replaces the label and handler but must not connect the signals a second
        // time.
        if (fresh) {
            gtk_widget_add_events(widget, GDK_STRUCTURE_MASK);
            g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), nullptr);
            g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), nullptr);
        }
    }
};

}  // namespace

std::shared_ptr<Desktop> make_gtk_desktop() { return std::make_shared<GtkDesktop>(); }

}  // namespace tolvarin::windows
