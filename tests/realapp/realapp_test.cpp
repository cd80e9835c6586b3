// The application as a user runs it, inside this process under the test display: its GTK windows
// with their WebKit pages, the setup hook, the command table, settings on disk and the session's
// keyring. Clicks and typing reach the pages as pointer and key events through GTK; questions are
// answered by a loopback OpenAI-compatible peer.

#include "db/db.hpp"
#include "dictation/dictation.hpp"
#include "dictation/mouse_hook.hpp"
#include "keychain/keychain.hpp"
#include "listen/recording.hpp"
#include "meeting/markdown.hpp"
#include "lib/run.hpp"
#include "platform/global_shortcuts.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "shell/database_gate.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "stt/endpoint.hpp"
#include "tests/peers/http_peer.hpp"
#include "tests/peers/openai_peer.hpp"
#include "tests/kb/fixtures.hpp"
#include "tests/support/private_display.hpp"
#include "tests/support/webkit_pump.hpp"
#include "tests/support/built_paths.hpp"
#include "windows/windows.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
// Xlib's status macro would shadow the Status of this code base.
#undef Status
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

namespace tolvarin::realapp {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAnswer = "Reykjavik is the capital of Iceland.";

using test_support::pump_until;

// Runs the body of an async function in the page; answers what it returns, as a string.
std::string run_js(WebKitWebView* view, const std::string& body) {
    auto result = test_support::call_script(view, body);
    EXPECT_TRUE(result) << "script did not finish: " << body;
    return result.value_or("");
}

// Waits in the page until `condition` (an expression) holds; answers `result` (an expression),
// after "timeout: " when the deadline passed first.
std::string wait_in_page(WebKitWebView* view, const std::string& condition, const std::string& result = "'ok'") {
    return run_js(view, test_support::wait_script(condition, result));
}

// The overlay card's height as the page lays it out, in whole pixels (what the window must be).
const std::string kCardHeight = "Math.ceil(document.querySelector('[data-testid=overlay-root]').getBoundingClientRect().height)";

// Hands the event to GTK's dispatch as coming from the device, then frees it.
void deliver(GdkEvent* event, GdkDevice* device) {
    gdk_event_set_device(event, device);
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// One key press and release as the display server delivers them, through GTK's event dispatch
// to the webview, which must hold the keyboard focus of its window.
void press_key(WebKitWebView* view, guint keyval) {
    GtkWidget* widget = GTK_WIDGET(view);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        if (count > 0) {
            event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
            event->key.group = static_cast<guint8>(keys[0].group);
            if (keys[0].level == 1) event->key.state = GDK_SHIFT_MASK;
        }
        deliver(event, keyboard);
    }
    g_free(keys);
}

// A left click at (x, y) of the page: the pointer moves there, then the button goes down and up.
void click_at(WebKitWebView* view, double x, double y) {
    GtkWidget* widget = GTK_WIDGET(view);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(window, &origin_x, &origin_y);
    // Where the pointer is, on the page and on the screen, in a motion or a button event.
    auto place = [&](auto& at) {
        at.window = GDK_WINDOW(g_object_ref(window));
        at.time = GDK_CURRENT_TIME;
        at.x = x;
        at.y = y;
        at.x_root = origin_x + x;
        at.y_root = origin_y + y;
    };
    GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
    place(motion->motion);
    deliver(motion, pointer);
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        place(event->button);
        event->button.button = 1;
        if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
        deliver(event, pointer);
    }
}

void type_text(WebKitWebView* view, std::string_view text) {
    for (char c : text) press_key(view, gdk_unicode_to_keyval(static_cast<unsigned char>(c)));
}

// Writes what the webview shows as a PNG; answers whether it was written.
bool save_snapshot(WebKitWebView* view, const fs::path& file) {
    struct Shot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
        std::string error;
        ~Shot() {
            if (surface) cairo_surface_destroy(surface);
        }
    };
    // Shared with the callback, which may still come after the deadline has given up on it.
    auto shot = std::make_shared<Shot>();
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Shot>> held(static_cast<std::shared_ptr<Shot>*>(data));
            Shot& shot = **held;
            GError* error = nullptr;
            shot.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error) shot.error = error->message;
            g_clear_error(&error);
            shot.done = true;
        },
        new std::shared_ptr<Shot>(shot));
    if (!pump_until([&] { return shot->done; })) return false;
    if (!shot->surface) {
        ADD_FAILURE() << "snapshot failed: " << shot->error;
        return false;
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    return cairo_surface_write_to_png(shot->surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
}

// The text of the last user message of a chat-completions request (a string, or text parts).
std::string last_user_text(const json::Value& body) {
    if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) return "";
    const auto& content = body["messages"].back()["content"];
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (content.is_array())
        for (const auto& part : content)
            if (part.value("type", "") == "text") text += part.value("text", "");
    return text;
}

// The atoms of the window's _NET_WM_STATE, as the window manager and taskbars read them.
std::vector<std::string> net_wm_state(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return {};
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    if (XGetWindowProperty(display, GDK_WINDOW_XID(gdk), XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success && data) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(display, atoms[i]);
            names.emplace_back(name);
            XFree(name);
        }
        XFree(data);
    }
    return names;
}

// The height of the window's X window as the X server has it.
int x_window_height(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return -1;
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk)), GDK_WINDOW_XID(gdk), &root, &x, &y, &width,
                      &height, &border, &depth))
        return -1;
    return static_cast<int>(height);
}

// What the screen shows at a point of the window (its colour as 0xRRGGBB), read from the root
// window: on a screen without a compositor, what the user sees. None outside the screen.
std::optional<unsigned long> screen_pixel(GtkWindow* window, int x, int y) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return std::nullopt;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    ::Window root = DefaultRootWindow(display), child = 0;
    int rx = 0, ry = 0;
    if (!XTranslateCoordinates(display, GDK_WINDOW_XID(gdk), root, x, y, &rx, &ry, &child)) return std::nullopt;
    if (rx < 0 || ry < 0 || rx >= DisplayWidth(display, DefaultScreen(display)) ||
        ry >= DisplayHeight(display, DefaultScreen(display)))
        return std::nullopt;
    XImage* image = XGetImage(display, root, rx, ry, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
}

// The window's four corner pixels as the screen shows them.
std::vector<std::optional<unsigned long>> corner_pixels(GtkWindow* window) {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    return {screen_pixel(window, 0, 0), screen_pixel(window, w - 1, 0), screen_pixel(window, 0, h - 1),
            screen_pixel(window, w - 1, h - 1)};
}

bool none_black(const std::vector<std::optional<unsigned long>>& pixels) {
    return std::all_of(pixels.begin(), pixels.end(), [](const auto& p) { return p && *p != 0; });
}

std::string shown(const std::vector<std::optional<unsigned long>>& pixels) {
    std::ostringstream out;
    for (const auto& p : pixels) out << (p ? fmt::format("#{:06x} ", *p) : std::string("none "));
    return out.str();
}

// Every GtkLabel text in the widget tree under `widget`.
void collect_labels(GtkWidget* widget, std::vector<std::string>& texts) {
    if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) { collect_labels(child, *static_cast<std::vector<std::string>*>(data)); },
            &texts);
    }
}

// The texts a window draws itself (its cover), as GTK labels.
std::vector<std::string> own_labels(shell::Window& window) {
    std::vector<std::string> texts;
    if (auto* gtk = shell::gtk_window_of(window)) collect_labels(GTK_WIDGET(gtk), texts);
    return texts;
}

// A provider entry as the settings hold it.
json::Value peer_provider(const std::string& base_url) {
    return {{"id", "peer"},
            {"name", "Loopback peer"},
            {"kind", "openAiCompatible"},
            {"baseUrl", base_url},
            {"model", "peer-model"},
            {"cliTool", nullptr},
            {"supportsImages", true},
            {"headers", json::Value::array()},
            {"reasoningEffort", nullptr},
            {"priceInputPerMtok", nullptr},
            {"priceOutputPerMtok", nullptr}};
}

