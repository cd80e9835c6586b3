// The real shell under a display: pages from the asset table in WebKitGTK, IPC, channels,
// events, the policy, the permission table, the opener scope and navigation.

#include "commands/dispatch.hpp"
#include "proof_commands.hpp"
#include "loopback_counter.hpp"
#include "shell/gtk/file_drop.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "tests/support/webkit_pump.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status
#undef None

namespace tolvarin::shell {
namespace {

using test_support::pump_until;

// Runs an async function body in the page and returns the string it returns.
std::string run_js(WebKitWebView* view, const std::string& body) {
    auto result = test_support::call_script(view, body);
    EXPECT_TRUE(result) << "script did not finish: " << body;
    return result.value_or("");
}

// Waits in the page until the proof page has done its start-up work; answers what it shows.
const std::string kWaitReady = test_support::wait_script(
    "document.getElementById('lazy')?.textContent && document.getElementById('echo')?.textContent &&"
    " document.documentElement.dataset.listening",
    R"(JSON.stringify({echo: document.getElementById('echo').textContent,
                       lazy: document.getElementById('lazy').textContent,
                       version: document.getElementById('version').textContent,
                       window: document.getElementById('window').textContent,
                       location: location.href}))");

class Webview : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::getenv("DISPLAY")) return;
        char dir[] = "/tmp/tolvarin-webview-XXXXXX";
        if (mkdtemp(dir)) {
            data_home_ = dir;
            setenv("XDG_DATA_HOME", dir, 1);
            setenv("XDG_CACHE_HOME", dir, 1);
        }
        prepare_webkit_environment();  // as the program does
        ready_ = gtk_shell_init().ok();
    }
    static void TearDownTestSuite() {
        std::error_code ignored;  // web processes may still be writing their caches
        if (!data_home_.empty()) std::filesystem::remove_all(data_home_, ignored);
    }

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under make test or xvfb-run)";
        if (!ready_) GTEST_SKIP() << "GTK could not open the display";
        if (!TOLVARIN_HAS_UI) GTEST_SKIP() << "built without the web UI (TOLVARIN_BUILD_UI=OFF)";
        platform_ = std::make_shared<GtkPlatform>([this](const std::string& uri) -> Status {
            opened_.push_back(uri);
            return {};
        });
        app_ = std::make_unique<App>(generate_context(embedded_assets()), platform_);
        app_->set_invoke_handler(commands::invoke_handler);
        testing::install_proof_commands(*app_);
    }

    void TearDown() override {
        if (!app_) return;
        for (auto& w : app_->windows()) app_->forget_window(w->label());
        // Let WebKit finish with the destroyed views before the next test.
        for (int i = 0; i < 20 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
        app_.reset();
    }

    WebKitWebView* open(const std::string& label) {
        WindowDecl decl;
        decl.label = label;
        decl.url = "index.html?proof";
        decl.width = 480;
        decl.height = 320;
        auto window = app_->create_window(decl);
        EXPECT_TRUE(window.ok());
        if (!window.ok()) return nullptr;
        auto* view = webview_of(**window);
        EXPECT_TRUE(pump_until([&] {
            const char* uri = webkit_web_view_get_uri(view);
            return !webkit_web_view_is_loading(view) && uri && std::string_view(uri).starts_with("tolvarin://");
        }));
        return view;
    }

    json::Value ready(WebKitWebView* view) {
        auto text = run_js(view, kWaitReady);
        auto value = json::parse(text);
        EXPECT_TRUE(value.ok()) << text;
        return value.ok() ? *value : json::Value();
    }

    static inline std::string data_home_;
    static inline bool ready_ = false;
    std::shared_ptr<GtkPlatform> platform_;
    std::unique_ptr<App> app_;
    std::vector<std::string> opened_;
};

TEST_F(Webview, ProofPageLoadsWithModuleScriptLazyChunkAndCommand) {
    auto* view = open("overlay");
    ASSERT_TRUE(view);
    auto page = ready(view);
    EXPECT_EQ(page["echo"], R"({"value":"hello","window":"overlay"})");
    EXPECT_EQ(page["lazy"], "lazy chunk loaded");
    EXPECT_EQ(page["version"], "0.7.18");
    EXPECT_EQ(page["window"], "overlay");
    EXPECT_EQ(page["location"], "tolvarin://localhost/index.html?proof");

    // Forgetting the only reference destroys the window, which unregisters its page.
    app_->forget_window("overlay");
    EXPECT_EQ(app_->window("overlay"), nullptr);
    EXPECT_TRUE(app_->windows().empty());
}

