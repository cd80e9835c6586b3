#pragma once
// The application object: context, managed state, the command handler, windows, events and the
// permission check of the plugin commands pages may call. Transport-neutral; the GTK shell and tolvarin-bridge plug in a
// Platform (windows, opener, exit) and register the pages that receive events.

#include "shell/context.hpp"
#include "shell/ipc.hpp"
#include "shell/main_thread.hpp"
#include "shell/services.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvarin::shell {

// What a window shows, drawn by the shell itself, until its page has drawn: the page's background
// and a heading. A page takes a second or more to start; this is on the screen at once.
struct StartCover {
    std::string heading;
    std::optional<bool> dark;  // the page's theme; none: the desktop's
    // A page that has not drawn this long after the cover went up will not: the cover then says so
    // (`not_drawn`) and offers a button (`quit_label`) that runs `quit`. Zero: no bound.
    std::chrono::milliseconds give_up_after{0};
    std::string not_drawn_heading;
    std::string not_drawn_body;
    std::string quit_label;
    std::function<void()> quit;
};

// A top-level webview window. Main thread only (use run_on_main from elsewhere).
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual bool is_visible() const = 0;
    virtual void set_focus() = 0;
    virtual void unminimize() = 0;
    virtual void set_size(double width, double height) = 0;        // logical pixels
    virtual void set_position(double x, double y) = 0;             // logical pixels
    virtual std::pair<double, double> position() const = 0;
    virtual std::pair<double, double> size() const = 0;
    // The size last asked for with set_size, which a desktop that resizes asynchronously may not
    // have applied yet; the current size when none was asked.
    virtual std::pair<double, double> asked_size() const { return size(); }
    virtual void set_always_on_top(bool on) = 0;
    virtual void start_dragging() = 0;
    virtual void toggle_maximize() = 0;
    // Opens the print dialog for the window's page.
    virtual Status print() = 0;
    virtual void close() = 0;
    // Puts the cover over the page, or changes the one there; a desktop without one ignores it.
    virtual void cover(const StartCover& cover) { (void)cover; }
    // Takes the cover away: the page shows.
    virtual void uncover() {}
    virtual bool covered() const { return false; }
    // Whether the cover says the page did not start (its bound passed): it then stays until the page
    // draws, whatever the database does.
    virtual bool page_given_up() const { return false; }
};

// What only a real desktop (or a fake of it) can do.
class Platform {
public:
    virtual ~Platform() = default;
    virtual Result<std::shared_ptr<Window>> create_window(App& app, const WindowDecl& decl) = 0;
    virtual Status open_url(const std::string& url) = 0;
    virtual Status reveal_item_in_dir(const std::string& path) = 0;
    virtual void exit(int code) = 0;
};

// One event as the transports send it, {"event":…,"payload":…} as compact JSON, written once
// however many pages take it.
using PushMessage = std::shared_ptr<const std::string>;

// An event written larger than this is refused where it is emitted: no page could take it without
// looking like one that has stopped reading.
inline constexpr std::size_t kMaxEventBytes = 16 * 1024 * 1024;

// One loaded page that receives events and channel messages. Thread-safe push.
class Page {
public:
    virtual ~Page() = default;
    virtual const std::string& window_label() const = 0;
    // Pages under the WebKit shell get only the events they listen to; bridge pages get all.
    virtual bool wants(const std::string& event) const = 0;
    virtual void push_event(const std::string& event, const json::Value& payload) { (void)event, (void)payload; }
    // What the application calls: transports that send text take the shared message as it is.
    virtual void push_message(const std::string& event, const json::Value& payload, const PushMessage& message) {
        (void)message;
        push_event(event, payload);
    }
    // A page that takes the shared message and never looks at the payload: an event made as text
    // reaches it without being read back into a tree (its payload is null).
    virtual bool takes_text() const { return false; }
    // plugin:event|listen and unlisten from the page.
    virtual void listen(const std::string& event, std::uint64_t id) { (void)event, (void)id; }
    virtual void unlisten(const std::string& event, std::uint64_t id) { (void)event, (void)id; }
};

class App final : public EventSink {
public:
    App(AppContext context, std::shared_ptr<Platform> platform);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const AppContext& context() const { return context_; }
    // What the application's parts use (filled where the application is put together).
    Services& services() { return services_; }
    const Services& services() const { return services_; }

    // The application's command handler (commands::invoke_handler).
    void set_invoke_handler(InvokeHandler handler);
    const InvokeHandler& invoke_handler() const { return handler_; }

    // Entry of every call from a page; main thread. Plugin commands are checked against the
    // permission table, the rest must come from the application's own pages (`local_page`);
    // then the invoke handler answers. A granted plugin command it does not know is answered
    // "Command {name} is not available on this system".
    void dispatch(Invoke invoke, bool local_page);

    // The id of a page's next plugin:event|listen. Any thread.
    std::uint64_t next_listener_id();

    // Events: to every window, or to the windows with one label. Any thread.
    void emit(const std::string& event, const json::Value& payload) override;
    void emit_to(const std::string& label, const std::string& event, const json::Value& payload) override;
    // The same with a payload that is already compact JSON text (a channel message the core made
    // as text), written into the message as it is; read back only for pages that need the tree.
    void emit_text_to(const std::string& label, const std::string& event, std::string_view payload);

    // Windows; main thread.
    Result<std::shared_ptr<Window>> create_window(const WindowDecl& decl);
    std::shared_ptr<Window> window(const std::string& label) const;
    std::vector<std::shared_ptr<Window>> windows() const;
    void forget_window(const std::string& label);
    // Creates the windows the context declares.
    Status create_declared_windows();

    // Pages that receive events; the transports add and remove them.
    void add_page(std::shared_ptr<Page> page);
    void remove_page(const Page* page);

    Platform& platform() { return *platform_; }
    // Ends the event loop; the process exits with the code.
    void exit(int code);

private:
    // Every page, or those of one label.
    std::vector<std::shared_ptr<Page>> pages_labelled(const std::string* label) const;
    void push_to(const std::vector<std::shared_ptr<Page>>& targets, const std::string& event,
                 const json::Value& payload);

    AppContext context_;
    std::shared_ptr<Platform> platform_;
    Services services_;
    InvokeHandler handler_;
    mutable std::mutex mutex_;
    // Declared before the windows so they are destroyed after them: a closing window still
    // reaches its page.
    std::vector<std::weak_ptr<Page>> pages_;
    std::vector<std::shared_ptr<Window>> windows_;
    std::uint64_t next_listener_id_ = 1;
};

}  // namespace tolvarin::shell