class RealApp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under scripts/with-services.sh)";
        char pattern[] = "/tmp/tolvarin-realapp-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        root_ = pattern;
        fs::create_directories(root_ / "data");
        peer_.on("POST", std::string(peers::openai::kPath), [](const peers::RecordedRequest&) {
            return peers::openai::stream_reply({peers::openai::delta("Reykjavik"), peers::openai::delta(" is the capital"),
                                                peers::openai::delta(" of Iceland."), peers::openai::usage(40, 9),
                                                peers::openai::done()});
        });
    }

    void TearDown() override {
        quit();
        // The session's keyring outlives the test.
        for (const auto& account : accounts_) EXPECT_TRUE(keychain::remove(account).ok());
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    fs::path data_dir() const { return root_ / "data"; }

    // The database held as another program's writer would hold it, until its COMMIT.
    std::optional<db::Connection> hold_database() {
        {
            auto conn = db::Connection::open(data_dir() / db::kDbFileName);
            EXPECT_TRUE(conn.ok()) << conn.error().display();
            if (!conn.ok() || !conn->execute_batch("PRAGMA journal_mode = WAL;").ok()) return std::nullopt;
        }
        auto other = db::Connection::open(data_dir() / db::kDbFileName, db::OpenOptions{0});
        EXPECT_TRUE(other.ok()) << other.error().display();
        if (!other.ok() || !other->execute_batch("BEGIN EXCLUSIVE").ok()) return std::nullopt;
        return std::move(other).value();
    }

    // Ends the application as the program does once its loop has ended: main-thread work still
    // queued for it is dropped, not run against it after it has gone.
    void quit() {
        if (!app_) return;
        shell::MainQueue::uninstall();
        app_.reset();
        // Let WebKit finish with the destroyed views.
        for (int i = 0; i < 50 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    }

    void write_settings(const json::Value& settings) { std::ofstream(data_dir() / "settings.json") << settings.dump(2); }

    // Starts the application as the program does, over this test's data folder.
    void start() {
        launch();
        if (!app_) return;
        // On a busy machine the database may open on the pool after build() returns; the rest of
        // start-up (shortcuts, the parts the pages' commands use) follows it. Once onboarded, whether
        // the welcome opens is asked from the pool (the sound server's probe may take seconds) and
        // the dashboard it opens takes the keyboard focus: a window losing it closes its open menu,
        // so the test goes on only once that is settled.
        ASSERT_TRUE(pump_until([&] {
            auto gate = app().services().database_gate;
            if (gate && !gate->ready()) return false;
            auto settings = app().services().settings;
            return !settings || !settings->get().onboarding_done || welcome_answered_->load();
        })) << "start-up did not finish";
    }

    // Builds the application without running the main loop: no page has loaded yet.
    void launch(const std::function<void(lib::BuildOptions&)>& adjust = {}) {
        shell::prepare_webkit_environment();
        backend_ = lib::make_gtk_backend();
        lib::BuildOptions options;
        options.setup.data_dir = data_dir();
        options.socket_path = root_ / "app.sock";
        options.log_to_stdout = false;
        options.setup.speech_endpoint = speech_;
        options.trace = [welcome_answered = welcome_answered_](std::string_view step) {
            if (step == "setup welcome answered") *welcome_answered = true;
        };
        if (adjust) adjust(options);
        auto built = lib::Application::build(*backend_, std::move(options));
        ASSERT_TRUE(built.ok()) << built.error().display();
        ASSERT_NE(*built, nullptr);
        app_ = std::move(*built);
    }

    shell::App& app() { return app_->app(); }

    // The webview of a window once its page is the application's and has loaded.
    WebKitWebView* page(const std::string& label) {
        auto window = app().window(label);
        if (!window) {
            ADD_FAILURE() << "no window " << label;
            return nullptr;
        }
        auto* view = shell::webview_of(*window);
        if (!view) {
            ADD_FAILURE() << label << " is not a WebKit window";
            return nullptr;
        }
        EXPECT_TRUE(pump_until([&] {
            const char* uri = webkit_web_view_get_uri(view);
            return !webkit_web_view_is_loading(view) && uri && std::string_view(uri).starts_with("tolvarin://");
        })) << label << " did not load";
        EXPECT_EQ(wait_in_page(view, "window.__tolvarinIpc && document.getElementById('root')?.childElementCount"), "ok")
            << label << " did not render";
        // What the page drew is what the window shows: no heading of the window's own in front of it.
        EXPECT_TRUE(pump_until([&] { return !window->covered(); }))
            << label << " still draws its own heading over its page: " << ::testing::PrintToString(own_labels(*window));
        return view;
    }

    // Clicks the middle of the element with the pointer; answers "ok" once the element saw the click.
    std::string click(WebKitWebView* view, const std::string& selector) {
        const std::string element = "document.querySelector(" + json::Value(selector).dump() + ")";
        if (auto found = wait_in_page(view, element); found != "ok") return "no " + selector + " (" + found + ")";
        run_js(view, element + ".scrollIntoView({block: 'center'}); return 'ok';");
        // A press where the element is not yet (a card still being laid out, a window still
        // growing) reaches whatever lies there instead.
        const std::string under_centre = "(() => { const e = " + element + "; const r = e.getBoundingClientRect();"
                                         " return e.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)); })()";
        if (auto under = wait_in_page(view, under_centre); under != "ok") return selector + " is not under its own centre (" + under + ")";
        auto where = json::parse(run_js(view, "const e = " + element + ";\n"
                                              "window.__clicked = false;\n"
                                              "e.addEventListener('click', () => { window.__clicked = true; }, {once: true});\n"
                                              "const r = e.getBoundingClientRect();\n"
                                              "return JSON.stringify({x: r.left + r.width / 2, y: r.top + r.height / 2});"));
        if (!where.ok()) return "no position for " + selector;
        click_at(view, (*where)["x"].get<double>(), (*where)["y"].get<double>());
        return wait_in_page(view, "window.__clicked");
    }

    // Clicks into the field and types the text into it with key events.
    void type_into(WebKitWebView* view, const std::string& selector, std::string_view text) {
        const std::string element = "document.querySelector(" + json::Value(selector).dump() + ")";
        ASSERT_EQ(wait_in_page(view, element), "ok") << "no " << selector;
        ASSERT_EQ(click(view, selector), "ok");
        ASSERT_EQ(run_js(view, "return document.activeElement === " + element + " ? 'ok' : 'not focused';"), "ok") << selector;
        type_text(view, text);
        EXPECT_EQ(wait_in_page(view, element + ".value === " + json::Value(text).dump(), element + ".value"), std::string(text))
            << "typing into " << selector;
    }

    // Starts with the peer as the chat provider and shows the overlay: its page, or null after a
    // failure.
    WebKitWebView* show_overlay_with_peer() {
        write_settings({{"onboardingDone", true},
                        {"ai", {{"providers", {peer_provider(peer_.url("/v1"))}}, {"chatProviderId", "peer"}}}});
        start();
        if (!app_) return nullptr;
        auto* overlay = page("overlay");
        if (!overlay) return nullptr;
        if (!windows::show_overlay_panel(app()).ok()) {
            ADD_FAILURE() << "the overlay did not show";
            return nullptr;
        }
        return overlay;
    }

    // Presses the overlay's model menu trigger with the pointer. It opens on the button going
    // down (the open menu then takes the pointer, so no click event reaches the trigger), which
    // click() would wait for.
    void press_model_menu(WebKitWebView* overlay) {
        // Pressed only once the settings have reached the page (it names the peer's model) and
        // the trigger is what lies under its centre: a press that lands while the row is still
        // being laid out opens nothing.
        const std::string at_rest =
            "(() => { const b = document.querySelector('[data-testid=model-menu]'); if (!b) return false;"
            " const r = b.getBoundingClientRect();"
            " return b.textContent.includes('peer-model') && b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)); })()";
        ASSERT_EQ(wait_in_page(overlay, at_rest), "ok") << run_js(overlay, "return document.querySelector('[data-testid=model-menu]')?.textContent ?? 'no trigger';");
        auto trigger = json::parse(run_js(overlay, "const r = document.querySelector('[data-testid=model-menu]').getBoundingClientRect();"
                                                   "return JSON.stringify({x: r.left + r.width / 2, y: r.top + r.height / 2});"));
        ASSERT_TRUE(trigger.ok());
        click_at(overlay, (*trigger)["x"].get<double>(), (*trigger)["y"].get<double>());
    }

    // Brings the overlay up as its shortcut does (over the dashboard: no window manager keeps it
    // above here), opens the Ask tab and clicks into the composer.
    void focus_composer(WebKitWebView* overlay) {
        ASSERT_TRUE(windows::show_overlay_panel(app()).ok());
        ASSERT_EQ(wait_in_page(overlay, "document.querySelector('[data-testid=overlay-root]')"), "ok");
        EXPECT_EQ(click(overlay, "[role=tablist] [role=tab]:first-child"), "ok");
        EXPECT_EQ(run_js(overlay, "return [...document.querySelectorAll('[role=tab][aria-selected=true]')].map(t => t.textContent.trim()).join();"),
                  "Ask");
        // The Ask card is taller: the composer is clicked once the window has grown to it.
        const std::string& card = kCardHeight;
        ASSERT_EQ(wait_in_page(overlay, "document.querySelector('[data-testid=composer]') && innerHeight === " + card), "ok")
            << run_js(overlay, "return innerHeight + ' vs card ' + " + card + ";");
        ASSERT_EQ(click(overlay, "[data-testid=composer]"), "ok");
        EXPECT_EQ(run_js(overlay, "return document.activeElement === document.querySelector('[data-testid=composer]') ? 'ok' : 'not focused';"),
                  "ok");
    }

    // Types the question, presses Enter and waits until the answer has streamed and shows the
    // expected text (the shown text follows the stream once per animation frame); answers the
    // text shown, or the error.
    std::string ask(WebKitWebView* overlay, std::string_view question, std::string_view expected) {
        type_text(overlay, question);
        const std::string value = "document.querySelector('[data-testid=composer]').value";
        EXPECT_EQ(wait_in_page(overlay, value + " === " + json::Value(question).dump(), value), std::string(question))
            << "the typed question did not reach the composer";
        press_key(overlay, GDK_KEY_Return);
        const std::string error = "document.querySelector('[data-testid=answer-error]')";
        const std::string shown = "document.querySelector('[data-testid=answer-ask] [data-testid=answer-text]')?.innerText.trim()";
        return wait_in_page(overlay,
                            error + " || (document.querySelector('[data-testid=answer-ask]')?.dataset.streaming === 'false' && " +
                                shown + " === " + json::Value(expected).dump() + ")",
                            error + " ? 'error: ' + " + error + ".innerText : " + shown);
    }

    // A finished meeting in the database, before start: one transcript line and these notes;
    // answers its id.
    std::string seed_meeting(const std::string& notes) {
        auto db = db::Db::open(data_dir() / db::kDbFileName);
        EXPECT_TRUE(db.ok()) << db.error().display();
        if (!db.ok()) return "";
        auto conversation = (*db)->create_conversation(db::ConversationKind::Listen, "Weekly sync", {}, {});
        EXPECT_TRUE(conversation.ok());
        if (!conversation.ok()) return "";
        const std::string id = conversation->id;
        auto seeded = (*db)->with_conn([&](db::Connection& conn) -> Status {
            TRY(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
                             "VALUES (?1, ?2, 'system', 'We ship on Friday', 5000, 0)",
                             id + "-1", id));
            TRY(conn.execute("INSERT INTO meeting_pages (conversation_id, status, content_md, updated_at) VALUES "
                             "(?1, 'ready', ?2, 0)",
                             id, notes));
            return {};
        });
        EXPECT_TRUE(seeded.ok()) << seeded.error().display();
        return id;
    }

    // The dashboard with the meeting opened from its row on the home page, as a user does: an
    // event sent right after the first draw can arrive before the page has subscribed to it.
    WebKitWebView* open_meeting(const std::string& id) {
        if (!windows::show_dashboard(app()).ok()) return nullptr;
        auto* dashboard = page("dashboard");
        if (!dashboard) return nullptr;
        const std::string row = "document.querySelector('[data-testid=conversation-row][data-id=\"" + id + "\"]')";
        EXPECT_EQ(wait_in_page(dashboard, row), "ok") << run_js(dashboard, "return location.pathname;");
        run_js(dashboard, row + ".click(); return 'ok';");
        if (wait_in_page(dashboard, "document.querySelector('[data-testid=meeting-view]')") != "ok") {
            ADD_FAILURE() << "the meeting did not open: " << run_js(dashboard, "return location.pathname;");
            return nullptr;
        }
        return dashboard;
    }

    fs::path keep_snapshot(WebKitWebView* view, const std::string& name) {
        fs::path file = fs::path(TOLVARIN_BUILT(TOLVARIN_ARTIFACTS_DIR)) / ("realapp-" + name + ".png");
        EXPECT_TRUE(save_snapshot(view, file)) << "no snapshot at " << file;
        std::cout << "snapshot: " << file.string() << std::endl;
        RecordProperty("snapshot", file.string());
        return file;
    }

    fs::path root_;
    peers::HttpPeer peer_;
    std::shared_ptr<stt::SpeechServiceEndpoint> speech_;  // none: the real service's
    std::unique_ptr<lib::ShellBackend> backend_;
    std::unique_ptr<lib::Application> app_;
    std::vector<std::string> accounts_;  // keyring items the test made
    std::shared_ptr<std::atomic<bool>> welcome_answered_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(RealApp, TypedQuestionStreamsThePeersAnswerInTheOverlay) {
    write_settings({{"onboardingDone", true},
                    {"ai", {{"providers", {peer_provider(peer_.url("/v1"))}}, {"chatProviderId", "peer"}}}});
    start();
    ASSERT_TRUE(app_);
    EXPECT_TRUE(windows::overlay_visible(app()));
    auto* overlay = page("overlay");
    ASSERT_TRUE(overlay);
    focus_composer(overlay);

    const std::string question = "What is the capital of Iceland?";
    EXPECT_EQ(ask(overlay, question, kAnswer), kAnswer);
    auto shot = keep_snapshot(overlay, "overlay-answer");
    EXPECT_GT(fs::file_size(shot), 0u);

    auto requests = peer_.requests_to("POST", peers::openai::kPath);
    ASSERT_EQ(requests.size(), 1u);
    auto body = requests[0].json_body();
    EXPECT_EQ(body.value("model", ""), "peer-model");
    EXPECT_EQ(body.value("stream", false), true);
    EXPECT_NE(last_user_text(body).find(question), std::string::npos) << body.dump();
    // The composer is free again for the next question.
    EXPECT_EQ(run_js(overlay, "return document.querySelector('[data-testid=composer]').value;"), "");
}

TEST_F(RealApp, FirstStartOpensTheDashboardWhereAnAddedProviderAnswersTheOverlay) {
    ASSERT_FALSE(fs::exists(data_dir() / "settings.json"));
    start();
    ASSERT_TRUE(app_);
    EXPECT_TRUE(windows::dashboard_visible(app())) << "the dashboard did not open on first start";
    EXPECT_TRUE(windows::overlay_visible(app()));
    auto* dashboard = page("dashboard");
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(wait_in_page(dashboard, "location.pathname === '/welcome'", "location.pathname"), "/welcome");

    // The provider and its key, added on the providers page: its form filled in by typing, saved
    // with Enter.
    EXPECT_EQ(click(dashboard, "[data-testid=sidebar] a[data-route='/providers']"), "ok");
    EXPECT_EQ(click(dashboard, "[data-testid=add-provider-custom]"), "ok");
    const std::string key = "sk-loopback-first-start";
    type_into(dashboard, "[data-testid=provider-model]", "peer-model");
    type_into(dashboard, "[data-testid=provider-base-url]", peer_.url("/v1"));
    type_into(dashboard, "[data-testid=provider-key]", key);
    press_key(dashboard, GDK_KEY_Return);
    const std::string card = "document.querySelector('[data-testid=provider-card]')";
    const std::string id = wait_in_page(dashboard, card + "?.dataset.chat === 'true' && !document.querySelector('[data-testid=provider-form]')",
                                        card + "?.dataset.providerId");
    ASSERT_FALSE(id.starts_with("timeout")) << "the provider was not saved as the chat provider: " << id << " "
        << run_js(dashboard, "return document.querySelector('[data-testid=provider-form-error]')?.innerText ?? '';");
    accounts_.push_back(keychain::provider_account(id));
    auto stored = keychain::get(keychain::provider_account(id));
    ASSERT_TRUE(stored.ok()) << stored.error().display();
    EXPECT_EQ(*stored, key) << "the key is not in the keyring";
    // The settings reached the file.
    std::ifstream file(data_dir() / "settings.json");
    std::stringstream saved;
    saved << file.rdbuf();
    EXPECT_NE(saved.str().find(peer_.url("/v1")), std::string::npos) << saved.str();

    auto* overlay = page("overlay");
    ASSERT_TRUE(overlay);
    focus_composer(overlay);
    // The overlay heard of the new provider: its composer asks for questions.
    EXPECT_EQ(wait_in_page(overlay, "document.querySelector('[data-testid=composer]').placeholder.startsWith('Ask anything')"),
              "ok");

    EXPECT_EQ(ask(overlay, "capital of iceland", kAnswer), kAnswer);
    keep_snapshot(overlay, "first-start-answer");
    auto requests = peer_.requests_to("POST", peers::openai::kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bearer(), key) << "the key from the keyring was not sent";
    EXPECT_NE(last_user_text(requests[0].json_body()).find("capital of iceland"), std::string::npos);
}

// The overlay's X window is exactly as tall as the card it shows, also below the 200 px GTK
// would otherwise keep, and grows to hold an open menu whole.
TEST_F(RealApp, TheOverlayWindowFollowsTheCardAndHoldsItsMenus) {
    auto* overlay = show_overlay_with_peer();
    ASSERT_TRUE(overlay);
    GtkWindow* window = shell::gtk_window_of(*app().window(windows::kOverlayLabel));
    const std::string& card = kCardHeight;
    // The dashboard's page is loaded and listening before the menu sends it a route.
    ASSERT_TRUE(windows::show_dashboard(app()).ok());
    auto* dashboard = page("dashboard");
    ASSERT_TRUE(dashboard);

    struct Case {
        const char* name;
        const char* control;  // clicked to get there
        const char* shown;    // holds once the card shows it
        int below;            // the card's height stays under this
    };
    for (const Case& c : {Case{"Listen tab", "#overlay-tab-listen", "document.querySelector('[data-tab=listen] [role=tabpanel]')", 400},
                          Case{"Minimal mode", "[data-testid=minimal-on]", "document.querySelector('[data-testid=minimal-view]')", 200}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(click(overlay, c.control), "ok");
        // The page's viewport is the window: it settles at the card's height.
        EXPECT_EQ(wait_in_page(overlay, std::string(c.shown) + " && innerHeight === " + card), "ok")
            << run_js(overlay, "return innerHeight + ' vs card ' + " + card + ";") << "; "
            // What the card's rule and the window think, for a failure that does not show here.
            << run_js(overlay, "const r = document.querySelector('[data-testid=overlay-root]');"
                               " const probe = document.createElement('div'); probe.style.height = '100vh'; document.body.append(probe);"
                               " const vh = probe.getBoundingClientRect().height; probe.remove();"
                               " return 'kept ' + r.hasAttribute('data-keep-to-window') + ', max-height ' + getComputedStyle(r).maxHeight +"
                               " ', 100vh ' + vh + ', main ' + r.querySelector('main')?.scrollHeight + '/' + r.querySelector('main')?.clientHeight;")
            << "; asked " << app().window(windows::kOverlayLabel)->asked_size().second << ", GTK "
            << app().window(windows::kOverlayLabel)->size().second;
        int height = std::stoi(run_js(overlay, "return String(" + card + ");"));
        EXPECT_LT(height, c.below);
        EXPECT_TRUE(pump_until([&] { return x_window_height(window) == height; }))
            << "X window " << x_window_height(window) << " px, card " << height << " px";
    }

    // Back to the full card on the Ask tab; the model menu opens whole inside the window.
    ASSERT_EQ(click(overlay, "[aria-label='Full panel']"), "ok");
    ASSERT_EQ(click(overlay, "#overlay-tab-ask"), "ok");
    ASSERT_EQ(wait_in_page(overlay, "document.querySelector('[data-testid=model-menu]') && innerHeight === " + card), "ok");
    int closed = std::stoi(run_js(overlay, "return String(" + card + ");"));
    ASSERT_NO_FATAL_FAILURE(press_model_menu(overlay));
    const std::string last = "[...document.querySelectorAll('[role=menu] [role=menuitem]')].at(-1)";
    const std::string menu = "document.querySelector('[role=menu]')";
    // Whole: its last item inside the grown window, and nothing left to scroll.
    EXPECT_EQ(wait_in_page(overlay, last + " && " + last + ".getBoundingClientRect().bottom <= innerHeight && innerHeight > " +
                                        std::to_string(closed) + " && " + menu + ".scrollHeight <= " + menu + ".clientHeight"),
              "ok")
        << run_js(overlay, "return (" + last + "?.getBoundingClientRect().bottom ?? 'no item') + ' in ' + innerHeight + ', menu ' + " +
                               menu + "?.scrollHeight + ' of ' + " + menu + "?.clientHeight;");
    // The window settles at the page's height (read again each time: it may still be growing).
    int open_height = 0;
    EXPECT_TRUE(pump_until([&] {
        open_height = std::stoi(run_js(overlay, "return String(innerHeight);"));
        return x_window_height(window) == open_height;
    })) << "X window " << x_window_height(window) << " px, page " << open_height << " px";
    EXPECT_EQ(run_js(overlay, "return " + last + ".textContent;"), "All providers…");
    // Its last item takes a real click: the dashboard opens on the providers page.
    EXPECT_EQ(run_js(overlay, "const e = " + last + "; e.setAttribute('data-last-item', ''); return 'ok';"), "ok");
    EXPECT_EQ(click(overlay, "[data-last-item]"), "ok");
    EXPECT_EQ(wait_in_page(dashboard, "document.querySelector('[data-testid=providers-page]')"), "ok")
        << run_js(dashboard, "return location.pathname;");
    // The menu closed: the window is the card again (read again each time: the card may still be
    // settling from the switch out of minimal mode).
    const std::string menu_gone = "document.querySelector('[role=menu]') ? -1 : " + card;
    int card_height = 0;
    EXPECT_TRUE(pump_until([&] {
        card_height = std::stoi(run_js(overlay, "return String(" + menu_gone + ");"));
        return card_height > 0 && x_window_height(window) == card_height;
    })) << "X window " << x_window_height(window) << " px, card " << card_height << " px";
}

// Under Xvfb nothing composites: the see-through overlay would show black wherever its page
// leaves it clear (rounded corners, the room a menu grows the window by). The page is told, and
// paints its whole window, square, at rest and with a menu open.
TEST_F(RealApp, WithoutACompositorTheOverlayPaintsItsWholeWindow) {
    auto* overlay = show_overlay_with_peer();
    ASSERT_TRUE(overlay);
    GtkWindow* window = shell::gtk_window_of(*app().window(windows::kOverlayLabel));
    if (gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window))))
        GTEST_SKIP() << "this screen has a compositor";
    EXPECT_EQ(wait_in_page(overlay, "document.documentElement.classList.contains('opaque-window')"), "ok");
    EXPECT_EQ(run_js(overlay, "return getComputedStyle(document.querySelector('[data-testid=overlay-root]')).borderTopLeftRadius;"),
              "0px");
    ASSERT_EQ(click(overlay, "#overlay-tab-ask"), "ok");
    ASSERT_EQ(wait_in_page(overlay, "document.querySelector('[data-testid=model-menu]')"), "ok");
    const std::string& card = kCardHeight;
    EXPECT_EQ(wait_in_page(overlay, "innerHeight === " + card), "ok");
    EXPECT_TRUE(pump_until([&] { return none_black(corner_pixels(window)); })) << "corners at rest: " << shown(corner_pixels(window));

    // The model menu grows the window below the card: that room is painted too.
    const int closed = x_window_height(window);
    ASSERT_NO_FATAL_FAILURE(press_model_menu(overlay));
    ASSERT_EQ(wait_in_page(overlay, "document.querySelector('[role=menu]')"), "ok");
    EXPECT_EQ(run_js(overlay, "const c = getComputedStyle(document.querySelector('[role=menu]')).backgroundColor;"
                              "return /\\/|rgba\\(|transparent/.test(c) ? 'see-through ' + c : 'opaque';"),
              "opaque");
    EXPECT_TRUE(pump_until([&] { return x_window_height(window) > closed; })) << "the window did not grow for the menu";
    EXPECT_TRUE(pump_until([&] { return none_black(corner_pixels(window)); })) << "corners with the menu: " << shown(corner_pixels(window));
    press_key(overlay, GDK_KEY_Escape);
}