TEST_F(Webview, UnknownPathsFallBackToThePage) {
    WindowDecl decl;
    decl.label = "dashboard";
    decl.url = "conversations/42?tab=notes&proof";
    ASSERT_TRUE(app_->create_window(decl).ok());
    auto* view = webview_of(*app_->window("dashboard"));
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
    auto page = ready(view);
    EXPECT_EQ(page["echo"], R"({"value":"hello","window":"dashboard"})");
}

TEST_F(Webview, ChannelMessagesArriveInOrderBeforeTheAnswer) {
    auto* view = open("overlay");
    ASSERT_TRUE(view);
    ready(view);
    auto result = run_js(view, R"(
        const ipc = window.__tolvarinIpc;
        const got = [];
        const channel = new ipc.Channel(m => got.push(m.i));
        const n = await ipc.invoke('proof_count', {count: 500, onEvent: channel});
        const atAnswer = got.length;
        return JSON.stringify({n, atAnswer, ordered: got.every((v, i) => v === i)});
    )");
    EXPECT_EQ(result, R"({"n":500,"atAnswer":500,"ordered":true})");
}

TEST_F(Webview, AnswersErrorsAndBinaryReachThePage) {
    auto* view = open("overlay");
    ASSERT_TRUE(view);
    ready(view);
    auto result = run_js(view, R"(
        const ipc = window.__tolvarinIpc;
        const fail = await ipc.invoke('proof_fail').then(() => 'resolved', e => e);
        const unknown = await ipc.invoke('nope').then(() => 'resolved', e => e);
        const bytes = await ipc.invoke('proof_bytes');
        const size = await ipc.invoke('proof_size', new Uint8Array([9, 8, 7]));
        return JSON.stringify({fail, unknown, binary: bytes instanceof Uint8Array, len: bytes.length,
                               last: bytes[255], size});
    )");
    EXPECT_EQ(result, R"({"fail":{"code":"invalid","message":"invalid input: bad input"},)"
                      R"("unknown":"Command nope not found","binary":true,"len":256,"last":255,"size":3})");
}

TEST_F(Webview, EventsReachTheTargetWindowsOnly) {
    auto* overlay = open("overlay");
    auto* dashboard = open("dashboard");
    ASSERT_TRUE(overlay && dashboard);
    ready(overlay);
    ready(dashboard);
    // Core-side emits: one to the dashboard only, then one to all; the proof page shows the last payload.
    auto collect = R"(
        const ipc = window.__tolvarinIpc;
        window.__got = [];
        await ipc.listen('proof:ping', e => window.__got.push(e.payload));
        return 'listening';
    )";
    EXPECT_EQ(run_js(overlay, collect), "listening");
    EXPECT_EQ(run_js(dashboard, collect), "listening");
    app_->emit_to("dashboard", "proof:ping", "to dashboard");
    app_->emit("proof:ping", "to all");
    auto wait_two = test_support::wait_script("window.__got.includes('to all')", "JSON.stringify(window.__got)");
    EXPECT_EQ(run_js(overlay, wait_two), R"(["to all"])");
    EXPECT_EQ(run_js(dashboard, wait_two), R"(["to dashboard","to all"])");

    // A page emits to every window, and the proof page's own listener shows it.
    run_js(dashboard, "await window.__tolvarinIpc.emit('proof:event', {from: 'dashboard'}); return 'sent';");
    auto shown = run_js(overlay, test_support::wait_script("document.getElementById('event').textContent",
                                                           "document.getElementById('event').textContent"));
    EXPECT_EQ(shown, R"({"from":"dashboard"})");
}

