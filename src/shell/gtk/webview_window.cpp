// A GTK window holding one WebKit webview: the asset scheme, the IPC message handler, the push
// path for events and channel messages, navigation policy and printing.
//
// In this file:
//   the asset scheme        app:// requests answered from the embedded asset table
//   pushing to a page       batched events and channel messages, the stall watch, restarts
//   a page and its calls    the Page the app pushes to and the sink that answers one call
//   the window              WebviewWindow: building, size and position, printing, the cover, signals
//   entry points            the stall timeout, WebKit's environment, create_window
//   kept positions          where a hidden window shows again

#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "shell/gtk/file_drop.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/window_cut.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

namespace tolvarin::shell {
namespace {

constexpr const char* kTarget = "tolvarin_lib::shell";
constexpr const char* kHandlerName = "tolvarin";
constexpr const char* kChannelEvent = "tolvarin://channel";

std::string dump(const json::Value& value) {
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

bool is_app_uri(std::string_view uri) {
    return uri.starts_with(std::string(kAppOrigin) + "/") || uri == kAppOrigin;
}

// ---- the asset scheme -----------------------------------------------------------------------

App* g_scheme_app = nullptr;  // the application whose assets the scheme serves

void finish_with_error(WebKitURISchemeRequest* request, int code, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!g_scheme_app || !uri || !is_app_uri(uri)) {
        return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    }
    std::string_view path(uri);
    path.remove_prefix(kAppOrigin.size());
    const auto& context = g_scheme_app->context();
    auto served = serve_asset(*context.assets, path.empty() ? "/" : path, context.csp);
    if (!served.ok()) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, served.error().display());

