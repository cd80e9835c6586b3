// Dictation's desktop input on X11: the CLIPBOARD owned by a connection and thread of our own
// (XFixes counts its owner changes), the paste chord through XTest, and the middle button held by
// an XInput2 synchronous passive grab on the root window.
//
// Each connection is used by one thread only, and opened and closed as x11_connection.hpp says. Xlib's error handler is process-wide: ours ignores
// errors of our own connections (a requestor that went away mid-transfer) and passes the rest on.
//
// In this file:
//   the process's error handler   quiet errors on our own connections, the rest passed on
//   connection helpers            thread names, waiting for a connection, target names
//   the clipboard owner           X11Clipboard: its thread, serving requestors, owning, reading
//   the paste chord               X11Keyboard: the chord through XTest
//   the middle button             X11MiddleButtonHook: the XInput2 grab on the root window
//   entry points                  the clipboard and keyboard of this process

#include "platform/desktop_input.hpp"

#include "core/log.hpp"
#include "core/thread_role.hpp"
#include "platform/x11_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
// Xlib names its status type with a macro; ours is the Status of this code base.
#undef Status

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace tolvarin::platform {
namespace {

constexpr const char* kLogTarget = "tolvarin_lib::platform::clipboard";
// Larger answers go in INCR pieces of this size.
constexpr std::size_t kIncrChunk = 256 * 1024;
constexpr std::chrono::milliseconds kReplyWait{2000};

// ---- the process's error handler for our connections ----

std::mutex& quiet_mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::set<Display*>& quiet_displays() {
    static std::set<Display*>* s = new std::set<Display*>();
    return *s;
}
XErrorHandler& previous_handler() {
    static XErrorHandler previous = nullptr;
    return previous;
}

// The last error each of our connections got, for the few requests whose refusal we act on.
std::map<Display*, int>& last_errors() {
    static std::map<Display*, int>* m = new std::map<Display*, int>();
    return *m;
}

int quiet_handler(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(quiet_mutex());
        if (quiet_displays().count(display)) {
            last_errors()[display] = event->error_code;
            return 0;
        }
    }
    XErrorHandler previous = previous_handler();
    return previous ? previous(display, event) : 0;
}

void keep_quiet(Display* display) {
    std::lock_guard lock(quiet_mutex());
    static std::once_flag installed;
    std::call_once(installed, [] { previous_handler() = XSetErrorHandler(quiet_handler); });
    quiet_displays().insert(display);
}

void forget_quiet(Display* display) {
    std::lock_guard lock(quiet_mutex());
    quiet_displays().erase(display);
    last_errors().erase(display);
}

// The error code the connection got since the last call (Success when none); call after XSync.
int take_error(Display* display) {
    std::lock_guard lock(quiet_mutex());
    auto found = last_errors().find(display);
    if (found == last_errors().end()) return Success;
    const int code = found->second;
    last_errors().erase(found);
    return code;
}

// ---- connection helpers ----

void name_thread(std::thread& thread, const char* name) { pthread_setname_np(thread.native_handle(), name); }

// Waits until the connection or the wake-up descriptor is readable, or the timeout ran out.
void wait_readable(Display* display, int wake_fd, int timeout_ms) {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    (void)::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t n = 0;
        (void)::read(wake_fd, &n, sizeof n);
    }
}

bool is_text_target(const std::string& name) {
    return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "text/plain;charset=utf-8";
}

bool is_meta_target(const std::string& name) {
    return name == "TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP" || name == "SAVE_TARGETS" ||
           name == "DELETE" || name == "INCR" || name == "INSERT_PROPERTY" || name == "INSERT_SELECTION";
}