// The overlay's settings button opens the dashboard on a page that renders, whatever file the
// window was opened with.
TEST_F(RealApp, TheOverlaySettingsButtonOpensARenderedDashboardPage) {
    write_settings({{"onboardingDone", true}});
    start();
    ASSERT_TRUE(app_);
    auto* overlay = page("overlay");
    ASSERT_TRUE(overlay);
    ASSERT_TRUE(windows::show_overlay_panel(app()).ok());
    ASSERT_EQ(click(overlay, "[aria-label=Settings]"), "ok");
    EXPECT_TRUE(pump_until([&] { return windows::dashboard_visible(app()); }));
    auto* dashboard = page("dashboard");
    ASSERT_TRUE(dashboard);
    // The start-up guard may land on the check page when permissions are missing here; either way
    // a page with its title and its selected sidebar item.
    EXPECT_EQ(wait_in_page(dashboard,
                           "document.querySelector('[data-testid=dashboard-content] h1')?.textContent && "
                           "document.querySelector('[data-testid=sidebar] [aria-current=page]')"),
              "ok")
        << run_js(dashboard, "return location.pathname;");
    std::string path = run_js(dashboard, "return location.pathname;");
    EXPECT_NE(path, "/index.html");
    EXPECT_EQ(run_js(dashboard, "return document.querySelector('[data-testid=sidebar] [aria-current=page]').dataset.route;"), path);
}