    // The bytes stay in the table's cache; the response holds a reference, not a copy.
    auto* body = new std::shared_ptr<const std::string>(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func((*body)->data(), (*body)->size(),
                                               [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    if (!served->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Without a GPU render node WebKit composites through software GL: measured under Xvfb, a page
// without accelerated compositing paints sooner and its web process keeps about 85 MB less private
// memory. With a GPU the default (accelerated) stays.
bool software_rendering() {
    static const bool software = [] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
            if (entry.path().filename().string().starts_with("renderD")) return false;
        }
        return true;
    }();
    return software;
}

WebKitWebContext* app_web_context(App& app) {
    g_scheme_app = &app;
    static WebKitWebContext* context = [] {
        std::string data_dir, cache_dir;
        if (auto dir = paths::app_data_dir(); dir.ok()) data_dir = (*dir / "webview").string();
        // The engine's caches are not data: they go where the desktop keeps caches.
        if (auto dir = paths::app_cache_dir(); dir.ok() && !data_dir.empty()) cache_dir = (*dir / "webview").string();
        if (cache_dir.empty()) data_dir.clear();
        WebKitWebsiteDataManager* manager =
            data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                             : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                               "base-cache-directory", cache_dir.c_str(), nullptr);
        auto* ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
        g_object_unref(manager);
        // Every page and script comes from the asset table in this process: no web cache is worth
        // its memory.
        webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        std::string scheme(kAppScheme);
        webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), serve_scheme_request, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        return ctx;
    }();
    return context;
}

// Whether the desktop asks for dark windows, as WebKit reads it for a page's dark scheme: the
// application's dark preference, or a dark variant of the theme.
bool desktop_prefers_dark(GtkWidget* widget) {
    GtkSettings* settings = gtk_widget_get_settings(widget);
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    const bool dark = prefer_dark || (theme && (g_str_has_suffix(theme, "-dark") || g_str_has_suffix(theme, "-Dark") ||
                                                g_str_has_suffix(theme, ":dark")));
    g_free(theme);
    return dark;
}

// ---- pushing to a page ----------------------------------------------------------------------

// Messages waiting for one webview go to the page's one push handler together, as data, once per
// main-loop turn: a burst of channel messages costs one trip to the web process instead of one
// each, and the page compiles no script per message.
//
// A page that stops taking them (a script that never returns, a frozen web process) must not make
// the core hold what it is sent: at most kMaxInFlight bytes are handed to WebKit before it reports
// them run, and the rest waits here. A page with more than kMaxWaiting bytes waiting besides the
// oldest message, or that runs nothing of what it was handed for 30 s, is restarted: its web
// process is ended, what waited for it is dropped and the page loads again (and reads its state
// afresh). When the messages waiting for all pages together pass kMaxWaitingAll, the page with
// the most waiting is restarted first.
constexpr std::size_t kMaxInFlight = 4 * 1024 * 1024;
constexpr std::size_t kMaxWaiting = 16 * 1024 * 1024;
constexpr std::size_t kMaxWaitingAll = 64 * 1024 * 1024;
std::atomic<gint64> g_stall_timeout{30 * G_USEC_PER_SEC};

// The page's handler takes a JSON array of {"event","payload"} messages as text.
constexpr const char* kPushFunction = "window.__TOLVARIN_PUSH_ALL__ && window.__TOLVARIN_PUSH_ALL__(batch);";

struct ScriptBatch {
    WebKitWebView* view = nullptr;  // the view whose data holds the batch
    std::mutex mutex;
    std::string pending;  // messages joined by commas
    std::atomic<std::size_t> waiting{0};  // pending's size, for the bound on all pages
    std::size_t first_size = 0;           // the size of pending's first message
    bool flush_queued = false;
    // Main thread only from here on.
    std::size_t in_flight = 0;     // bytes handed to WebKit, not yet reported run
    gint64 last_progress = 0;      // monotonic time of the last report (or of the first hand-over)
    std::uint64_t generation = 0;  // a restart makes earlier reports stale
    guint stall_timer = 0;
    bool restarting = false;       // guarded by mutex: pushes are dropped until the page loads again
};

// Every page's batch, for the bound on what waits for all of them.
struct AllBatches {
    std::mutex mutex;
    std::size_t waiting = 0;  // bytes pending in every batch
    std::vector<ScriptBatch*> batches;
    std::atomic<bool> check_queued{false};
};

AllBatches& all_batches() {
    static auto* all = new AllBatches();  // pushes may come from other threads until the process ends
    return *all;
}

// Under the batch's mutex: its pending bytes changed from `before`. Whether all pages together
// now have more waiting than their bound.
bool count_waiting(ScriptBatch& batch, std::size_t before) {
    batch.waiting = batch.pending.size();
    auto& all = all_batches();
    std::lock_guard lock(all.mutex);
    all.waiting = all.waiting - before + batch.pending.size();
    return all.waiting > kMaxWaitingAll;
}

GQuark batch_key() {
    static GQuark key = g_quark_from_static_string("tolvarin-script-batch");
    return key;
}

ScriptBatch& batch_of(WebKitWebView* view) {
    auto* batch = static_cast<ScriptBatch*>(g_object_get_qdata(G_OBJECT(view), batch_key()));
    if (!batch) {
        // Created on the main thread when the view is built (see WebviewWindow::build).
        batch = new ScriptBatch();
        batch->view = view;
        {
            auto& all = all_batches();
            std::lock_guard lock(all.mutex);
            all.batches.push_back(batch);
        }
        g_object_set_qdata_full(G_OBJECT(view), batch_key(), batch, [](gpointer p) {
            auto* dying = static_cast<ScriptBatch*>(p);
            if (dying->stall_timer) g_source_remove(dying->stall_timer);
            {
                std::lock_guard batch_lock(dying->mutex);
                auto& all = all_batches();
                std::lock_guard lock(all.mutex);
                all.waiting -= dying->pending.size();
                std::erase(all.batches, dying);
            }
            delete dying;
        });
    }
    return *batch;
}

void flush_scripts(WebKitWebView* view);

// Drops what waits for the page and stops taking more until it loads again; false when that had
// already begun. Any thread.
bool stop_pushing(ScriptBatch& batch) {
    std::lock_guard lock(batch.mutex);
    if (batch.restarting) return false;
    batch.restarting = true;
    const std::size_t before = batch.pending.size();
    std::string().swap(batch.pending);
    count_waiting(batch, before);
    return true;
}

// Main thread: forgets what was handed to WebKit (its reports are stale from now on).
void forget_in_flight(ScriptBatch& batch) {
    batch.in_flight = 0;
    ++batch.generation;
    if (batch.stall_timer) g_source_remove(batch.stall_timer);
    batch.stall_timer = 0;
}

// Main thread, after stop_pushing: ends the page's web process and loads the page again.
void restart_page(WebKitWebView* view, const char* why) {
    forget_in_flight(batch_of(view));
    log::warn(kTarget, "restarting a page that {}", why);
    webkit_web_view_terminate_web_process(view);
    webkit_web_view_reload(view);
}

// Main thread: checks, while scripts are in flight, that the page has run some of them lately.
void watch_for_stall(WebKitWebView* view) {
    auto& batch = batch_of(view);
    if (batch.stall_timer || batch.in_flight == 0) return;
    const gint64 due = batch.last_progress + g_stall_timeout.load() - g_get_monotonic_time();
    const guint ms = static_cast<guint>(std::max<gint64>(due / 1000, 0) + 1);
    batch.stall_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            auto* view = WEBKIT_WEB_VIEW(data);
            auto& batch = batch_of(view);
            batch.stall_timer = 0;
            if (batch.in_flight == 0) return G_SOURCE_REMOVE;
            if (g_get_monotonic_time() - batch.last_progress >= g_stall_timeout.load()) {
                if (stop_pushing(batch)) restart_page(view, "has run none of its events for too long");
            } else {
                watch_for_stall(view);
            }
            return G_SOURCE_REMOVE;
        },
        g_object_ref(view), g_object_unref);
}

struct Evaluation {
    std::size_t bytes;
    std::uint64_t generation;
};

// Main thread: WebKit reports a batch run (or failed); the next batch may go.
void on_scripts_run(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    auto* view = WEBKIT_WEB_VIEW(source);
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, &error))
        g_object_unref(value);
    if (error) g_error_free(error);
    auto* batch = static_cast<ScriptBatch*>(g_object_get_qdata(G_OBJECT(view), batch_key()));
    if (!batch || evaluation->generation != batch->generation) return;
    batch->in_flight -= std::min(batch->in_flight, evaluation->bytes);
    batch->last_progress = g_get_monotonic_time();
    flush_scripts(view);
}