// ---- the clipboard owner ----

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard() {
        auto lock = x11::connections_lock();  // XFixes' first call on the new connection too
        display_ = x11::open_display(nullptr);
        if (!display_) return;
        keep_quiet(display_);
        int error_base = 0;
        if (!XFixesQueryExtension(display_, &fixes_event_, &error_base)) {
            close();
            return;
        }
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        clipboard_ = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        incr_ = atom("INCR");
        utf8_ = atom("UTF8_STRING");
        property_ = atom("TOLVARIN_CLIPBOARD");
        XFixesSelectSelectionInput(display_, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
        XFlush(display_);
        lock.unlock();
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] {
            threads::set_role(threads::Role::Device);
            run();
        });
        name_thread(thread_, "clipboard");
    }

    ~X11Clipboard() override {
        if (thread_.joinable()) {
            post([this] { stop_ = true; });
            thread_.join();
        }
        close();
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    ClipboardContents contents() override {
        return call<ClipboardContents>([this] { return read_contents(); }, ClipboardContents{});
    }

    Status set_text(const std::string& text) override {
        ClipboardContents entries;
        for (const char* type : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"}) entries.push_back({type, text});
        return set_contents(std::move(entries));
    }

    Status set_contents(ClipboardContents contents) override {
        return call<Status>([this, contents = std::move(contents)]() mutable { return own(std::move(contents)); },
                            AppError::message("no X display for the clipboard"));
    }

    std::uint64_t change_count() override { return changes_.load(); }

private:
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        std::string data;
        std::size_t offset = 0;
    };

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }
    std::string atom_name(Atom a) {
        if (a == None) return {};
        char* name = XGetAtomName(display_, a);
        if (!name) return {};
        std::string out(name);
        XFree(name);
        return out;
    }

    void close() {
        if (!display_) return;
        forget_quiet(display_);
        x11::close_display(display_);
        display_ = nullptr;
    }

    // Runs fn on the clipboard thread and waits for its answer.
    template <class R, class F>
    R call(F fn, R unavailable) {
        if (!thread_.joinable()) return unavailable;
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
        return future.get();
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(jobs_m_);
            jobs_.push_back(std::move(job));
        }
        std::uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
    }

    // ---- the clipboard thread ----

    void run() {
        while (!stop_) {
            pump_events();
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard lock(jobs_m_);
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) job();
            if (stop_) break;
            if (!XPending(display_)) wait_readable(display_, wake_fd_, -1);
        }
        if (owned_) {
            XSetSelectionOwner(display_, clipboard_, None, CurrentTime);
            XSync(display_, False);
        }
    }

    void pump_events() {
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            handle(event);
        }
    }

    // Waits (serving everything else meanwhile) for the event that `match` accepts.
    std::optional<XEvent> await(const std::function<bool(const XEvent&)>& match) {
        const auto until = std::chrono::steady_clock::now() + kReplyWait;
        for (;;) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (match(event)) return event;
                handle(event);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            wait_readable(display_, -1, static_cast<int>(left.count()));
        }
    }

    void handle(const XEvent& event) {
        if (event.type == fixes_event_ + XFixesSelectionNotify) {
            const auto& fixes = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (fixes.selection != clipboard_) return;
            ++changes_;
            if (fixes.owner != window_ && owned_) {
                owned_ = false;
                served_.clear();
            }
            return;
        }
        switch (event.type) {
            case SelectionRequest: serve(event.xselectionrequest); break;
            case SelectionClear:
                if (event.xselectionclear.selection == clipboard_) {
                    owned_ = false;
                    served_.clear();
                }
                break;
            case PropertyNotify:
                if (event.xproperty.state == PropertyDelete) continue_transfer(event.xproperty);
                break;
            default: break;
        }
    }

    // ---- serving requestors ----

    const ClipboardEntry* entry_for(const std::string& target) const {
        for (const auto& e : served_) {
            if (e.type == target) return &e;
        }
        if (is_text_target(target)) {
            for (const auto& e : served_) {
                if (is_text_target(e.type)) return &e;
            }
        }
        return nullptr;
    }

    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        const Atom property = request.property != None ? request.property : request.target;
        if (owned_ && request.selection == clipboard_) {
            const std::string target = atom_name(request.target);
            if (request.target == targets_) {
                std::vector<long> atoms{static_cast<long>(targets_)};
                for (const auto& e : served_) atoms.push_back(static_cast<long>(atom(e.type.c_str())));
                XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
                reply.property = property;
            } else if (const ClipboardEntry* entry = entry_for(target)) {
                const Atom type = target == "TEXT" ? utf8_ : request.target;
                if (entry->data.size() > kIncrChunk) {
                    XSelectInput(display_, request.requestor, PropertyChangeMask);
                    long size = static_cast<long>(entry->data.size());
                    XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(&size), 1);
                    transfers_.push_back({request.requestor, property, type, entry->data, 0});
                } else {
                    XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(entry->data.data()),
                                    static_cast<int>(entry->data.size()));
                }
                reply.property = property;
            }
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    void continue_transfer(const XPropertyEvent& event) {
        for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
            if (it->requestor != event.window || it->property != event.atom) continue;
            const std::size_t n = std::min(kIncrChunk, it->data.size() - it->offset);
            XChangeProperty(display_, it->requestor, it->property, it->type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(n));
            it->offset += n;
            if (n == 0) {
                XSelectInput(display_, it->requestor, NoEventMask);
                transfers_.erase(it);
            }
            XFlush(display_);
            return;
        }
    }

    // ---- owning and reading ----

    Status own(ClipboardContents contents) {
        if (contents.empty()) {
            served_.clear();
            if (!owned_) return {};
            owned_ = false;
            XSetSelectionOwner(display_, clipboard_, None, CurrentTime);
            await_own_change(None);
            return {};
        }
        served_ = std::move(contents);
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        if (XGetSelectionOwner(display_, clipboard_) != window_) {
            served_.clear();
            return AppError::message("the clipboard could not be taken");
        }
        owned_ = true;
        await_own_change(window_);
        return {};
    }

    // Our own change counts too: the caller reads the count only after it was counted. The server
    // sends the notice of our own request before its answer to the round trip, so after XSync it
    // is queued already, however slowly the server runs.
    void await_own_change(Window owner) {
        XSync(display_, False);
        auto seen = await([&](const XEvent& e) {
            if (e.type != fixes_event_ + XFixesSelectionNotify) return false;
            const auto& fixes = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
            return fixes.selection == clipboard_ && fixes.owner == owner;
        });
        if (seen) ++changes_;
    }

    // One target of the current owner, INCR transfers included; none when it gave nothing.
    std::optional<std::pair<Atom, std::string>> read_target(Atom target) {
        XDeleteProperty(display_, window_, property_);
        XConvertSelection(display_, clipboard_, target, property_, window_, CurrentTime);
        XFlush(display_);
        auto notify = await([&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.target == target;
        });
        if (!notify || notify->xselection.property == None) return std::nullopt;
        auto [type, format, data] = take_property();
        if (type == incr_) {
            std::string whole;
            for (;;) {
                auto more = await([&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
                           e.xproperty.state == PropertyNewValue;
                });
                if (!more) return std::nullopt;
                auto [piece_type, piece_format, piece] = take_property();
                if (piece.empty()) return std::make_pair(piece_type, whole);
                whole += piece;
                type = piece_type;
            }
        }
        if (format != 8 && target != targets_) return std::nullopt;  // only byte data is kept
        return std::make_pair(type, std::move(data));
    }

    // Reads and deletes our property: type, format and the bytes (format 32 as 32-bit values).
    std::tuple<Atom, int, std::string> take_property() {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window_, property_, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                               &items, &after, &data) != Success) {
            return {None, 0, {}};
        }
        std::string out;
        if (data) {
            if (format == 32) {
                const long* values = reinterpret_cast<const long*>(data);
                for (unsigned long i = 0; i < items; ++i) {
                    std::uint32_t v = static_cast<std::uint32_t>(values[i]);
                    out.append(reinterpret_cast<const char*>(&v), sizeof v);
                }
            } else {
                out.assign(reinterpret_cast<const char*>(data), items * static_cast<unsigned long>(format / 8));
            }
            XFree(data);
        }
        return {type, format, std::move(out)};
    }

    ClipboardContents read_contents() {
        if (owned_) return served_;
        if (XGetSelectionOwner(display_, clipboard_) == None) return {};
        auto list = read_target(targets_);
        if (!list) return {};
        ClipboardContents out;
        const std::string& bytes = list->second;
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            std::uint32_t a = 0;
            std::memcpy(&a, bytes.data() + i, 4);
            const std::string name = atom_name(static_cast<Atom>(a));
            if (name.empty() || is_meta_target(name)) continue;
            if (auto got = read_target(static_cast<Atom>(a))) out.push_back({name, std::move(got->second)});
        }
        return out;
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    int fixes_event_ = 0;
    Atom clipboard_ = None, targets_ = None, incr_ = None, utf8_ = None, property_ = None;
    int wake_fd_ = -1;
    std::thread thread_;
    std::mutex jobs_m_;
    std::deque<std::function<void()>> jobs_;
    std::atomic<std::uint64_t> changes_{0};
    // The clipboard thread's own state.
    bool stop_ = false;
    bool owned_ = false;
    ClipboardContents served_;
    std::vector<Transfer> transfers_;
};