TEST_F(RealApp, TheDictationPillIsMadeOnFirstUseAndDrawsTheStateOnItsOwnPage) {
    write_settings({{"onboardingDone", true}});
    start();
    ASSERT_TRUE(app_);
    EXPECT_EQ(app().window(windows::kDictationLabel), nullptr) << "the pill's webview was made at start";

    dictation::show_indicator(app());
    auto pill = app().window(windows::kDictationLabel);
    ASSERT_NE(pill, nullptr);
    EXPECT_TRUE(pump_until([&] { return pill->is_visible(); }));
    auto* view = shell::webview_of(*pill);
    ASSERT_TRUE(view);
    ASSERT_TRUE(pump_until([&] {
        const char* uri = webkit_web_view_get_uri(view);
        return !webkit_web_view_is_loading(view) && uri && std::string_view(uri).ends_with("/pill.html");
    }));
    // States are sent until one is drawn: the page subscribes once its script has run.
    const std::string drawn = "return String(document.querySelector('[data-testid=pill-text]')?.textContent);";
    EXPECT_TRUE(pump_until([&] {
        app().emit("dictation:state", json::Value{{"phase", "done"}, {"text", "Hi"}, {"pasted", true}});
        return run_js(view, drawn) == "Pasted";
    })) << run_js(view, drawn);
    // Its own page: none of the dashboard's or the overlay's handles are loaded there.
    EXPECT_EQ(run_js(view, "return String(document.body.dataset.window + ' ' + (window.__tolvarinUi === undefined));"),
              "dictation true");
}