// Main thread: hands what waits to the page's handler, unless the page still has too much to run.
void flush_scripts(WebKitWebView* view) {
    auto& batch = batch_of(view);
    std::string messages;
    {
        std::lock_guard lock(batch.mutex);
        batch.flush_queued = false;
        if (batch.pending.empty() || batch.in_flight >= kMaxInFlight) return;
        const std::size_t before = batch.pending.size();
        messages.swap(batch.pending);
        count_waiting(batch, before);
    }
    const std::size_t bytes = messages.size() + 2;
    // GVariant takes the text without a copy; the array's brackets go around it in place.
    char* text = static_cast<char*>(g_malloc(bytes + 1));
    text[0] = '[';
    std::memcpy(text + 1, messages.data(), messages.size());
    text[bytes - 1] = ']';
    text[bytes] = '\0';
    std::string().swap(messages);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "batch", g_variant_new_take_string(text));
    if (batch.in_flight == 0) batch.last_progress = g_get_monotonic_time();
    batch.in_flight += bytes;
    webkit_web_view_call_async_javascript_function(view, kPushFunction, -1, g_variant_dict_end(&arguments), nullptr,
                                                   nullptr, nullptr, on_scripts_run,
                                                   new Evaluation{bytes, batch.generation});
    watch_for_stall(view);
}

// Main thread (where views, and with them their batches, end): while what waits for all pages is
// past its bound, the page with the most waiting is restarted.
void bound_all_pages() {
    auto& all = all_batches();
    all.check_queued = false;
    for (;;) {
        ScriptBatch* furthest = nullptr;
        {
            std::lock_guard lock(all.mutex);
            if (all.waiting <= kMaxWaitingAll) return;
            std::size_t most = 0;
            for (auto* batch : all.batches) {
                const std::size_t size = batch->waiting.load();
                if (size >= most) most = size, furthest = batch;
            }
        }
        if (!furthest || !stop_pushing(*furthest)) return;
        restart_page(furthest->view, "is furthest behind while the events waiting for all pages passed their bound");
    }
}

// Queues one message for a webview from any thread, in call order.
void post_message(WebKitWebView* view, const std::string& message) {
    auto& batch = batch_of(view);
    bool overflow = false;
    bool all_over = false;
    {
        std::lock_guard lock(batch.mutex);
        if (batch.restarting) return;  // the page loads afresh and reads its state again
        const std::size_t before = batch.pending.size();
        // The oldest message waiting is the one the page takes next: only what waits behind it
        // counts, so one large message does not restart a page that reads.
        if (before == 0) batch.first_size = message.size();
        overflow = before > 0 && before - batch.first_size + message.size() > kMaxWaiting;
        if (!overflow) {
            if (before > 0) batch.pending += ',';
            batch.pending += message;
            // Over the bound for all pages, one check is queued however many pushes see it.
            all_over = count_waiting(batch, before) && !all_batches().check_queued.exchange(true);
            if (batch.flush_queued && !all_over) return;  // a flush is already queued
            batch.flush_queued = true;
        }
    }
    if (overflow && !stop_pushing(batch)) return;
    g_object_ref(view);
    auto queued = run_on_main([view, overflow, all_over] {
        if (overflow) restart_page(view, "takes too little of its events");
        else flush_scripts(view);
        if (all_over) bound_all_pages();
        g_object_unref(view);
    });
    if (!queued.ok()) {
        g_object_unref(view);
        log::debug(kTarget, "push dropped: {}", queued.error().display());
    }
}

// {"event":"tolvarin://channel","payload":{"id":…,"index":…,"message":…}} around a message already
// written as compact JSON.
std::string channel_push_text(std::uint64_t id, std::uint64_t index, std::string_view message) {
    std::string text = "{\"event\":";
    json::append_string(text, kChannelEvent);
    text += ",\"payload\":";
    text += channel_event_text(id, index, message);
    text += '}';
    return text;
}

// ---- a page and its calls -------------------------------------------------------------------

class WebviewPage : public Page {
public:
    WebviewPage(std::string label, WebKitWebView* view) : label_(std::move(label)), view_(view) {}
    const std::string& window_label() const override { return label_; }
    bool wants(const std::string& event) const override {
        std::lock_guard lock(mutex_);
        return listened_.contains(event);
    }
    bool takes_text() const override { return true; }
    void push_message(const std::string&, const json::Value&, const PushMessage& message) override {
        post_message(view_, *message);
    }
    void listen(const std::string& event, std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        listened_[event].insert(id);
    }
    void unlisten(const std::string& event, std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        auto it = listened_.find(event);
        if (it == listened_.end()) return;
        it->second.erase(id);
        if (it->second.empty()) listened_.erase(it);
    }
    // A new document starts with no listeners.
    void reset() {
        std::lock_guard lock(mutex_);
        listened_.clear();
    }
    WebKitWebView* view() const { return view_; }

private:
    std::string label_;
    WebKitWebView* view_;  // owned by the window, which outlives the page's registration
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::uint64_t>> listened_;
};

// One call from a page: channel messages go through the page's push path, the answer through
// the WebKit reply, both queued to the main thread in order.
class ReplySink : public CallSink {
public:
    ReplySink(WebKitWebView* view, JSCContext* context, WebKitScriptMessageReply* reply)
        : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
          context_(JSC_CONTEXT(g_object_ref(context))),
          reply_(webkit_script_message_reply_ref(reply)) {}