// A page whose script never returns while large events keep coming: the core keeps no more than
// its bound for it, ends the page's web process and loads the page again, which then gets events.
TEST_F(Webview, AStuckPageIsRestartedInsteadOfHoldingItsEvents) {
    auto* view = open("dashboard");
    ASSERT_TRUE(view);
    ready(view);
    EXPECT_EQ(run_js(view, R"(
        window.__marker = 'before';
        await window.__tolvarinIpc.listen('proof:big', () => {});
        return 'listening';
    )"), "listening");
    int loads = 0;
    auto on_load = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
    };
    gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &loads);
    webkit_web_view_evaluate_javascript(view, "for (;;) {}", -1, nullptr, nullptr, nullptr, nullptr, nullptr);

    // Some are handed to the spinning page, the rest wait in the core until the bound is passed.
    const std::string big(1024 * 1024, 'x');
    for (int i = 0; i < 40; ++i) {
        app_->emit_to("dashboard", "proof:big", big);
        if (i % 4 == 0) g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_TRUE(pump_until([&] { return loads > 0 && !webkit_web_view_is_loading(view); })) << "the page stayed stuck";
    g_signal_handler_disconnect(view, handler);

    // A fresh page, and events reach it again.
    ready(view);
    EXPECT_EQ(run_js(view, "return String(window.__marker);"), "undefined");
    EXPECT_EQ(run_js(view, R"(
        window.__got = [];
        await window.__tolvarinIpc.listen('proof:ping', e => window.__got.push(e.payload));
        return 'listening';
    )"), "listening");
    app_->emit_to("dashboard", "proof:ping", "after");
    EXPECT_EQ(run_js(view, test_support::wait_script("window.__got.length", "JSON.stringify(window.__got)")),
              R"(["after"])");
}

// A page that runs nothing of an event handed to it for the stall time is restarted too, even with
// far less than the bound waiting.
TEST_F(Webview, APageThatRunsNothingForTheStallTimeIsRestarted) {
    auto* view = open("dashboard");
    ASSERT_TRUE(view);
    ready(view);
    EXPECT_EQ(run_js(view, "await window.__tolvarinIpc.listen('proof:ping', () => {}); return 'listening';"),
              "listening");
    int loads = 0;
    auto on_load = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
    };
    gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &loads);
    set_page_stall_timeout(std::chrono::milliseconds(300));
    webkit_web_view_evaluate_javascript(view, "for (;;) {}", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    app_->emit_to("dashboard", "proof:ping", "one small event");
    const bool restarted = pump_until([&] { return loads > 0 && !webkit_web_view_is_loading(view); });
    set_page_stall_timeout(std::chrono::seconds(30));
    g_signal_handler_disconnect(view, handler);
    EXPECT_TRUE(restarted) << "the page stayed stuck";
    ready(view);
}