// The middle button as the X server gets it from a device: a quick click at one place, then a
// press held at another. The pill opens by the pointer of the press that holds it.
TEST_F(RealApp, TheDictationPillOpensWhereTheHeldPressIsAfterAQuickClickElsewhere) {
    ASSERT_TRUE(keychain::set(std::string(keychain::kSttElevenLabs), "sk-speech-test").ok());
    accounts_.push_back(std::string(keychain::kSttElevenLabs));
    // Recognition goes to the loopback peer, which refuses it: only the press and its pill matter.
    speech_ = std::make_shared<stt::SpeechServiceEndpoint>(
        stt::SpeechServiceEndpoint::rebased(peer_.url()).value());
    write_settings({{"onboardingDone", true}, {"dictation", {{"enabled", true}, {"trigger", "middleMouse"}}}});
    start();
    ASSERT_TRUE(app_);
    auto trigger = app().services().mouse_trigger;
    ASSERT_TRUE(trigger && trigger->armed() && trigger->installed()) << "the middle-button hook is not armed";

    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    auto middle = [&](bool down) {
        XTestFakeButtonEvent(x, Button2, down, CurrentTime);
        XFlush(x);
    };
    auto pointer_to = [&](int to_x, int to_y) {
        XTestFakeMotionEvent(x, -1, to_x, to_y, CurrentTime);
        XFlush(x);
    };
    // Where the pill's X window is on the screen, once it is mapped.
    auto pill_at = [&]() -> std::optional<std::pair<int, int>> {
        auto pill = app().window(windows::kDictationLabel);
        GtkWindow* gtk = pill ? shell::gtk_window_of(*pill) : nullptr;
        if (!gtk || !gtk_widget_get_mapped(GTK_WIDGET(gtk))) return std::nullopt;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
        Display* d = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
        ::Window child = 0;
        int rx = 0, ry = 0;
        XSync(d, False);
        if (!XTranslateCoordinates(d, GDK_WINDOW_XID(gdk), DefaultRootWindow(d), 0, 0, &rx, &ry, &child))
            return std::nullopt;
        return std::make_pair(rx, ry);
    };

    // Each round starts right after the one before has finished its dictation: every press that
    // records shows its pill.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int first = 200 + round * 10, second = 300 + round * 10;
        pointer_to(first, first);
        middle(true);
        middle(false);
        pointer_to(second, second);
        middle(true);
        const std::pair<int, int> expected{second + 18, second + 22};
        std::optional<std::pair<int, int>> at;
        // The pill settles where it belongs; a pill at the click's place fails at the deadline.
        pump_until([&] { return (at = pill_at()) == expected; });
        EXPECT_EQ(at, expected);
        // Held until the pill counts a second, past the shortest dictation: a release before that
        // is a click given back, and the next round's presses could reach the desktop meanwhile.
        auto* view = shell::webview_of(*app().window(windows::kDictationLabel));
        ASSERT_TRUE(view);
        EXPECT_TRUE(pump_until([&] {
            return run_js(view, "const t = document.querySelector('[data-testid=pill-time]')?.textContent ?? '0:00';"
                                "return String(t !== '0:00');") == "true";
        }));
        middle(false);
        // The held press is released; its pill goes once its dictation has ended.
        pump_until([&] { return !pill_at(); });
    }
    XCloseDisplay(x);
}