    ~ReplySink() override {
        auto* view = view_;
        auto* context = context_;
        auto* reply = reply_;
        auto release = [view, context, reply] {
            if (reply) webkit_script_message_reply_unref(reply);
            g_object_unref(context);
            g_object_unref(view);
        };
        if (is_main_thread()) release();
        else ignore(run_on_main(release), "the main loop is gone and the process with it");
    }

    void channel_message(std::uint64_t id, std::uint64_t index, json::Value message) override {
        post_message(view_, channel_push_text(id, index, json::compact(message)));
    }

    void channel_text(std::uint64_t id, std::uint64_t index, std::string message) override {
        post_message(view_, channel_push_text(id, index, message));
    }

    // The value's text goes into the envelope as it is ({"ok":…,"sent":…}, as answer() writes it).
    void answer_text(std::string value, std::map<std::uint64_t, std::uint64_t> sent) override {
        json::Value counts = json::Value::object();
        for (auto [id, count] : sent) counts[std::to_string(id)] = count;
        std::string text;
        text.reserve(value.size() + 32);
        text += R"({"ok":)";
        text += value;
        value = {};
        text += R"(,"sent":)";
        text += dump(counts);
        text += '}';
        reply_text(std::move(text));
    }

    // The reply crosses to the web process as a plain string: WebKit's value conversion keeps
    // neither object key order nor typed arrays. Bytes travel as base64.
    void answer(Answer answer, std::map<std::uint64_t, std::uint64_t> sent) override {
        json::Value envelope = json::Value::object();
        json::Value counts = json::Value::object();
        for (auto [id, count] : sent) counts[std::to_string(id)] = count;
        if (answer.kind == Answer::Kind::Json) envelope["ok"] = std::move(answer.value);
        if (answer.kind == Answer::Kind::Error) envelope["err"] = std::move(answer.value);
        if (answer.kind == Answer::Kind::Bytes) {
            gchar* encoded = g_base64_encode(answer.bytes.data(), answer.bytes.size());
            envelope["b64"] = encoded;
            g_free(encoded);
        }
        envelope["sent"] = std::move(counts);
        reply_text(dump(envelope));
    }

private:
    void reply_text(std::string envelope) {
        auto* reply = reply_;
        reply_ = nullptr;  // answered once; the sink's destructor must not unref it again
        auto* context = JSC_CONTEXT(g_object_ref(context_));
        auto queued = run_on_main([reply, context, text = std::move(envelope)] {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
        if (!queued.ok()) log::debug(kTarget, "answer dropped: {}", queued.error().display());
    }

    WebKitWebView* view_;
    JSCContext* context_;
    WebKitScriptMessageReply* reply_;
};

// ---- the window -----------------------------------------------------------------------------

class WebviewWindow : public Window {
public:
    WebviewWindow(App& app, GtkPlatform& platform, const WindowDecl& decl)
        : app_(app), platform_(platform), decl_(decl) {}

    ~WebviewWindow() override {
        if (page_) app_.remove_page(page_.get());
        if (view_) {
            // Calls still answering may push to the view until they end: it takes nothing more.
            auto& batch = batch_of(view_);
            stop_pushing(batch);
            forget_in_flight(batch);
        }
        if (manager_) {
            g_signal_handlers_disconnect_by_data(manager_, this);
            g_object_unref(manager_);
        }
        if (view_) g_signal_handlers_disconnect_by_data(view_, this);
        if (screen_) g_signal_handlers_disconnect_by_data(screen_, this);
        reveal_->window = nullptr;
        if (window_) {
            g_signal_handlers_disconnect_by_data(window_, this);
            gtk_widget_destroy(window_);
        }
        if (give_up_) g_source_remove(give_up_);
        g_clear_object(&cover_style_);
    }

    void build() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        auto* w = GTK_WINDOW(window_);
        gtk_window_set_title(w, decl_.title.c_str());
        gtk_window_set_default_size(w, static_cast<int>(decl_.width), static_cast<int>(decl_.height));
        gtk_window_set_resizable(w, decl_.resizable);
        GdkGeometry geometry{};
        int hints = 0;
        if (decl_.min_width || decl_.min_height) {
            geometry.min_width = static_cast<int>(decl_.min_width.value_or(0));
            geometry.min_height = static_cast<int>(decl_.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (decl_.max_width || decl_.max_height) {
            geometry.max_width = static_cast<int>(decl_.max_width.value_or(G_MAXSHORT));
            geometry.max_height = static_cast<int>(decl_.max_height.value_or(G_MAXSHORT));
            hints |= GDK_HINT_MAX_SIZE;
        }
        if (hints) gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
        gtk_window_set_decorated(w, decl_.decorations);
        gtk_window_set_keep_above(w, decl_.always_on_top);
        if (decl_.visible_on_all_workspaces) gtk_window_stick(w);
        gtk_window_set_skip_taskbar_hint(w, decl_.skip_taskbar);
        gtk_window_set_skip_pager_hint(w, decl_.skip_taskbar);
        gtk_window_set_accept_focus(w, decl_.focusable);
        gtk_window_set_focus_on_map(w, decl_.focus);
        if (decl_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
        if (decl_.x && decl_.y) gtk_window_move(w, static_cast<int>(*decl_.x), static_cast<int>(*decl_.y));
        if (decl_.maximized) gtk_window_maximize(w);
        if (decl_.fullscreen) gtk_window_fullscreen(w);
        if (decl_.content_protected) log::debug(kTarget, "content protection is not available on X11");
        if (decl_.transparent) {
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
                gtk_widget_set_visual(window_, visual);
            }
            gtk_widget_set_app_paintable(window_, TRUE);
        }

        manager_ = webkit_user_content_manager_new();
        add_boot_script();
        webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kHandlerName, nullptr);
        g_signal_connect(manager_, "script-message-with-reply-received::tolvarin", G_CALLBACK(on_message), this);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_javascript(settings, decl_.javascript_enabled);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        if (software_rendering()) {
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_web_context(app_),
                                             "user-content-manager", manager_, "settings", settings, nullptr));
        g_object_unref(settings);
        if (decl_.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view_, &clear);
        }
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "map-event", G_CALLBACK(on_map_event), this);
        gtk::install_file_drop(view_, [&app = app_, label = decl_.label](const char* event, json::Value payload) {
            app.emit_to(label, event, payload);
        });
        // A webview asks for no size at all, and GTK then keeps its window at least 200 x 200:
        // the overlay could never be shorter than that. The window's own minimum still holds.
        gtk_widget_set_size_request(GTK_WIDGET(view_), 1, 1);
        reveal_->window = window_;
        reveal_->view = view_;
        if (decl_.transparent) {
            g_signal_connect(view_, "size-allocate", G_CALLBACK(on_view_allocated), this);
            screen_ = gtk_widget_get_screen(window_);
            g_signal_connect(screen_, "composited-changed", G_CALLBACK(on_composited_changed), this);
        }
        if (decl_.transparent) {
            gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        } else {
            // Room above the page for the cover drawn before it (see cover()).
            layers_ = gtk_overlay_new();
            gtk_container_add(GTK_CONTAINER(layers_), GTK_WIDGET(view_));
            gtk_container_add(GTK_CONTAINER(window_), layers_);
            gtk_widget_show(layers_);
        }
        gtk_widget_show(GTK_WIDGET(view_));