// ---- the paste chord ----

class X11Keyboard final : public Keyboard {
public:
    ~X11Keyboard() override {
        x11::close_display(display_);
    }

    Status paste_chord() override {
        std::lock_guard lock(mutex_);
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        bool xtest = false;
        {
            auto connections = x11::connections_lock();  // the connection's first XTest call is under it
            if (!display_) display_ = x11::open_display(nullptr);
            xtest = display_ && XTestQueryExtension(display_, &event_base, &error_base, &major, &minor);
        }
        if (!xtest) return AppError::message("cannot create an event source");
        const KeyCode v = XKeysymToKeycode(display_, XK_v);
        const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
        if (v == 0 || control == 0) return AppError::message("cannot create a key event");

        // Modifier keys the user still holds would make another chord of our V: let them go
        // first. Nothing is pressed again afterwards, so no key stays down.
        char keys[32] = {};
        XQueryKeymap(display_, keys);
        if (XModifierKeymap* map = XGetModifierMapping(display_)) {
            for (int i = 0; i < 8 * map->max_keypermod; ++i) {
                const KeyCode code = map->modifiermap[i];
                if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) XTestFakeKeyEvent(display_, code, False, CurrentTime);
            }
            XFreeModifiermap(map);
        }
        XTestFakeKeyEvent(display_, control, True, CurrentTime);
        XTestFakeKeyEvent(display_, v, True, CurrentTime);
        XTestFakeKeyEvent(display_, v, False, CurrentTime);
        XTestFakeKeyEvent(display_, control, False, CurrentTime);
        XSync(display_, False);
        return {};
    }

