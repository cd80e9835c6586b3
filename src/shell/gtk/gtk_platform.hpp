#pragma once
// The real desktop: GTK 3 windows holding WebKitGTK webviews, pages served from the asset table
// under tolvarin://localhost, IPC through a WebKit script-message handler, GIO as the opener.
// Everything here runs on the main thread (the one that called gtk_shell_init).

#include "shell/app.hpp"

#include <chrono>
#include <functional>
#include <utility>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tolvarin::shell {

// Environment WebKit reads at start-up and hands to its processes: call before any thread starts.
void prepare_webkit_environment();

// How long a page may run nothing of the events handed to it before it is restarted (30 s; tests
// shorten it).
void set_page_stall_timeout(std::chrono::milliseconds timeout);

// Initialises GTK and makes the calling thread the main thread. Fails without a display.
Status gtk_shell_init();
// Runs the GTK main loop until App::exit; returns the exit code.
int gtk_shell_run();

class GtkPlatform : public Platform {
public:
    using Opener = std::function<Status(const std::string& uri)>;
    // `opener` defaults to GIO's default handlers; tests pass a recorder.
    explicit GtkPlatform(Opener opener = nullptr);
    ~GtkPlatform() override;

    Result<std::shared_ptr<Window>> create_window(App& app, const WindowDecl& decl) override;
    Status open_url(const std::string& url) override;
    Status reveal_item_in_dir(const std::string& path) override;
    void exit(int code) override;

    // The exit code App::exit asked for.
    int exit_code() const { return exit_code_; }

private:
    Opener opener_;
    int exit_code_ = 0;
};

// The GTK objects behind a window made by GtkPlatform (null for other windows): panels and the
// window placement code need them.
GtkWindow* gtk_window_of(Window& window);
WebKitWebView* webview_of(Window& window);

// GTK forgets where a hidden window was: its position reads (0, 0) until it is shown again, and a
// window manager then places it anew. These keep the last shown position across a hide; a move
// while hidden replaces it.
void hide_keeping_position(GtkWindow* window);
void show_at_kept_position(GtkWindow* window);
void move_keeping_position(GtkWindow* window, int x, int y);
std::pair<int, int> kept_or_current_position(GtkWindow* window);

// Opens a URI with the desktop's default handler (GIO).
Status gio_open_uri(const std::string& uri);

}  // namespace tolvarin::shell