class HideAppIcon : public RealApp {
protected:
    // Whether the dashboard's X window, opened at start, skips the taskbar and the pager.
    std::pair<bool, bool> dashboard_skips(bool hide_app_icon) {
        write_settings({{"onboardingDone", false}, {"behavior", {{"hideAppIcon", hide_app_icon}}}});
        start();
        if (!app_) return {};
        EXPECT_TRUE(windows::dashboard_visible(app())) << "the dashboard opens while onboarding is not done";
        auto window = app().window(windows::kDashboardLabel);
        if (!window) return {};
        GtkWindow* gtk = shell::gtk_window_of(*window);
        EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk)); }));
        auto state = net_wm_state(gtk);
        auto has = [&](const char* atom) { return std::find(state.begin(), state.end(), atom) != state.end(); };
        return {has("_NET_WM_STATE_SKIP_TASKBAR"), has("_NET_WM_STATE_SKIP_PAGER")};
    }
};

TEST_F(HideAppIcon, OnKeepsTheDashboardOutOfTheTaskbarAndPager) {
    EXPECT_EQ(dashboard_skips(true), std::make_pair(true, true));
}

TEST_F(HideAppIcon, OffLeavesTheDashboardInTheTaskbar) {
    EXPECT_EQ(dashboard_skips(false), std::make_pair(false, false));
}

// The global shortcuts grab keys on a display of the test's own (other tests share the session's
// display): Control+Shift+D from the X server shows and hides the dashboard, and a long hold
// toggles it once.
TEST_F(RealApp, TheDashboardShortcutTogglesItAndALongHoldTogglesOnce) {
    static test_support::PrivateDisplay keys_display;  // outlives the application's connection
    if (!keys_display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    std::string shared_display = std::getenv("DISPLAY");
    // The facility (and GTK, when this process has not started it yet) open $DISPLAY at start.
    write_settings({{"onboardingDone", true}});
    setenv("DISPLAY", keys_display.name().c_str(), 1);
    start();
    setenv("DISPLAY", shared_display.c_str(), 1);
    auto facility = std::dynamic_pointer_cast<platform::X11GlobalShortcuts>(app().services().global_shortcuts);
    ASSERT_TRUE(facility);

    Display* keys = XOpenDisplay(keys_display.name().c_str());
    ASSERT_NE(keys, nullptr);
    auto key = [&](KeySym sym, bool down) {
        XTestFakeKeyEvent(keys, XKeysymToKeycode(keys, sym), down, CurrentTime);
        XSync(keys, False);
    };
    auto chord = [&](bool down) {
        for (KeySym sym : {XK_Control_L, XK_Shift_L, XK_d}) {
            if (down) key(sym, true);
        }
        if (!down) {
            for (KeySym sym : {XK_d, XK_Shift_L, XK_Control_L}) key(sym, false);
        }
    };
    auto visible = [&] { return windows::dashboard_visible(app()); };

    // From a hidden dashboard, whatever start-up showed.
    ASSERT_TRUE(pump_until([&] { return windows::hide_dashboard(app()).ok() && !visible(); }));
    const bool at_start = false;
    chord(true);
    chord(false);
    ASSERT_TRUE(pump_until([&] { return visible() != at_start; }));
    chord(true);
    chord(false);
    ASSERT_TRUE(pump_until([&] { return visible() == at_start; }));

    // Held while the server repeats the key many times.
    XkbSetAutoRepeatRate(keys, XkbUseCoreKbd, 20, 10);
    chord(true);
    ASSERT_TRUE(pump_until([&] { return visible() != at_start && facility->stats().repeats >= 10; }));
    chord(false);
    // One more tap brings it back: the hold was one toggle.
    chord(true);
    chord(false);
    ASSERT_TRUE(pump_until([&] { return visible() == at_start; }));
    XCloseDisplay(keys);
}

// The library takes files as the desktop hands them over: a PDF picked in the webview's file
// chooser (answered here, as the user would) and a file dragged from another window and dropped,
// the pointer moved by the X server.
TEST_F(RealApp, TheLibraryListsAPickedPdfAndADroppedFile) {
    // A display of its own: on the shared one, other tests' windows could lie over the drop point
    // and their pointers move ours. GTK has not opened a display yet in this process (ctest runs
    // each test alone), so the application opens this one.
    static test_support::PrivateDisplay own_display;  // outlives the application's connection
    if (own_display.ok() && !gdk_display_get_default()) setenv("DISPLAY", own_display.name().c_str(), 1);
    write_settings({{"onboardingDone", true}});
    start();
    ASSERT_TRUE(app_);
    ASSERT_TRUE(windows::show_dashboard(app()).ok());
    auto* dashboard = page("dashboard");
    ASSERT_TRUE(dashboard);
    ASSERT_EQ(click(dashboard, "[data-testid=sidebar] a[data-route='/library']"), "ok");
    ASSERT_EQ(wait_in_page(dashboard, "document.querySelector('[data-testid=library-page]')"), "ok");
    const std::string names =
        "[...document.querySelectorAll('[data-testid=library-document-name]')].map(e => e.innerText.trim()).sort().join('|')";

    // Picked.
    struct Chooser {
        std::string file;
        int asked = 0;
    } chooser{(root_ / "Quarterly plan.pdf").string()};
    std::ofstream(chooser.file, std::ios::binary) << kb::fixtures::pdf({"The launch moves to March.", "", "Budget stays flat."});
    auto on_chooser = +[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) -> gboolean {
        auto* c = static_cast<Chooser*>(data);
        ++c->asked;
        const gchar* files[] = {c->file.c_str(), nullptr};
        webkit_file_chooser_request_select_files(request, files);
        return TRUE;
    };
    const gulong chooser_handler = g_signal_connect(dashboard, "run-file-chooser", G_CALLBACK(on_chooser), &chooser);
    EXPECT_EQ(click(dashboard, "[data-testid=library-add]"), "ok");
    EXPECT_EQ(wait_in_page(dashboard, names + " === 'Quarterly plan.pdf'", names), "Quarterly plan.pdf");
    g_signal_handler_disconnect(dashboard, chooser_handler);
    EXPECT_EQ(chooser.asked, 1);

    // Dropped: a window of its own offers the file as a URI list; the X server's pointer presses
    // on it, carries it over the dashboard's page and lets go.
    const fs::path dropped = root_ / "Standup notes.txt";
    std::ofstream(dropped) << "Mira takes the release notes. The demo is on Friday.\n";
    GtkWidget* source = gtk_window_new(GTK_WINDOW_POPUP);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), box);
    gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(dashboard));
    const int screen_w = gdk_screen_get_width(screen), screen_h = gdk_screen_get_height(screen);
    gtk_window_move(GTK_WINDOW(source), screen_w - 140, screen_h - 140);
    GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    std::string uri = "file://" + dropped.string();
    for (std::string::size_type at = 0; (at = uri.find(' ', at)) != std::string::npos;) uri.replace(at, 1, "%20");
    auto on_get = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
        gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
        gtk_selection_data_set_uris(data, uris);
    };
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), uri.data());
    gtk_widget_show_all(source);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(box); }));

    Display* x = gdk_x11_display_get_xdisplay(gtk_widget_get_display(GTK_WIDGET(dashboard)));
    auto pointer_to = [&](int to_x, int to_y) {
        XTestFakeMotionEvent(x, -1, to_x, to_y, CurrentTime);
        XFlush(x);
        int settled = 0;
        pump_until([&] { return ++settled > 4; });
    };
    int page_x = 0, page_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(dashboard)), &page_x, &page_y);
    const int page_w = gtk_widget_get_allocated_width(GTK_WIDGET(dashboard));
    const int page_h = gtk_widget_get_allocated_height(GTK_WIDGET(dashboard));
    // Low on the left of the page: away from the overlay at the top and the source at the corner.
    const int drop_x = page_x + page_w / 4, drop_y = page_y + page_h * 3 / 4;
    const int from_x = screen_w - 80, from_y = screen_h - 80;
    ASSERT_TRUE(drop_x < screen_w - 140 || drop_y < screen_h - 140) << "the source window covers the drop point";
    bool begun = false;
    g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                     &begun);
    pointer_to(from_x, from_y);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XFlush(x);
    // Small moves inside the source until GTK has started the drag, however slowly it reads them.
    for (int step = 1; step <= 40 && !begun; ++step) pointer_to(from_x - step, from_y - step);
    ASSERT_TRUE(pump_until([&] { return begun; })) << "the drag never began";
    for (int step = 1; step <= 20; ++step) pointer_to(from_x + (drop_x - from_x) * step / 20, from_y + (drop_y - from_y) * step / 20);
    pointer_to(drop_x + 1, drop_y);
    // The page has heard the drag arrive before the button goes up.
    EXPECT_EQ(wait_in_page(dashboard, "document.querySelector('[data-testid=library-dropzone]').dataset.dragging === 'true'"), "ok");
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XFlush(x);
    EXPECT_EQ(wait_in_page(dashboard, names + " === 'Quarterly plan.pdf|Standup notes.txt'", names),
              "Quarterly plan.pdf|Standup notes.txt");
    EXPECT_EQ(run_js(dashboard, "return location.pathname;"), "/library") << "the drop navigated the page";
    gtk_widget_destroy(source);
}