        batch_of(view_);  // made here, on the main thread, before any other thread can push
        page_ = std::make_shared<WebviewPage>(decl_.label, view_);
        app_.add_page(page_);
        std::string url = decl_.url;
        std::string uri = url.find("://") != std::string::npos
                              ? url
                              : std::string(kAppOrigin) + (url.starts_with('/') ? "" : "/") + url;
        webkit_web_view_load_uri(view_, uri.c_str());
        if (decl_.visible) gtk_widget_show(window_);
    }

    const std::string& label() const override { return decl_.label; }
    void show() override { show_at_kept_position(GTK_WINDOW(window_)); }
    void hide() override { hide_keeping_position(GTK_WINDOW(window_)); }
    bool is_visible() const override { return gtk_widget_get_visible(window_); }
    void set_focus() override { gtk_window_present(GTK_WINDOW(window_)); }
    void unminimize() override { gtk_window_deiconify(GTK_WINDOW(window_)); }
    void set_size(double width, double height) override {
        const int new_height = static_cast<int>(height);
        if (decl_.transparent && gtk_widget_get_mapped(window_)) {
            int current_width = 0, current_height = 0;
            gtk_window_get_size(GTK_WINDOW(window_), &current_width, &current_height);
            // A shrink asked for just before may not have reached the window yet.
            if (reveal_->requested > 0) current_height = std::min(current_height, reveal_->requested);
            if (new_height > current_height) {
                reveal_->growth += 1;
                if (reveal_->cut < 0) cut(*reveal_, current_height);
            }
        }
        reveal_->requested = new_height;
        asked_ = {static_cast<int>(width), new_height};
        // Applied at GTK's next layout, after the desktop's answer: size() reads the old size until then.
        gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(width), new_height);
    }
    std::pair<double, double> asked_size() const override {
        if (asked_) return {asked_->first, asked_->second};
        return size();
    }
    void set_position(double x, double y) override {
        move_keeping_position(GTK_WINDOW(window_), static_cast<int>(x), static_cast<int>(y));
    }
    std::pair<double, double> position() const override {
        auto [x, y] = kept_or_current_position(GTK_WINDOW(window_));
        return {x, y};
    }
    std::pair<double, double> size() const override {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
        return {width, height};
    }
    void set_always_on_top(bool on) override { gtk_window_set_keep_above(GTK_WINDOW(window_), on); }
    void start_dragging() override {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    }
    void toggle_maximize() override {
        if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
        else gtk_window_maximize(GTK_WINDOW(window_));
    }
    Status print() override {
        WebKitPrintOperation* operation = webkit_print_operation_new(view_);
        // Runs the system print dialog (which also offers saving as PDF).
        webkit_print_operation_run_dialog(operation, GTK_WINDOW(window_));
        g_object_unref(operation);
        return {};
    }
    void close() override { gtk_window_close(GTK_WINDOW(window_)); }

    // The page's background with the heading centred on it, in the page's colours. A see-through
    // window has no cover: what lies behind it is its background.
    void cover(const StartCover& cover) override {
        if (!layers_) return;
        if (!cover_) {
            cover_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
            cover_label_ = gtk_label_new(nullptr);
            gtk_label_set_line_wrap(GTK_LABEL(cover_label_), TRUE);
            gtk_label_set_justify(GTK_LABEL(cover_label_), GTK_JUSTIFY_CENTER);
            gtk_widget_set_margin_start(content, 24);
            gtk_widget_set_margin_end(content, 24);
            gtk_box_pack_start(GTK_BOX(content), cover_label_, FALSE, FALSE, 0);
            gtk_box_set_center_widget(GTK_BOX(cover_), content);
            cover_style_ = gtk_css_provider_new();
            for (GtkWidget* widget : {cover_, cover_label_}) style_cover_part(widget);
            gtk_style_context_add_class(gtk_widget_get_style_context(cover_label_), "heading");
            gtk_overlay_add_overlay(GTK_OVERLAY(layers_), cover_);
            gtk_widget_show_all(cover_);
            // The bound runs from the cover going up: a page that draws anything takes it away first.
            if (cover.give_up_after.count() > 0) {
                give_up_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(cover.give_up_after.count()),
                                              &WebviewWindow::on_give_up, this, nullptr);
            }
        }
        cover_state_ = cover;
        const bool dark = cover.dark.value_or(desktop_prefers_dark(window_));
        // The page's --background and --foreground, and its heading's size and weight.
        const std::string css = std::string("box { background-color: ") + (dark ? "#090b0f" : "#fcfcfc") +
                                "; } label { color: " + (dark ? "#f2f2f2" : "#0b0d12") +
                                "; } label.heading { font-size: 18px; font-weight: 600; } label.body { font-size: 14px; }";
        gtk_css_provider_load_from_data(cover_style_, css.c_str(), -1, nullptr);
        gtk_label_set_text(GTK_LABEL(cover_label_), (given_up_ ? cover.not_drawn_heading : cover.heading).c_str());
        paint_cover_now();
    }
    void uncover() override {
        if (give_up_) {
            g_source_remove(give_up_);
            give_up_ = 0;
        }
        given_up_ = false;
        cover_state_ = {};
        if (!cover_) return;
        gtk_widget_destroy(cover_);
        cover_ = nullptr;
        cover_label_ = nullptr;
        g_clear_object(&cover_style_);
    }
    // The cover's colours reach each of its parts (a widget's own provider does not reach its children).
    void style_cover_part(GtkWidget* widget) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(cover_style_),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    bool covered() const override { return cover_ != nullptr; }
    bool page_given_up() const override { return given_up_; }

    // Until the web view's first frame, GTK does not paint its window on its own (its frame clock
    // stands still): the cover is painted at once, here and when the window is mapped.
    void paint_cover_now() {
        if (!cover_ || !gtk_widget_get_mapped(window_)) return;
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (!gdk) return;
        gtk_widget_queue_draw(window_);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_process_updates(gdk, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
    WebKitWebView* webview() const { return view_; }

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<WebviewWindow*>(data);
        if (!jsc_value_is_string(value)) {
            webkit_script_message_reply_return_error_message(reply, "invalid IPC message");
            return TRUE;
        }
        gchar* text = jsc_value_to_string(value);
        auto parsed = json::parse(text ? text : "");
        g_free(text);
        if (!parsed.ok() || !parsed->is_object() || !(*parsed).contains("cmd") || !(*parsed)["cmd"].is_string()) {
            webkit_script_message_reply_return_error_message(reply, "invalid IPC message");
            return TRUE;
        }
        Request request;
        request.command = (*parsed)["cmd"].get<std::string>();
        if (parsed->contains("bytes") && (*parsed)["bytes"].is_string()) {
            gsize length = 0;
            guchar* raw = g_base64_decode((*parsed)["bytes"].get_ref<const std::string&>().c_str(), &length);
            request.bytes = std::vector<std::uint8_t>(raw, raw + length);
            g_free(raw);
        } else if (parsed->contains("args") && !(*parsed)["args"].is_null()) {
            request.args = std::move((*parsed)["args"]);
        }
        request.window = self->decl_.label;  // from the webview, never from the page
        request.page = self->page_;
        const char* uri = webkit_web_view_get_uri(self->view_);
        bool local = uri && is_app_uri(uri);
        auto sink = std::make_shared<ReplySink>(self->view_, jsc_value_get_context(value), reply);
        self->app_.dispatch(make_invoke(std::move(request), std::move(sink)), local);
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<WebviewWindow*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string target = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_uri(target) || target == "about:blank")) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Pages never leave the application: links to the web, mail and phone open outside.
        webkit_policy_decision_ignore(decision);
        bool by_user = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                       webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (by_user && self->app_.context().permissions.url_allowed(target)) {
            auto opened = self->platform_.open_url(target);
            if (!opened.ok()) log::warn(kTarget, "link not opened: {}", opened.error().display());
        } else {
            log::info(kTarget, "navigation refused: {}", target);
        }
        return TRUE;
    }

    // ---- signals ----------------------------------------------------------------------------

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebviewWindow*>(data);
        if (event != WEBKIT_LOAD_STARTED) return;
        if (self->page_) self->page_->reset();
        auto& batch = batch_of(view);
        std::lock_guard lock(batch.mutex);
        batch.restarting = false;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // The page has not drawn within its bound: the cover says so and offers to quit.
    static gboolean on_give_up(gpointer data) {
        auto* self = static_cast<WebviewWindow*>(data);
        self->give_up_ = 0;
        if (!self->cover_ || self->given_up_) return G_SOURCE_REMOVE;
        self->given_up_ = true;
        const StartCover& cover = self->cover_state_;
        log::warn(kTarget, "the page of {} did not draw within {} ms", self->decl_.label, cover.give_up_after.count());
        gtk_label_set_text(GTK_LABEL(self->cover_label_), cover.not_drawn_heading.c_str());
        GtkWidget* content = gtk_widget_get_parent(self->cover_label_);
        GtkWidget* body = gtk_label_new(cover.not_drawn_body.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(body), TRUE);
        gtk_label_set_justify(GTK_LABEL(body), GTK_JUSTIFY_CENTER);
        gtk_style_context_add_class(gtk_widget_get_style_context(body), "body");
        self->style_cover_part(body);
        gtk_box_pack_start(GTK_BOX(content), body, FALSE, FALSE, 0);
        GtkWidget* quit = gtk_button_new_with_label(cover.quit_label.c_str());
        gtk_widget_set_halign(quit, GTK_ALIGN_CENTER);
        g_signal_connect(quit, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                             auto* window = static_cast<WebviewWindow*>(data);
                             if (window->cover_state_.quit) window->cover_state_.quit();
                         }),
                         self);
        gtk_box_pack_start(GTK_BOX(content), quit, FALSE, FALSE, 0);
        gtk_widget_show_all(self->cover_);
        self->paint_cover_now();
        return G_SOURCE_REMOVE;
    }

    static gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<WebviewWindow*>(data)->paint_cover_now();
        return FALSE;
    }
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebviewWindow*>(data);
        if (self->decl_.hide_on_close) {
            gtk_widget_hide(self->window_);
            return TRUE;
        }
        // Closing destroys the window: the app forgets it (which destroys this object) after the handler.
        std::string label = self->decl_.label;
        App* app = &self->app_;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                auto* pair = static_cast<std::pair<App*, std::string>*>(p);
                pair->first->forget_window(pair->second);
                delete pair;
                return G_SOURCE_REMOVE;
            },
            new std::pair<App*, std::string>(app, label), nullptr);
        gtk_widget_hide(self->window_);
        return TRUE;
    }

    // Whether the page must paint every pixel of its window itself: a see-through window on a
    // screen without a compositor shows black (or old paint) where the page leaves it clear.
    bool opaque() const { return decl_.transparent && !gdk_screen_is_composited(gtk_widget_get_screen(window_)); }

    // The window's label and, for a page that must be opaque, the flag it styles itself by; set
    // again whenever the screen gains or loses its compositor, for the pages loaded after that.
    void add_boot_script() {
        json::Value label = decl_.label;
        std::string boot = "window.__TOLVARIN_WINDOW__=" + dump(label) + ";";
        if (opaque()) boot += "window.__TOLVARIN_OPAQUE__=true;";
        webkit_user_content_manager_remove_all_scripts(manager_);
        WebKitUserScript* script = webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager_, script);
        webkit_user_script_unref(script);
    }

    static void on_composited_changed(GdkScreen*, gpointer data) {
        auto* self = static_cast<WebviewWindow*>(data);
        self->add_boot_script();
        const bool opaque = self->opaque();
        log::info(kTarget, "{}: screen compositing {}", self->decl_.label, opaque ? "off" : "on");
        // The page already shown follows at once.
        std::string script = std::string("window.__TOLVARIN_OPAQUE__=") + (opaque ? "true" : "false") +
                             ";document.documentElement.classList.toggle('opaque-window'," + (opaque ? "true" : "false") +
                             ");void 0";
        webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    // A window that grows shows, below its old height, rows its page has not painted yet (black
    // on a desktop without a compositor) until the page draws a frame at the new size, which can
    // take seconds. So a growing window is cut (an X bounding shape, set before the resize reaches
    // the server) to the height its page has painted, until the view has its new size and the
    // page has drawn at it. Shrinking needs none of it.
    struct Reveal {
        GtkWidget* window = nullptr;  // null once the window is gone
        WebKitWebView* view = nullptr;
        unsigned growth = 0;  // counts growths; a frame for an older one reveals only what it painted
        int requested = -1;   // the height last asked for
        int asked = -1;       // the view's height its page was last asked to paint
        int cut = -1;         // the height the window is cut to; -1: not cut
    };

    static void cut(Reveal& reveal, int height) {
        reveal.cut = height;
        gtk::cut_window_below(reveal.window, height);
    }

    static void uncut(Reveal& reveal) {
        reveal.cut = -1;
        reveal.asked = -1;
        gtk::uncut_window(reveal.window);
    }

    // The view got its new size (a window manager may grant it late, or grant less).
    static void on_view_allocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
        auto& reveal = static_cast<WebviewWindow*>(data)->reveal_;
        if (reveal->cut < 0 || allocation->height == reveal->asked) return;
        reveal->asked = allocation->height;
        ask_for_frame(reveal, allocation->height);
    }

    // Answers once the page has drawn two frames at (at least) the given height: the first is
    // then with the view, sent before this call's answer on the same connection. A page that
    // is gone answers with an error: nothing more will be painted for it, so the cut goes too.
    static void ask_for_frame(const std::shared_ptr<Reveal>& reveal, int height) {
        struct Pending {
            std::shared_ptr<Reveal> reveal;
            unsigned growth;
            int height;
        };
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "height", "i", height);
        GVariant* held = g_variant_ref_sink(g_variant_dict_end(&arguments));
        webkit_web_view_call_async_javascript_function(
            reveal->view,
            "const frame = () => new Promise((done) => requestAnimationFrame(done));\n"
            // The new size may reach the page a frame or two after the view has it.
            "for (let i = 0; i < 60 && window.innerHeight < height; i++) await frame();\n"
            "await frame();\n"
            "await frame();\n"
            "return true;",
            -1, held, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                GError* error = nullptr;
                if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error))
                    g_object_unref(value);
                const bool failed = error != nullptr;
                g_clear_error(&error);
                Reveal& reveal = *pending->reveal;
                if (!reveal.window || reveal.cut < 0) return;
                const int now = gtk_widget_get_allocated_height(GTK_WIDGET(reveal.view));
                if (failed || (pending->growth == reveal.growth && pending->height >= now)) uncut(reveal);
                else if (pending->height > reveal.cut) cut(reveal, std::min(pending->height, now));
            },
            new Pending{reveal, reveal->growth, height});
        g_variant_unref(held);
    }

    App& app_;
    GtkPlatform& platform_;
    WindowDecl decl_;
    std::shared_ptr<Reveal> reveal_ = std::make_shared<Reveal>();
    std::optional<std::pair<int, int>> asked_;  // the size last given to set_size
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* manager_ = nullptr;
    GdkScreen* screen_ = nullptr;  // watched for a compositor coming or going (see-through windows)
    GtkWidget* layers_ = nullptr;       // the page and, above it, the cover (opaque windows)
    GtkWidget* cover_ = nullptr;        // the cover, while there is one
    GtkWidget* cover_label_ = nullptr;  // its heading
    GtkCssProvider* cover_style_ = nullptr;
    StartCover cover_state_;            // what the cover was last given
    guint give_up_ = 0;                 // the bound for the page's first draw, while it runs
    bool given_up_ = false;             // the cover says the page did not draw
    std::shared_ptr<WebviewPage> page_;
};

}  // namespace

