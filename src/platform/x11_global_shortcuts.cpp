// Global shortcuts on X11: passive key grabs on the root window of a connection of our own, read by
// one event thread.
//
// Threads: the registering thread (the main thread in the application) grabs under the display
// lock and the registration lock; the event thread takes the display lock only to read queued
// events and runs the handlers with no lock held. So registration never waits for a handler, and a
// handler may wait on the main thread.
//
// In this file:
//   X errors           the error trap around grabs, the display lock, table entries
//   grabs              keycodes and lock-key variants of an accelerator, grabbing, regrabbing
//   the event thread   presses and releases to handlers, auto-repeat told apart
//   the public side    opening, registering, unregistering, stats and shutdown

#include "platform/global_shortcuts.hpp"

#include "core/log.hpp"
#include "core/thread_role.hpp"
#include "platform/x11_connection.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
// Xlib names its status type with a macro; ours is the Status of this code base.
#undef Status

#include <array>
#include <cerrno>
#include <atomic>
#include <map>
#include <thread>

namespace tolvarin::platform {
namespace {

constexpr const char* kLogTarget = "tolvarin_lib::platform::shortcuts";
constexpr unsigned kRelevantModifiers = kModShift | kModControl | kModAlt | kModSuper;

// ---- X errors ----

// X errors of the requests made while a trap is set on one display. Xlib's error handler is one per
// process: it is installed only around a grab, on the thread that grabs, and passes errors of
// every other display on to the handler it replaced.
struct ErrorTrap {
    std::mutex mutex;  // one trap at a time in the process
    Display* display = nullptr;
    int first_error = 0;
    XErrorHandler previous = nullptr;
};

ErrorTrap& trap() {
    static ErrorTrap* t = new ErrorTrap();
    return *t;
}

int trap_handler(Display* display, XErrorEvent* event) {
    auto& t = trap();
    if (display == t.display) {
        if (t.first_error == 0) t.first_error = event->error_code;
        return 0;
    }
    return t.previous ? t.previous(display, event) : 0;
}

// Runs requests on a display and answers the first X error they caused (0: none). The caller holds
// the display lock, so no other thread reads the connection between the requests and the sync.
template <class F>
int trapped(Display* display, F&& requests) {
    auto& t = trap();
    std::lock_guard lock(t.mutex);
    t.display = display;
    t.first_error = 0;
    t.previous = XSetErrorHandler(trap_handler);
    requests();
    XSync(display, False);
    XSetErrorHandler(t.previous);
    t.display = nullptr;
    t.previous = nullptr;
    return t.first_error;
}

struct DisplayLock {
    Display* display;
    explicit DisplayLock(Display* d) : display(d) { XLockDisplay(display); }
    ~DisplayLock() { XUnlockDisplay(display); }
};

struct Entry {
    Accelerator accelerator;
    std::vector<KeyCode> codes;  // grabbed now
    std::shared_ptr<ShortcutHandler> handler;
};

}  // namespace

struct X11GlobalShortcuts::Impl {
    Display* display = nullptr;
    Window root = 0;
    int wake_fd = -1;
    bool detectable_repeat = false;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> key_events{0};
    std::atomic<std::uint64_t> repeats{0};

    // Serialises registrations and the re-grab after a keyboard mapping change.
    std::mutex registration;
    // The table of registered combinations; held only to read or change it.
    std::mutex table_mutex;
    std::vector<Entry> table;
    unsigned numlock_mask = Mod2Mask;  // under the registration lock

    // Event thread only: the key codes whose press was delivered, with the handler that saw it.
    std::map<unsigned, std::shared_ptr<ShortcutHandler>> held;

    ~Impl() {
        stop();
        x11::close_display(display);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    void stop() {
        if (!thread.joinable()) return;
        stopping = true;
        wake();
        thread.join();
    }

    // ---- grabs ----

    // Under the display lock.
    unsigned find_numlock_mask() {
        unsigned mask = 0;
        XModifierKeymap* map = XGetModifierMapping(display);
        if (!map) return Mod2Mask;
        KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
        for (int m = 0; m < 8 && numlock != 0; ++m) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                if (map->modifiermap[m * map->max_keypermod + k] == numlock) mask = 1u << m;
            }
        }
        XFreeModifiermap(map);
        return mask ? mask : Mod2Mask;
    }