// A meeting seeded into the database before start, with a 20 s recording made by ffmpeg: in the
// dashboard a real click on Copy puts the meeting's Markdown on the desktop's CLIPBOARD (WebKitGTK
// refuses a clipboard write that starts after the click has been handled), and the recording's
// metadata loads through GStreamer.
TEST_F(RealApp, TheMeetingPageCopiesToTheClipboardAndLoadsItsRecording) {
    write_settings({{"onboardingDone", true}});
    const std::string id = seed_meeting("## Decisions\n\n- Ship on Friday");
    ASSERT_FALSE(id.empty());
    {
        auto db = db::Db::open(data_dir() / db::kDbFileName);
        ASSERT_TRUE(db.ok()) << db.error().display();
        auto seeded = (*db)->with_conn([&](db::Connection& conn) -> Status {
            TRY(conn.execute("INSERT INTO recordings (conversation_id, duration_ms, bytes, updated_at) VALUES "
                             "(?1, 20000, 1, 0)",
                             id));
            return {};
        });
        ASSERT_TRUE(seeded.ok()) << seeded.error().display();
    }
    const fs::path recordings = data_dir() / listen::kRecordingsFolder;
    fs::create_directories(recordings);
    const std::string make = "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=20 -c:a aac -b:a 32k '" +
                             (recordings / (id + ".m4a")).string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;

    start();
    ASSERT_TRUE(app_);
    auto* dashboard = open_meeting(id);
    ASSERT_TRUE(dashboard);

    const std::string audio = "document.querySelector('[data-testid=recording-audio]')";
    EXPECT_EQ(wait_in_page(dashboard, audio + "?.readyState >= 1 || " + audio + "?.error",
                           audio + ".error ? 'media error ' + " + audio + ".error.code : 'ok'"),
              "ok");
    EXPECT_EQ(run_js(dashboard, "return String(Math.round(" + audio + ".duration));"), "20");

    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, "before", -1);
    ASSERT_EQ(click(dashboard, "[data-testid=meeting-copy]"), "ok");
    EXPECT_EQ(wait_in_page(dashboard, "document.querySelector('[data-testid=meeting-notice]')?.textContent === 'Copied as Markdown.'"),
              "ok");
    auto db = app().services().db;
    ASSERT_TRUE(db);
    auto rendered = meeting::render_markdown(*db, id, true, true);
    ASSERT_TRUE(rendered.ok());
    std::string copied;
    EXPECT_TRUE(pump_until([&] {
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        copied = text ? text : "";
        g_free(text);
        return copied == rendered->document;
    })) << copied;
}

// Notes typed with key events into the meeting page's block editor reach the database: the
// editor library runs under the app's Content-Security-Policy in WebKitGTK, and its save goes
// through the command table after the quiet time.
TEST_F(RealApp, NotesTypedInTheMeetingEditorReachTheDatabase) {
    write_settings({{"onboardingDone", true}});
    const std::string id = seed_meeting("## Decisions\n\n- Ship on Friday");
    ASSERT_FALSE(id.empty());
    start();
    ASSERT_TRUE(app_);
    auto* dashboard = open_meeting(id);
    ASSERT_TRUE(dashboard);

    const std::string item = "[data-notes-ready=true] [data-content-type=bulletListItem] .bn-inline-content";
    const std::string shown = "document.querySelector('" + item + "')?.textContent";
    ASSERT_EQ(wait_in_page(dashboard, shown + " === 'Ship on Friday'", shown), "Ship on Friday");
    ASSERT_EQ(click(dashboard, item), "ok");
    press_key(dashboard, GDK_KEY_End);
    type_text(dashboard, " and Monday");
    EXPECT_EQ(wait_in_page(dashboard, shown + " === 'Ship on Friday and Monday'", shown), "Ship on Friday and Monday");

    auto db = app().services().db;
    ASSERT_TRUE(db);
    std::string stored;
    EXPECT_TRUE(pump_until([&] {
        auto page = db->get_meeting_page(id);
        stored = page.ok() && *page ? (*page)->content_md : "";
        return stored.find("Ship on Friday and Monday") != std::string::npos;
    })) << stored;
    EXPECT_NE(stored.find("## Decisions"), std::string::npos) << "the whole document is stored: " << stored;
    EXPECT_EQ(wait_in_page(dashboard, "document.querySelector('[data-testid=notes-status]')?.textContent.startsWith('Edit like a document')"),
              "ok");
}

// What the screen shows where the window is, read from the root window: how many pixels are the
// colour `background` and how many are light (text on it).
struct ScreenArea {
    long background = 0, light = 0, all = 0;
};
ScreenArea screen_area(GtkWindow* window, unsigned long background) {
    ScreenArea area;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !gdk_window_is_viewable(gdk)) return area;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    ::Window root = DefaultRootWindow(display), child = 0;
    int x = 0, y = 0, w = 0, h = 0;
    if (!XTranslateCoordinates(display, GDK_WINDOW_XID(gdk), root, 0, 0, &x, &y, &child)) return area;
    gtk_window_get_size(window, &w, &h);
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    w = std::min(w, DisplayWidth(display, DefaultScreen(display)) - x0);
    h = std::min(h, DisplayHeight(display, DefaultScreen(display)) - y0);
    if (w <= 0 || h <= 0) return area;
    XImage* image = XGetImage(display, root, x0, y0, w, h, AllPlanes, ZPixmap);
    if (!image) return area;
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            const unsigned long p = XGetPixel(image, col, row) & 0xffffff;
            ++area.all;
            if (p == background) ++area.background;
            if (((p >> 16) & 0xff) > 150 && ((p >> 8) & 0xff) > 150 && (p & 0xff) > 150) ++area.light;
        }
    }
    XDestroyImage(image);
    return area;
}