TEST_F(Webview, PolicyBlocksRemoteLoadsAndAllowsInlineData) {
    testing::LoopbackCounter remote;
    auto* view = open("overlay");
    ASSERT_TRUE(view);
    ready(view);
    std::string script = "const base = '" + remote.origin() + "';" + R"(
        const violations = [];
        document.addEventListener('securitypolicyviolation', e => violations.push(e.effectiveDirective));
        const load = (make) => new Promise(res => { const el = make(); el.onload = () => res('loaded');
                                                   el.onerror = () => res('blocked'); });
        const img = await load(() => { const i = new Image(); i.src = base + '/x.png'; return i; });
        const script = await load(() => { const s = document.createElement('script'); s.src = base + '/x.js';
                                           document.head.appendChild(s); return s; });
        const fetched = await fetch(base + '/x').then(() => 'loaded', () => 'blocked');
        const dataImg = await load(() => { const i = new Image();
            i.src = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7'; return i; });
        await new Promise(r => setTimeout(r, 0));
        return JSON.stringify({img, script, fetched, dataImg, violations: violations.length >= 3});
    )";
    EXPECT_EQ(run_js(view, script),
              R"({"img":"blocked","script":"blocked","fetched":"blocked","dataImg":"loaded","violations":true})");
    EXPECT_EQ(remote.requests(), 0);
}

TEST_F(Webview, OtherWindowLabelsGetNoPluginCommands) {
    auto* view = open("intruder");
    ASSERT_TRUE(view);
    auto result = run_js(view, R"(
        const deadline = Date.now() + 60000;
        while (!window.__tolvarinIpc) {
            if (Date.now() > deadline) return 'timeout';
            await new Promise(r => setTimeout(r, 20));
        }
        const ipc = window.__tolvarinIpc;
        const listen = await ipc.invoke('plugin:event|listen', {event: 'x'}).then(() => 'allowed', e => e);
        const version = await ipc.invoke('plugin:app|version').then(() => 'allowed', e => e);
        const echo = await ipc.invoke('proof_echo', {value: 1});
        return JSON.stringify({listen, version, echo});
    )");
    EXPECT_EQ(result, R"({"listen":"Command plugin:event|listen not allowed by ACL",)"
                      R"("version":"Command plugin:app|version not allowed by ACL",)"
                      R"("echo":{"value":1,"window":"intruder"}})");
}

TEST_F(Webview, OpenerScopeAndNavigationStayInsideTheApp) {
    testing::LoopbackCounter remote;
    auto* view = open("overlay");
    ASSERT_TRUE(view);
    ready(view);
    auto result = run_js(view, R"(
        const ipc = window.__tolvarinIpc;
        const file = await ipc.openUrl('file:///etc/passwd').then(() => 'opened', e => e);
        const custom = await ipc.openUrl('tolvarin://localhost/index.html').then(() => 'opened', e => e);
        const web = await ipc.openUrl('https://example.com/docs').then(() => 'opened', e => e);
        const mail = await ipc.openUrl('mailto:team@example.com').then(() => 'opened', e => e);
        return JSON.stringify({file, custom, web, mail});
    )");
    EXPECT_EQ(result, R"({"file":"Not allowed to open url file:///etc/passwd",)"
                      R"("custom":"Not allowed to open url tolvarin://localhost/index.html",)"
                      R"("web":"opened","mail":"opened"})");
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/docs", "mailto:team@example.com"}));

    // A clicked link to the web goes to the opener; the page stays.
    std::string away = remote.origin() + "/away";
    run_js(view, "const a = document.createElement('a'); a.href = '" + away +
                     "'; document.body.appendChild(a); a.click(); return 'clicked';");
    EXPECT_TRUE(pump_until([&] { return opened_.size() == 3; }));
    ASSERT_EQ(opened_.size(), 3u);
    EXPECT_EQ(opened_.back(), away);
    EXPECT_EQ(run_js(view, "return location.href;"), "tolvarin://localhost/index.html?proof");
    EXPECT_EQ(remote.requests(), 0);
}

// A hidden window keeps where it was: read while hidden, it answers that place (not GTK's 0, 0),
// a move while hidden is where it shows next, and showing puts it back there.
TEST_F(Webview, HiddenWindowKeepsItsPlaceAndShowsThere) {
    open("kept");
    auto window = app_->window("kept");
    ASSERT_TRUE(window);
    window->show();
    window->set_position(500, 300);
    ASSERT_TRUE(pump_until([&] { return window->position() == std::pair<double, double>(500, 300); }));

    window->hide();
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(window->position(), (std::pair<double, double>(500, 300)));
    window->show();
    EXPECT_TRUE(pump_until([&] { return window->position() == std::pair<double, double>(500, 300); }));

    window->hide();
    window->set_position(640, 420);
    EXPECT_EQ(window->position(), (std::pair<double, double>(640, 420)));
    window->show();
    EXPECT_TRUE(pump_until([&] { return window->position() == std::pair<double, double>(640, 420); }));
}

// The height the X server shows of a window (its bounding shape), or nothing when it shows all.
std::optional<int> shown_height(GtkWindow* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    Display* display = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk_window));
    XSync(display, False);
    int shaped = 0, clip_shaped = 0, x = 0, y = 0, cx = 0, cy = 0;
    unsigned width = 0, height = 0, cw = 0, ch = 0;
    XShapeQueryExtents(display, gdk_x11_window_get_xid(gdk_window), &shaped, &x, &y, &width, &height, &clip_shaped,
                       &cx, &cy, &cw, &ch);
    if (!shaped) return std::nullopt;
    return static_cast<int>(height);
}

// A plain X window of one colour under a window, to see where the server shows what is beneath.
class Underlay {
public:
    static constexpr unsigned long kColour = 0x00ff00;

    // Mapped first, the window shown after it comes on top.
    Underlay(int x, int y, int width, int height) {
        display_ = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = kColour;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~Underlay() {
        XDestroyWindow(display_, window_);
        XSync(display_, False);
    }

    // How many of the screen's pixels in the window's rows [top, bottom) show the underlay, of
    // how many sampled.
    std::pair<int, int> showing(GtkWindow* above, int top, int bottom, int width) const {
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(above));
        int x = 0, y = 0;
        gdk_window_get_origin(gdk_window, &x, &y);
        XSync(display_, False);
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y + top, width, bottom - top, AllPlanes,
                                  ZPixmap);
        int shown = 0, sampled = 0;
        for (int row = 0; row < bottom - top; row += 4) {
            for (int column = 0; column < width; column += 4, ++sampled) {
                if ((XGetPixel(image, column, row) & 0xffffff) == kColour) ++shown;
            }
        }
        XDestroyImage(image);
        return {shown, sampled};
    }

private:
    Display* display_ = nullptr;
    ::Window window_ = 0;
};