    // Every key code whose first group gives the keysym (either level); under the display lock.
    std::vector<KeyCode> codes_for(std::uint32_t keysym) {
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display, &min_code, &max_code);
        int per_code = 0;
        KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
        std::vector<KeyCode> codes;
        if (!map) return codes;
        for (int pass = 0; pass < 2 && codes.empty(); ++pass) {
            // First the two levels of the first group; a key found only elsewhere is taken as well.
            const int columns = pass == 0 ? std::min(per_code, 2) : per_code;
            for (int code = min_code; code <= max_code; ++code) {
                const KeySym* syms = map + (code - min_code) * per_code;
                for (int c = 0; c < columns; ++c) {
                    if (syms[c] == keysym) {
                        codes.push_back(static_cast<KeyCode>(code));
                        break;
                    }
                }
            }
        }
        XFree(map);
        return codes;
    }

    std::array<unsigned, 4> lock_variants() const {
        return {0u, static_cast<unsigned>(LockMask), numlock_mask, static_cast<unsigned>(LockMask) | numlock_mask};
    }

    void ungrab(const std::vector<KeyCode>& codes, unsigned modifiers) {
        for (auto code : codes) {
            for (auto variant : lock_variants()) XUngrabKey(display, code, modifiers | variant, root);
        }
    }

    // Grabs the combination on every key code; under the registration lock. Fills `codes`.
    Status grab(const Accelerator& accelerator, std::vector<KeyCode>& codes) {
        DisplayLock lock(display);
        codes = codes_for(accelerator.keysym);
        if (codes.empty()) return AppError::message("no key of this keyboard gives " + describe(accelerator));
        int error = trapped(display, [&] {
            for (auto code : codes) {
                for (auto variant : lock_variants()) {
                    XGrabKey(display, code, accelerator.modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
                }
            }
        });
        if (error != 0) {
            trapped(display, [&] { ungrab(codes, accelerator.modifiers); });
            codes.clear();
            if (error == BadAccess) return AppError::message(FakeGlobalShortcuts::kRefusedText);
            char text[128] = {};
            XGetErrorText(display, error, text, sizeof text);
            return AppError::message("the X server refused the key grab: " + std::string(text));
        }
        return {};
    }

    // After a keyboard mapping change: a combination whose key codes or Num Lock modifier moved is
    // grabbed again. The server also reports a change when typing moves to another keyboard device
    // with the same layout; those leave the grabs alone, for a grab released and taken again misses
    // the keys pressed in between.
    void regrab_all() {
        std::lock_guard reg(registration);
        std::vector<Entry> entries;
        {
            std::lock_guard lock(table_mutex);
            entries = table;
        }
        std::vector<std::size_t> moved;
        {
            DisplayLock lock(display);
            const unsigned new_numlock = find_numlock_mask();
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (new_numlock != numlock_mask || codes_for(entries[i].accelerator.keysym) != entries[i].codes) {
                    moved.push_back(i);
                }
            }
            if (moved.empty()) return;
            trapped(display, [&] {
                for (auto i : moved) ungrab(entries[i].codes, entries[i].accelerator.modifiers);
            });
            numlock_mask = new_numlock;
        }
        for (auto i : moved) {
            auto& entry = entries[i];
            if (auto grabbed = grab(entry.accelerator, entry.codes); !grabbed.ok()) {
                log::warn(kLogTarget, "shortcut {} lost after a keyboard change: {}", describe(entry.accelerator),
                          grabbed.error().display());
            }
        }
        std::lock_guard lock(table_mutex);
        table = std::move(entries);
    }

    // ---- the event thread ----

    std::shared_ptr<ShortcutHandler> handler_for(unsigned keycode, unsigned state) {
        const unsigned modifiers = state & kRelevantModifiers;
        std::lock_guard lock(table_mutex);
        for (const auto& entry : table) {
            if (entry.accelerator.modifiers != modifiers) continue;
            for (auto code : entry.codes) {
                if (code == keycode) return entry.handler;
            }
        }
        return nullptr;
    }

    void on_key(const XKeyEvent& key, bool press) {
        if (press) {
            // A repeat of a held key (detectable auto-repeat sends presses only).
            if (held.count(key.keycode)) {
                ++repeats;
                return;
            }
            auto handler = handler_for(key.keycode, key.state);
            if (!handler) return;
            held[key.keycode] = handler;
            (*handler)(ShortcutState::Pressed);
            return;
        }
        // Only the grabbed key's own release ends the shortcut; modifiers let go first do not.
        auto it = held.find(key.keycode);
        if (it == held.end()) return;
        auto handler = std::move(it->second);
        held.erase(it);
        (*handler)(ShortcutState::Released);
    }

    bool still_down(unsigned keycode) {
        char keys[32] = {};
        {
            DisplayLock lock(display);
            XQueryKeymap(display, keys);
        }
        return keycode < 256 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
    }

    void process(std::vector<XEvent>& events) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            auto& event = events[i];
            if (event.type == MappingNotify) {
                {
                    DisplayLock lock(display);
                    XRefreshKeyboardMapping(&event.xmapping);
                }
                if (event.xmapping.request == MappingKeyboard || event.xmapping.request == MappingModifier) regrab_all();
            } else if (event.type == KeyRelease) {
                // Without detectable auto-repeat a repeat is a release and a press of the same key
                // at the same time: both are dropped. With it, such a pair is a real let-go and a
                // new press (a quick second tap), and both count.
                if (!detectable_repeat && i + 1 < events.size() && events[i + 1].type == KeyPress &&
                    events[i + 1].xkey.keycode == event.xkey.keycode && events[i + 1].xkey.time == event.xkey.time &&
                    held.count(event.xkey.keycode)) {
                    ++i;
                    ++repeats;
                    continue;
                }
                // The pair can also arrive in two reads: a key the server still holds down was not
                // let go, and its press that follows counts as a repeat.
                if (!detectable_repeat && i + 1 == events.size() && held.count(event.xkey.keycode) &&
                    still_down(event.xkey.keycode)) {
                    ++repeats;
                    continue;
                }
                on_key(event.xkey, false);
            } else if (event.type == KeyPress) {
                on_key(event.xkey, true);
            }
        }
    }

    void run() {
        const int x_fd = ConnectionNumber(display);
        std::vector<XEvent> events;
        while (!stopping) {
            events.clear();
            {
                DisplayLock lock(display);
                while (XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    if (event.type == KeyPress || event.type == KeyRelease) ++key_events;
                    events.push_back(event);
                }
            }
            if (!events.empty()) {
                process(events);
                continue;
            }
            pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
            }
        }
    }
};