// After an upgrade whose long opening rebuilds the search, the dashboard tells of it. Its page
// takes a second or more to start, so the window first draws the screen's heading itself, in the
// user's language and the page's colours, and gives way once the page has drawn that screen.
TEST_F(RealApp, TheDatabaseWindowDrawsItsHeadingItselfUntilItsPageHasDrawnIt) {
    {
        auto conn = db::Connection::open(data_dir() / db::kDbFileName);
        ASSERT_TRUE(conn.ok()) << conn.error().display();
        ASSERT_TRUE(conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;").ok());
        ASSERT_TRUE(db::run_migrations(*conn, db::MIGRATIONS, 16).ok());
        auto filled = conn->execute_batch(
            "BEGIN; INSERT INTO conversations (id, kind, title, created_at, updated_at) VALUES ('m', 'listen', 'M', 0, 0);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) "
            "INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
            "SELECT 'l' || i, 'm', 'mic', 'budget line ' || i, i, 0 FROM n; COMMIT;");
        ASSERT_TRUE(filled.ok()) << filled.error().display();
    }
    write_settings({{"onboardingDone", true}, {"appearance", {{"language", "es"}, {"theme", "dark"}}}});
    // Only the page's word starts the rebuild here.
    launch([](lib::BuildOptions& o) { o.setup.first_draw_wait = std::chrono::hours(1); });
    ASSERT_TRUE(app_);
    auto gate = app().services().database_gate;
    ASSERT_TRUE(gate && !gate->ready());
    auto window = app().window(windows::kDashboardLabel);
    ASSERT_TRUE(window) << "no window tells of the opening";
    auto* view = shell::webview_of(*window);
    auto* gtk = shell::gtk_window_of(*window);
    ASSERT_TRUE(view && gtk);
    // The page is held back: nothing of it has loaded, as on a machine where its process is slow.
    const std::string app_page = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
    ASSERT_TRUE(app_page.starts_with("tolvarin://")) << app_page;
    webkit_web_view_load_uri(view, "about:blank");

    constexpr unsigned long kDarkBackground = 0x090b0f;
    ScreenArea area;
    const bool drawn = pump_until([&] {
        area = screen_area(gtk, kDarkBackground);
        return area.all > 0 && area.background > area.all / 2 && area.light >= 40;
    });
    EXPECT_TRUE(drawn) << "the window shows no heading on the page's background: " << area.background << " of " << area.all
                       << " pixels background, " << area.light << " light";
    std::vector<std::string> labels;
    collect_labels(GTK_WIDGET(gtk), labels);
    EXPECT_THAT(labels, ::testing::Contains("Abriendo tu historial"));

    // The page loads and draws the screen: its word that it has drawn takes the window's own drawing
    // away, and the page's heading is what the screen shows.
    webkit_web_view_load_uri(view, app_page.c_str());
    EXPECT_TRUE(pump_until([&] {
        labels.clear();
        collect_labels(GTK_WIDGET(gtk), labels);
        return !window->covered() && labels.empty();
    })) << "still drawn by the window: " << (labels.empty() ? "" : labels.front());
    EXPECT_TRUE(pump_until([&] {
        area = screen_area(gtk, kDarkBackground);
        return area.all > 0 && area.background > area.all / 2 && area.light >= 40;
    })) << "the page does not show: " << area.background << " of " << area.all << " pixels background, " << area.light
        << " light";
    // The page's word started the rebuild, which ends as usual.
    EXPECT_TRUE(pump_until([&] { return gate->ready(); })) << "the database did not open";
}


// A new user's first start, and the start after it (the welcome not finished): the dashboard shows
// its welcome page, drawn by the page, with nothing of the window's own in front of it.
TEST_F(RealApp, TheWelcomePageShowsOnAFirstAndASecondStart) {
    for (const char* which : {"first", "second"}) {
        SCOPED_TRACE(which);
        start();
        ASSERT_TRUE(app_);
        ASSERT_TRUE(windows::dashboard_visible(app()));
        auto* dashboard = page("dashboard");
        ASSERT_TRUE(dashboard);
        EXPECT_EQ(wait_in_page(dashboard, "location.pathname === '/welcome' && document.querySelector('[data-testid=welcome] h1')",
                               "location.pathname"),
                  "/welcome");
        EXPECT_THAT(own_labels(*app().window(windows::kDashboardLabel)), ::testing::IsEmpty());
        keep_snapshot(dashboard, std::string("welcome-") + which + "-start");
        quit();
    }
}

// Another program holds the database for a while: the dashboard opens on its own heading, is hidden
// and shown again meanwhile, then shows the page's screen and, once the database opens, the
// welcome page.
TEST_F(RealApp, ADashboardShownWhileTheDatabaseIsHeldShowsItsPageOnceItOpens) {
    auto other = hold_database();
    ASSERT_TRUE(other);
    launch();
    ASSERT_TRUE(app_);
    auto gate = app().services().database_gate;
    ASSERT_TRUE(gate && !gate->ready());
    auto window = app().window(windows::kDashboardLabel);
    ASSERT_TRUE(window) << "no window tells of the opening";
    EXPECT_TRUE(window->covered());
    ASSERT_TRUE(windows::hide_dashboard(app()).ok());
    ASSERT_TRUE(windows::show_dashboard(app()).ok());
    auto* view = shell::webview_of(*window);
    ASSERT_TRUE(view);
    // The page loads, and starts again once the database opens: each look is a script of its own,
    // and one cut short by a load is asked again.
    auto shows = [&](const std::string& expression, const std::string& expected) {
        std::string seen;
        const bool shown = pump_until([&] {
            seen = test_support::call_script(view, "return String(" + expression + ");").value_or("(loading)");
            return seen == expected;
        });
        EXPECT_TRUE(shown) << expression << ": " << seen;
        return shown;
    };
    shows("document.querySelector('[data-testid=database-gate]')?.dataset.view", "waiting");
    EXPECT_TRUE(pump_until([&] { return !window->covered(); })) << "the page's screen stays behind the window's heading";

    ASSERT_TRUE(other->execute_batch("COMMIT").ok());
    ASSERT_TRUE(pump_until([&] { return gate->ready(); })) << "the database did not open";
    shows("location.pathname === '/welcome' && !!document.querySelector('[data-testid=welcome] h1')", "true");
    ASSERT_TRUE(page("dashboard"));
    ASSERT_TRUE(windows::hide_dashboard(app()).ok());
    ASSERT_TRUE(windows::show_dashboard(app()).ok());
    EXPECT_FALSE(window->covered());
}

// A page that never draws: the window does not keep a heading that says the database opens for
// good. It says, in the user's language, that its page did not start and offers to quit; a page
// that draws after all is shown.
TEST_F(RealApp, AWindowWhosePageDoesNotStartSaysSoAndOffersToQuit) {
    write_settings({{"appearance", {{"language", "ru"}}}});
    auto other = hold_database();
    ASSERT_TRUE(other);
    launch([](lib::BuildOptions& o) { o.setup.page_draw_wait = std::chrono::milliseconds(300); });
    ASSERT_TRUE(app_);
    auto window = app().window(windows::kDashboardLabel);
    ASSERT_TRUE(window);
    auto* view = shell::webview_of(*window);
    ASSERT_TRUE(view);
    const std::string app_page = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
    ASSERT_TRUE(app_page.starts_with("tolvarin://")) << app_page;
    webkit_web_view_load_uri(view, "about:blank");

    std::vector<std::string> labels;
    EXPECT_TRUE(pump_until([&] {
        labels = own_labels(*window);
        return std::find(labels.begin(), labels.end(), "Окно Tolvarin не загрузилось") != labels.end() &&
               std::find(labels.begin(), labels.end(), "Выйти из Tolvarin") != labels.end();
    })) << ::testing::PrintToString(labels);
    EXPECT_THAT(labels, ::testing::Contains("Его страница не запустилась. Закройте Tolvarin и запустите его снова."));
    // The database opening does not take that away: the page still has not drawn.
    ASSERT_TRUE(other->execute_batch("COMMIT").ok());
    ASSERT_TRUE(pump_until([&] { return app().services().database_gate->ready(); }));
    EXPECT_TRUE(window->covered());

    webkit_web_view_load_uri(view, app_page.c_str());
    auto* dashboard = page("dashboard");
    ASSERT_TRUE(dashboard);
    EXPECT_THAT(own_labels(*window), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tolvarin::realapp