private:
    std::mutex mutex_;
    Display* display_ = nullptr;
};

// ---- the middle button ----

constexpr int kMiddle = 2;

class X11MiddleButtonHook final : public MiddleButtonHook {
public:
    ~X11MiddleButtonHook() override {
        if (thread_.joinable()) {
            stop_ = true;
            std::uint64_t one = 1;
            (void)::write(wake_fd_, &one, sizeof one);
            thread_.join();
        }
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    Status install(Decide decide) override {
        std::lock_guard lock(install_m_);
        if (thread_.joinable()) return {};
        if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::promise<std::optional<std::string>> reply;
        auto answered = reply.get_future();
        try {
            thread_ = std::thread([this, decide = std::move(decide), reply = std::move(reply)]() mutable {
                threads::set_role(threads::Role::Device);
                run(std::move(decide), reply);
            });
        } catch (const std::system_error& e) {
            return AppError::message(std::string("mouse hook thread: ") + e.what());
        }
        name_thread(thread_, "dictation-mouse");
        std::optional<std::string> refusal;
        try {
            refusal = answered.get();
        } catch (const std::future_error&) {
            refusal = "mouse hook thread died";
        }
        if (refusal) {
            thread_.join();
            return AppError::message(*refusal);
        }
        return {};
    }

    Status click() override {
        if (!thread_.joinable()) return AppError::message("the mouse hook is not running");
        // Given back by the hook's own thread, between its grabs: a click posted while the grab
        // stood would have to be told from the user's next press, and one the server never turned
        // into a press (the button held again meanwhile) would swallow that press. Asked for by
        // the release's decide (on this thread), it is given before the next event is read.
        give_back_.fetch_add(1);
        wake();
        return {};
    }

    Status take(bool on) override {
        std::unique_lock lock(take_m_);
        taking_ = on;
        if (!thread_.joinable()) return {};  // install grabs as asked
        const std::uint64_t asked = ++take_asked_;
        wake();
        // Back once the grab is as asked, so the next press goes where the caller expects.
        take_cv_.wait(lock, [&] { return take_done_ >= asked || take_stopped_; });
        return {};
    }

private:
    void wake() {
        std::uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
    }

    void run(Decide decide, std::promise<std::optional<std::string>>& reply) {
        // The connection's first XInput2 and XTest calls are made under the connections lock.
        auto connections = x11::connections_lock();
        Display* display = x11::open_display(nullptr);
        if (!display) {
            reply.set_value("cannot attach the mouse hook");
            return;
        }
        keep_quiet(display);
        int opcode = 0, event_base = 0, error_base = 0, major = 2, minor = 0;
        if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base) ||
            XIQueryVersion(display, &major, &minor) != Success) {
            forget_quiet(display);
            x11::close_display(display);
            reply.set_value("cannot attach the mouse hook");
            return;
        }
        const Window root = DefaultRootWindow(display);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_ButtonPress);
        XISetMask(bits, XI_ButtonRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
        // XI2 grabs do not clash with another program's core grab of the button, yet the server
        // may hand the press to that grab instead of ours: a core grab of our own is refused
        // then. Only the plain button is tried; window managers' Alt+middle grabs can stay.
        XGrabButton(display, kMiddle, 0, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None);
        XSync(display, False);
        const bool core_held = take_error(display) == BadAccess;
        if (!core_held) {
            XUngrabButton(display, kMiddle, 0, root);
            XSync(display, False);
        }
        // Asynchronous: with a synchronous grab the server loses a release and the next press
        // that arrive while the pointer is frozen for our answer (a quick click, then a held
        // press, on a busy machine). So the button is grabbed only while presses are taken, and
        // every press under the grab is ours.
        bool grabbed = false;
        auto grab = [&] {
            const int failed = XIGrabButton(display, XIAllMasterDevices, kMiddle, root, None, XIGrabModeAsync,
                                            XIGrabModeAsync, False, &mask, 1, &any);
            grabbed = failed == 0;
            return failed;
        };
        auto ungrab = [&] {
            XIUngrabButton(display, XIAllMasterDevices, kMiddle, root, 1, &any);
            grabbed = false;
        };
        int event_base_test = 0, error_base_test = 0, major_test = 0, minor_test = 0;
        const bool can_click = XTestQueryExtension(display, &event_base_test, &error_base_test, &major_test, &minor_test);
        connections.unlock();
        const int failed = core_held ? 1 : grab();
        XSync(display, False);
        if (failed != 0) {
            forget_quiet(display);
            x11::close_display(display);
            reply.set_value("The X server refused the mouse hook: another program holds the middle button.");
            return;
        }
        reply.set_value(std::nullopt);

        // Clicks at the pointer that the applications get: the grab steps aside for them.
        auto give_clicks = [&](int clicks) {
            if (!can_click || clicks == 0) return;
            const bool was_grabbed = grabbed;
            if (was_grabbed) ungrab();
            for (int i = 0; i < clicks; ++i) {
                XTestFakeButtonEvent(display, kMiddle, True, CurrentTime);
                XTestFakeButtonEvent(display, kMiddle, False, CurrentTime);
            }
            XSync(display, False);
            if (was_grabbed && grab() != 0) log::warn("tolvarin_lib::dictation", "the middle button could not be taken again");
            XSync(display, False);
        };

        // Whether the middle button is down at the server now. The answer comes after every event
        // the server sent before it, so a press already made but not read yet is queued by then.
        auto middle_down = [&] {
            int pointer = 0;
            if (!XIGetClientPointer(display, None, &pointer)) return false;
            Window root_back = 0, child = 0;
            double root_x = 0, root_y = 0, win_x = 0, win_y = 0;
            XIButtonState buttons{};
            XIModifierState modifiers{};
            XIGroupState group{};
            if (!XIQueryPointer(display, pointer, root, &root_back, &child, &root_x, &root_y, &win_x, &win_y, &buttons,
                                &modifiers, &group))
                return false;
            const bool down = buttons.mask_len > kMiddle / 8 && XIMaskIsSet(buttons.mask, kMiddle);
            XFree(buttons.mask);
            return down;
        };
        // Clicks owed are given only while the button is free at the server and no event waits:
        // a click posted into a press made meanwhile would end that press.
        auto give_owed = [&] {
            if (give_back_.load() == 0 || middle_down() || XPending(display)) return false;
            give_clicks(give_back_.exchange(0));
            return true;
        };

        // A press under the grab and not released yet: the button is ours until it is.
        bool holding = false;
        // That press was not taken (the trigger was turned off just then): given back as a click.
        bool passing = false;
        while (!stop_) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                XGenericEventCookie* cookie = &event.xcookie;
                if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie)) continue;
                const auto* e = static_cast<const XIDeviceEvent*>(cookie->data);
                // Where the event was: the pointer may be elsewhere by the time the pill is shown.
                const ScreenPoint at{e->root_x, e->root_y};
                const ServerTime when{static_cast<std::int64_t>(e->time)};
                if (e->detail == kMiddle && cookie->evtype == XI_ButtonPress) {
                    holding = true;
                    passing = !decide(true, at, when);
                } else if (e->detail == kMiddle && cookie->evtype == XI_ButtonRelease) {
                    holding = false;
                    if (passing) {
                        passing = false;
                        give_clicks(1);
                    } else {
                        (void)decide(false, at, when);
                        // A quick click goes back now, whatever the dictation is still doing,
                        // unless a next press already holds the button.
                        give_owed();
                    }
                }
                XFreeEventData(display, cookie);
            }
            {
                std::lock_guard lock(take_m_);
                // A held press keeps its active grab: the passive one can go or come meanwhile.
                if (taking_ != grabbed) {
                    if (!taking_) {
                        ungrab();
                    } else if (grab() != 0) {
                        log::warn("tolvarin_lib::dictation", "the middle button could not be taken again");
                    }
                    XSync(display, False);
                }
                take_done_ = take_asked_;
            }
            take_cv_.notify_all();
            // A new press holding the button keeps the clicks owed before it: they are not given
            // into the middle of it, but once it is released.
            if (!holding && give_owed()) continue;
            if (XPending(display)) continue;  // a press the check above brought in
            wait_readable(display, wake_fd_, -1);
        }
        ungrab();
        XSync(display, False);
        forget_quiet(display);
        x11::close_display(display);
        {
            std::lock_guard lock(take_m_);
            take_stopped_ = true;
        }
        take_cv_.notify_all();
    }

    std::mutex install_m_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int wake_fd_ = -1;
    std::atomic<int> give_back_{0};  // clicks asked for and not given yet
    std::mutex take_m_;
    std::condition_variable take_cv_;
    bool taking_ = true;
    std::uint64_t take_asked_ = 0, take_done_ = 0;
    bool take_stopped_ = false;
};

}  // namespace

namespace {

// The X connection and the serving thread are had on the first use, so that a start-up that
// hands the clipboard to dictation opens neither until something is pasted.
class ClipboardOnFirstUse final : public Clipboard {
public:
    ClipboardContents contents() override { return owner().contents(); }
    Status set_text(const std::string& text) override { return owner().set_text(text); }
    Status set_contents(ClipboardContents contents) override { return owner().set_contents(std::move(contents)); }
    std::uint64_t change_count() override { return owner().change_count(); }

private:
    static Clipboard& owner() {
        // One owner per process, serving for the process's life.
        static X11Clipboard clipboard;
        return clipboard;
    }
};

}  // namespace

// ---- entry points ----

std::shared_ptr<Clipboard> x11_clipboard() {
    static const std::shared_ptr<Clipboard> clipboard = std::make_shared<ClipboardOnFirstUse>();
    return clipboard;
}

std::shared_ptr<Keyboard> x11_keyboard() {
    static const std::shared_ptr<Keyboard> keyboard = std::make_shared<X11Keyboard>();
    return keyboard;
}

std::shared_ptr<MiddleButtonHook> x11_middle_button_hook() { return std::make_shared<X11MiddleButtonHook>(); }

}  // namespace tolvarin::platform