// ---- entry points ---------------------------------------------------------------------------

void set_page_stall_timeout(std::chrono::milliseconds timeout) {
    g_stall_timeout = static_cast<gint64>(timeout.count()) * 1000;
}

void prepare_webkit_environment() {
    // Without a GPU the webviews never composite (see software_rendering), so WebKit's DMA-BUF
    // renderer has nothing to present; switched off, the web process starts sooner.
    if (software_rendering()) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

Result<std::shared_ptr<Window>> GtkPlatform::create_window(App& app, const WindowDecl& decl) {
    if (!is_main_thread()) return AppError::shell("windows are created on the main thread");
    auto window = std::make_shared<WebviewWindow>(app, *this, decl);
    window->build();
    return std::shared_ptr<Window>(window);
}

// ---- kept positions -------------------------------------------------------------------------

namespace {
constexpr const char* kKeptPosition = "tolvarin-kept-position";

std::pair<int, int>* kept_position(GtkWindow* window) {
    return static_cast<std::pair<int, int>*>(g_object_get_data(G_OBJECT(window), kKeptPosition));
}

void keep_position(GtkWindow* window, int x, int y) {
    g_object_set_data_full(G_OBJECT(window), kKeptPosition, new std::pair<int, int>(x, y),
                           [](gpointer data) { delete static_cast<std::pair<int, int>*>(data); });
}
}  // namespace

void hide_keeping_position(GtkWindow* window) {
    if (gtk_widget_get_visible(GTK_WIDGET(window))) {
        int x = 0, y = 0;
        gtk_window_get_position(window, &x, &y);
        keep_position(window, x, y);
    }
    gtk_widget_hide(GTK_WIDGET(window));
}

void show_at_kept_position(GtkWindow* window) {
    std::optional<std::pair<int, int>> place;
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) {
        // Moved before mapping, so the window manager is told where it goes.
        if (auto* kept = kept_position(window)) {
            place = *kept;
            gtk_window_move(window, kept->first, kept->second);
        }
        g_object_set_data(G_OBJECT(window), kKeptPosition, nullptr);
    }
    gtk_widget_show(GTK_WIDGET(window));
    // Shown again before the server settled its last hide, a window can be mapped where it was
    // then; moved once mapped, it goes where it was asked to.
    if (place && gtk_widget_get_mapped(GTK_WIDGET(window))) gtk_window_move(window, place->first, place->second);
}

void move_keeping_position(GtkWindow* window, int x, int y) {
    if (!gtk_widget_get_visible(GTK_WIDGET(window)) && kept_position(window)) keep_position(window, x, y);
    gtk_window_move(window, x, y);
}

std::pair<int, int> kept_or_current_position(GtkWindow* window) {
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) {
        if (auto* kept = kept_position(window)) return *kept;
    }
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return {x, y};
}

GtkWindow* gtk_window_of(Window& window) {
    auto* webview_window = dynamic_cast<WebviewWindow*>(&window);
    return webview_window ? webview_window->gtk_window() : nullptr;
}

WebKitWebView* webview_of(Window& window) {
    auto* webview_window = dynamic_cast<WebviewWindow*>(&window);
    return webview_window ? webview_window->webview() : nullptr;
}

}  // namespace tolvarin::shell