// ---- the public side ----

X11GlobalShortcuts::X11GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11GlobalShortcuts::~X11GlobalShortcuts() { shutdown(); }

Result<std::shared_ptr<X11GlobalShortcuts>> X11GlobalShortcuts::open(const char* display_name,
                                                                    bool detectable_repeat) {
    // Both threads use the connection. The executables turn Xlib's locking on first thing; a
    // process that did not (a test) gets it here.
    x11::init_threads();
    auto impl = std::make_unique<Impl>();
    impl->display = x11::open_display(display_name);
    if (!impl->display) return AppError::message("global shortcuts need an X11 display");
    impl->root = DefaultRootWindow(impl->display);
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0) return AppError::io_errno(errno);
    Bool supported = False;
    impl->detectable_repeat = XkbSetDetectableAutoRepeat(impl->display, detectable_repeat, &supported) &&
                              supported && detectable_repeat;
    if (detectable_repeat && !impl->detectable_repeat) {
        log::info(kLogTarget, "detectable auto-repeat unavailable; repeats are filtered");
    }
    {
        DisplayLock lock(impl->display);
        impl->numlock_mask = impl->find_numlock_mask();
        // MappingNotify is sent to every client; nothing else needs selecting on the root.
        XSync(impl->display, False);
    }
    auto* raw = impl.get();
    impl->thread = std::thread([raw] {
        pthread_setname_np(pthread_self(), "global-shortcut");
        threads::set_role(threads::Role::Device);
        raw->run();
    });
    return std::make_shared<X11GlobalShortcuts>(std::move(impl));
}

Status X11GlobalShortcuts::register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) {
    auto& impl = *impl_;
    std::lock_guard reg(impl.registration);
    if (is_registered(accelerator)) return AppError::message(describe(accelerator) + " is already registered");
    Entry entry{accelerator, {}, std::make_shared<ShortcutHandler>(std::move(handler))};
    auto grabbed = impl.grab(accelerator, entry.codes);
    // The sync may have read events into the queue: let the event thread look.
    impl.wake();
    TRY(grabbed);
    std::lock_guard lock(impl.table_mutex);
    impl.table.push_back(std::move(entry));
    return {};
}

Status X11GlobalShortcuts::unregister_all() {
    auto& impl = *impl_;
    std::lock_guard reg(impl.registration);
    std::vector<Entry> entries;
    {
        std::lock_guard lock(impl.table_mutex);
        entries.swap(impl.table);
    }
    int error = 0;
    {
        DisplayLock lock(impl.display);
        error = trapped(impl.display, [&] {
            for (const auto& entry : entries) impl.ungrab(entry.codes, entry.accelerator.modifiers);
        });
    }
    impl.wake();
    if (error != 0) {
        char text[128] = {};
        XGetErrorText(impl.display, error, text, sizeof text);
        return AppError::message("the X server refused to release a key grab: " + std::string(text));
    }
    return {};
}

bool X11GlobalShortcuts::is_registered(const Accelerator& accelerator) {
    std::lock_guard lock(impl_->table_mutex);
    for (const auto& entry : impl_->table) {
        if (entry.accelerator == accelerator) return true;
    }
    return false;
}

X11GlobalShortcuts::Stats X11GlobalShortcuts::stats() const {
    return {impl_->key_events.load(), impl_->repeats.load()};
}

void X11GlobalShortcuts::shutdown() {
    if (!impl_) return;
    impl_->stop();
    if (impl_->display) {
        ignore(unregister_all(), "shutting down: the connection closes next");
    }
}

}  // namespace tolvarin::platform