// A transparent window (the overlay) that grows shows none of the rows its page has not painted
// yet: it stays cut to its painted height until the page has drawn at the new size, also across
// a second growth meanwhile. Shrinking shows the whole window at once.
TEST_F(Webview, AGrowingWindowShowsOnlyWhatItsPageHasPainted) {
    WindowDecl decl;
    decl.label = "overlay";
    decl.url = "index.html?proof";
    decl.width = 480;
    decl.height = 200;
    decl.transparent = true;
    decl.decorations = false;
    decl.resizable = false;
    auto created = app_->create_window(decl);
    ASSERT_TRUE(created.ok());
    auto window = *created;
    auto* view = webview_of(*window);
    auto* gtk = gtk_window_of(*window);
    ASSERT_TRUE(pump_until([&] {
        const char* uri = webkit_web_view_get_uri(view);
        return !webkit_web_view_is_loading(view) && uri && std::string_view(uri).starts_with("tolvarin://");
    }));
    ready(view);
    auto view_height = [&] { return gtk_widget_get_allocated_height(GTK_WIDGET(view)); };
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk)) && view_height() == 200; }));
    // Shown again over the underlay, away from where other tests put their windows.
    window->hide();
    window->set_position(1380, 560);
    Underlay underlay(1380, 560, 480, 480);
    window->show();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk)) && view_height() == 200; }));
    EXPECT_EQ(run_js(view, test_support::wait_script("window.innerHeight === 200")), "ok");
    EXPECT_EQ(shown_height(gtk), std::nullopt);

    // The page draws no frame until the test lets it.
    EXPECT_EQ(run_js(view, R"(
        window.__held = [];
        window.__frame = window.requestAnimationFrame;
        window.requestAnimationFrame = (callback) => { window.__held.push(callback); return 0; };
        return 'holding';)"), "holding");
    window->set_size(480, 360);
    EXPECT_EQ(shown_height(gtk), 200) << "cut before the resize reaches the server";
    ASSERT_TRUE(pump_until([&] { return view_height() == 360; }));
    EXPECT_EQ(run_js(view, test_support::wait_script("window.__held.length > 0")), "ok");
    EXPECT_EQ(shown_height(gtk), 200) << "the page has drawn nothing at the new size";
    // On the screen: the window's painted rows, and what is beneath below them.
    EXPECT_EQ(underlay.showing(gtk, 0, 200, 480).first, 0) << "the underlay must lie beneath the window";
    auto [beneath, sampled] = underlay.showing(gtk, 200, 360, 480);
    EXPECT_EQ(beneath, sampled);

    window->set_size(480, 420);
    ASSERT_TRUE(pump_until([&] { return view_height() == 420; }));
    EXPECT_EQ(shown_height(gtk), 200);

    EXPECT_EQ(run_js(view, R"(
        window.requestAnimationFrame = window.__frame;
        for (const callback of window.__held.splice(0)) window.__frame(callback);
        return 'drawing';)"), "drawing");
    EXPECT_TRUE(pump_until([&] { return !shown_height(gtk); })) << "still cut to " << shown_height(gtk).value_or(-1);
    EXPECT_EQ(view_height(), 420);
    EXPECT_TRUE(pump_until([&] { return underlay.showing(gtk, 0, 420, 480).first == 0; }))
        << "the whole window shows once the page has drawn";

    window->set_size(480, 240);
    EXPECT_EQ(shown_height(gtk), std::nullopt);
    ASSERT_TRUE(pump_until([&] { return view_height() == 240; }));
    EXPECT_EQ(shown_height(gtk), std::nullopt);
}

TEST(FileDrop, PathsFromUriList) {
    struct Case {
        std::string uri_list;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"file:///home/u/Plan%20Q3.pdf\r\nfile:///tmp/%D0%BF%D0%BB%D0%B0%D0%BD.txt\r\n",
         {"/home/u/Plan Q3.pdf", "/tmp/\u043f\u043b\u0430\u043d.txt"}},
        // comments, other schemes and other hosts are left out; localhost is this machine
        {"# dragged from a browser\r\nhttps://example.com/a.pdf\r\nfile://otherhost/b.txt\r\n"
         "file://localhost/c.md\nfile:///d.txt",
         {"/c.md", "/d.txt"}},
        {"not a uri\r\n\r\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(gtk::paths_from_uri_list(c.uri_list), c.want) << c.uri_list;
}

}  // namespace
}  // namespace tolvarin::shell
