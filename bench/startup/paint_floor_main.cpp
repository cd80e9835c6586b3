// The start-up floor: a bare GTK 3 window with one WebKitGTK view showing the overlay's built page,
// with no core behind it. What a start of the program costs at least on this display and machine:
// GTK, WebKit's web and network processes, loading the page and drawing its card.
//
//   tolvarin-startup-bench-floor UI_DIST REPLIES
//
// The window is set up as the overlay's is (720 × 56 at the top of the screen, see-through,
// undecorated, above the others, software rendering without a GPU, no web cache, web storage in
// the data folder), and its page comes from UI_DIST (a build tree's ui-dist) through the same
// secure, CORS-enabled scheme with the same headers. The page's commands go through the same
// script-message handler and get their answers at once: REPLIES is a JSON object of command →
// {"ok": answer} or {"err": error} (the core's own answers, taken beforehand); "plugin:event|listen"
// answers a new id,
// "overlay_resize" resizes the window as the core does, and any other command answers null.
// With TOLVARIN_FLOOR_TRACE set, each command is written to standard error.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Shows one local web page in a single GTK window and answers its script messages from a prepared
// JSON table. main fills g_floor, then builds the window, content manager, settings and web
// context and joins them in the view. From then on serve and on_message run as callbacks on the
// GTK main loop and read g_floor, so it has no lock. The order in main matters: the rendering
// variable is set before GTK starts, and the boot script, message handler and scheme are in place
// before the page loads.
constexpr const char* kOrigin = "tolvarin://localhost";
// The program's page policy (shell/context.cpp).
constexpr const char* kCsp =
    "default-src 'self'; img-src 'self' data: blob: asset: http://asset.localhost; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; media-src 'self' blob:";
constexpr int kWidth = 720, kHeight = 56, kTopMargin = 48;

// The callbacks are registered without user data, so they reach this state through the global
// below. Once the main loop runs, just next_listener changes.
struct Floor {
    fs::path dist;
    Json replies = Json::object();
    GtkWidget* window = nullptr;
    long next_listener = 1;
    bool trace = false;
};
Floor g_floor;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The match is case-sensitive, and responses carry nosniff, so a script or style sheet with an
// unlisted ending would go out as octet-stream and be refused by the page.
const char* mime_type(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext == ".html") return "text/html";
    if (ext == ".js" || ext == ".mjs") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".wasm") return "application/wasm";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    // The leading slash has to go: joining an absolute path such as "/index.html" would replace
    // dist instead of extending it.
    const fs::path file = g_floor.dist / path.substr(1);
    std::error_code ec;
    if (path.find("..") != std::string::npos || !fs::is_regular_file(file, ec)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body lives on the heap because WebKit may read the stream after this function has
    // returned. The GBytes wraps it without copying and deletes it when its last reference goes.
    auto* body = new std::string(read_file(file));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, mime_type(file));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime_type(file));
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
    if (file.extension() == ".html") soup_message_headers_append(headers, "Content-Security-Policy", kCsp);
    // The response takes over the headers, so they are not released below with the other objects.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    gchar* text = jsc_value_to_string(value);
    // Parsing with exceptions off turns malformed text into a discarded value, which is no object;
    // the command is then empty and gets the null answer.
    Json message = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
    const std::string command = message.is_object() && message.contains("cmd") && message["cmd"].is_string()
                                    ? message["cmd"].get<std::string>()
                                    : std::string();
    if (g_floor.trace) std::fprintf(stderr, "%.1f %s %s\n", g_get_monotonic_time() / 1000.0, command.c_str(),
                                    message.contains("args") ? message["args"].dump().c_str() : "");
    Json envelope = Json::object();
    if (command == "plugin:event|listen") {
        envelope["ok"] = g_floor.next_listener++;
    } else if (command == "overlay_resize" && message["args"].is_object()) {
        const auto& args = message["args"];
        // Read as doubles and cut to whole pixels: 719.6 becomes 719, and 0.5 or a missing size
        // becomes 0, which leaves the window as it is.
        const int width = args.value("width", 0.0), height = args.value("height", 0.0);
        if (width > 0 && height > 0) gtk_window_resize(GTK_WINDOW(g_floor.window), width, height);
        envelope["ok"] = nullptr;
    } else if (auto it = g_floor.replies.find(command); it != g_floor.replies.end() && it->is_object()) {
        // A copy, so adding "sent" below leaves the table unchanged for the next call.
        envelope = *it;
    } else {
        envelope["ok"] = nullptr;
    }
    envelope["sent"] = Json::object();
    // The answer goes back as JSON text in a string, not as an object.
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), envelope.dump().c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

