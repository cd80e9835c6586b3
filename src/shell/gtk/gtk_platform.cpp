// The real desktop: GTK 3 windows with WebKitGTK webviews, the asset scheme, GIO as the opener.

#include "shell/gtk/gtk_platform.hpp"

#include "core/log.hpp"
#include "shell/window_icon.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace tolvarin::shell {
namespace {

constexpr const char* kTarget = "tolvarin_lib::shell";
int g_exit_code = 0;

// Every window (overlay, dashboard, dictation pill) shows the application icon in window switchers
// and task bars, at each size they draw. The pixbufs borrow the embedded pixels, which live as long
// as the process.
void set_default_window_icon() {
    GList* icons = nullptr;
    for (const auto& icon : window_icons()) {
        icons = g_list_append(icons, gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.size,
                                                              icon.size, icon.size * 4, nullptr, nullptr));
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

gboolean drain_main_queue(gpointer) {
    MainQueue::drain();
    return G_SOURCE_REMOVE;
}

}  // namespace

Status gtk_shell_init() {
    // WM_CLASS "tolvarin", "Tolvarin": the desktop entry's StartupWMClass matches the class.
    // (GLib warns when the application name is set twice; tests initialise more than once.)
    static const bool named = [] {
        g_set_prgname("tolvarin");
        g_set_application_name("Tolvarin");
        return true;
    }();
    (void)named;
    gdk_set_program_class("Tolvarin");
    if (!gtk_init_check(nullptr, nullptr)) return AppError::shell("cannot open the display");
    set_default_window_icon();
    // g_idle_add is safe from any thread; the queue asks for one drain per empty-to-busy change.
    MainQueue::install([] { g_idle_add_full(G_PRIORITY_DEFAULT, drain_main_queue, nullptr, nullptr); });
    return {};
}

int gtk_shell_run() {
    gtk_main();
    return g_exit_code;
}

GtkPlatform::GtkPlatform(Opener opener) : opener_(opener ? std::move(opener) : Opener(gio_open_uri)) {}
GtkPlatform::~GtkPlatform() = default;

Status GtkPlatform::open_url(const std::string& url) { return opener_(url); }

Status GtkPlatform::reveal_item_in_dir(const std::string& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        std::string message = error ? error->message : "invalid path";
        g_clear_error(&error);
        return AppError::shell("cannot reveal " + path + ": " + message);
    }
    // The file manager selects the item when it speaks FileManager1; else open the folder.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool shown = false;
    if (bus) {
        const gchar* uris[] = {uri, nullptr};
        GVariant* result = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (result) {
            shown = true;
            g_variant_unref(result);
        }
        g_object_unref(bus);
    }
    g_free(uri);
    if (shown) return {};
    gchar* folder = g_path_get_dirname(path.c_str());
    gchar* folder_uri = g_filename_to_uri(folder, nullptr, nullptr);
    Status opened = folder_uri ? opener_(folder_uri) : Status(AppError::shell("cannot reveal " + path));
    g_free(folder_uri);
    g_free(folder);
    return opened;
}

void GtkPlatform::exit(int code) {
    exit_code_ = code;
    g_exit_code = code;
    if (gtk_main_level() > 0) gtk_main_quit();
}

Status gio_open_uri(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "no handler";
        g_clear_error(&error);
        log::warn(kTarget, "cannot open {}: {}", uri, message);
        return AppError::shell("cannot open " + uri + ": " + message);
    }
    return {};
}

}  // namespace tolvarin::shell
