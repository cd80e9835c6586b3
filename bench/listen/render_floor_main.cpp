// The rendering floor of the listening benchmark: a bare GTK window with a WebKitGTK view, set up
// as the overlay's window is (transparent, undecorated, software rendering without a GPU), showing a
// fixed page that changes as the Listen tab does while both sides speak: a canvas level meter
// redrawn at the level rate, two partial lines rewritten, a line added now and then. No core, no
// events: what WebKitGTK itself costs to show those changes.
//
//   tolvarin-listen-bench-render-floor WIDTH HEIGHT METER_MS PARTIAL_MS LINE_MS
//   tolvarin-listen-bench-render-floor WIDTH HEIGHT --url URL
//
// The second form shows another page in the same window, such as the overlay's page served by the
// bridge, so that the page and the floor differ in nothing but what they show.
// Prints "ready" once the page has loaded. Each line on its standard input is the body of an async
// script function run in the page; its answer is printed as "= JSON" (or "! ERROR"), one line per
// script in order. Ends when its standard input closes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:transparent;font:13px/1.4 sans-serif;color:#e8e8ec;overflow:hidden}
.card{box-sizing:border-box;height:100%;border-radius:16px;background:rgba(24,24,28,.94);
  border:1px solid rgba(255,255,255,.08);display:flex;flex-direction:column;padding:8px 12px;gap:6px}
.bar{display:flex;align-items:center;gap:8px;height:28px}
canvas{flex:1;height:20px;display:block;color:#34d399}
.list{flex:1;min-height:0;overflow:hidden;display:flex;flex-direction:column;justify-content:flex-end}
.row{padding:2px 0}.me{color:#a5b4fc}.partial{opacity:.7;font-style:italic}
</style></head><body><div class="card"><div class="bar"><span>REC</span><canvas id="meter"></canvas></div>
<div class="list" id="list"></div><div class="row partial me" id="mine"></div><div class="row partial" id="theirs"></div></div>
<script>
const q = new URLSearchParams(location.hash.slice(1));
const meterMs = +q.get("meter"), partialMs = +q.get("partial"), lineMs = +q.get("line");
const words = "could you walk me through the release plan for monday we still have to check the notes the migration and the rollback steps before the review".split(" ");
const meter = document.getElementById("meter"), list = document.getElementById("list");
const levels = [];
function draw() {
  const scale = devicePixelRatio || 1;
  const w = Math.round(meter.clientWidth * scale), h = Math.round(meter.clientHeight * scale);
  if (meter.width !== w) meter.width = w;
  if (meter.height !== h) meter.height = h;
  const ctx = meter.getContext("2d");
  ctx.clearRect(0, 0, w, h);
  ctx.fillStyle = getComputedStyle(meter).color;
  const bar = 2 * scale, step = (w - bar) / 71;
  ctx.beginPath();
  levels.forEach((level, i) => {
    const bh = Math.max(bar, Math.round(level * h));
    ctx.roundRect(Math.round(i * step), Math.round((h - bh) / 2), bar, bh, bar / 2);
  });
  ctx.fill();
}
let tick = 0;
setInterval(() => { levels.push(0.2 + 0.8 * Math.abs(Math.sin(tick++ * 0.7))); if (levels.length > 72) levels.shift(); draw(); }, meterMs);
let n = 0;
const partial = (id, offset) => { document.getElementById(id).textContent = words.slice(offset, offset + 1 + (n % 18)).join(" "); };
setInterval(() => { n++; partial("mine", 0); }, partialMs);
setTimeout(() => setInterval(() => partial("theirs", 4), partialMs), partialMs / 2);
setInterval(() => {
  const row = document.createElement("div");
  row.className = "row";
  row.textContent = words.join(" ");
  list.appendChild(row);
  if (list.children.length > 40) list.firstChild.remove();
}, lineMs);
</script></body></html>)";

bool without_gpu() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().starts_with("renderD")) return false;
    return true;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("ready\n");
    std::fflush(stdout);
}

void on_script_done(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        std::printf("! %s\n", error ? error->message : "no answer");
        if (error) g_error_free(error);
    } else {
        char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::printf("= %s\n", text ? text : "null");
        g_free(text);
        g_object_unref(value);
    }
    std::fflush(stdout);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer view) {
    gchar* line = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL || !line) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    g_strchomp(line);
    if (*line)
        webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), line, -1, nullptr, nullptr, nullptr, nullptr,
                                                       on_script_done, nullptr);
    g_free(line);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    const bool own_page = argc == 6 && std::string(argv[3]) != "--url";
    if (!own_page && !(argc == 5 && std::string(argv[3]) == "--url")) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT METER_MS PARTIAL_MS LINE_MS\n       %s WIDTH HEIGHT --url URL\n", argv[0],
                     argv[0]);
        return 2;
    }
    const bool software = without_gpu();
    if (software) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    // Bottom left, clear of the overlay at the top, so neither window redraws the other.
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
    gtk_window_move(GTK_WINDOW(window), area.x, area.y + area.height - height);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);

    WebKitSettings* settings = webkit_settings_new();
    if (software) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The overlay's web context keeps no web cache; neither page here does.
    webkit_web_context_set_cache_model(webkit_web_context_get_default(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
    g_object_unref(settings);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    if (own_page) {
        const std::string base = std::string("about:blank#meter=") + argv[3] + "&partial=" + argv[4] + "&line=" + argv[5];
        webkit_web_view_load_html(view, kPage, base.c_str());
    } else {
        webkit_web_view_load_uri(view, argv[4]);
    }
    gtk_widget_show_all(window);

    // Ends with its standard input, so the benchmark's end (or its crash) ends the floor too.
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, view);
    gtk_main();
    g_io_channel_unref(input);
    return 0;
}