bool without_gpu() {
    std::error_code ec;
    // With the error code given, a missing /dev/dri yields no entries instead of throwing, which
    // counts as no GPU.
    for (const auto& entry : fs::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().starts_with("renderD")) return false;
    return true;
}

fs::path data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // An empty XDG_DATA_HOME counts as unset. With HOME=/home/user the result is then
    // /home/user/.local/share/tolvarin-floor.
    return (xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : "/tmp") / ".local" / "share") / "tolvarin-floor";
}

fs::path cache_dir() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    return (xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : "/tmp") / ".cache") / "tolvarin-floor";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s UI_DIST REPLIES\n", argv[0]);
        return 2;
    }
    g_floor.dist = argv[1];
    g_floor.trace = std::getenv("TOLVARIN_FLOOR_TRACE") != nullptr;
    // Replies that cannot be read or are no object leave the empty default, so commands not
    // handled in code answer null.
    if (auto replies = Json::parse(read_file(argv[2]), nullptr, false); replies.is_object()) g_floor.replies = replies;
    const bool software = without_gpu();
    // The last argument keeps a value the user has set. The call has to come before WebKit starts
    // its processes, which inherit the environment.
    if (software) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    gtk_init(&argc, &argv);

    GtkWidget* window = g_floor.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* w = GTK_WINDOW(window);
    gtk_window_set_title(w, "Tolvarin");
    gtk_window_set_default_size(w, kWidth, kHeight);
    gtk_window_set_resizable(w, FALSE);
    GdkGeometry geometry{};
    geometry.min_width = 320;
    geometry.min_height = kHeight;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_stick(w);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_focus_on_map(w, FALSE);
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
    // Centred on the monitor: for a width of 1920 at x 0 the left edge is (1920 - 720) / 2 = 600.
    // Adding area.x and area.y keeps this right when the monitor is not at the origin.
    gtk_window_move(w, area.x + (area.width - kWidth) / 2, area.y + kTopMargin);
    GdkScreen* screen = gtk_widget_get_screen(window);
    // The visual has to be set before the window is realised; where the screen has none with
    // alpha, the default stays.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    std::string boot = "window.__TOLVARIN_WINDOW__=\"overlay\";";
    // A see-through window on a screen without a compositor: the page paints every pixel itself.
    if (!gdk_screen_is_composited(screen)) boot += "window.__TOLVARIN_OPAQUE__=true;";
    // Injected at document start, so the flags exist before the page's own scripts run.
    WebKitUserScript* script = webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tolvarin", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::tolvarin", G_CALLBACK(on_message), nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (software) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The temporary paths live until the end of this call, so their c_str pointers stay valid
    // while the properties are read.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (data_dir() / "webview").c_str(), "base-cache-directory", (cache_dir() / "webview").c_str(),
        nullptr);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    g_object_unref(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, "tolvarin", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tolvarin");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tolvarin");
    // Context and content manager are construct-only properties, so the view cannot be given them
    // later.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
                                              "settings", settings, nullptr));
    g_object_unref(settings);
    // Without a clear background the view would paint its own white over the see-through window.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, (std::string(kOrigin) + "/index.html").c_str());
    gtk_widget_show(window);

    // GLib runs this from the main loop rather than inside the signal handler, so calling
    // gtk_main_quit is allowed; main then returns 0.
    g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    gtk_main();
    return 0;
}
