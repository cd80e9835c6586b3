// The desktop's answers for call detection: PulseAudio's recording clients, and the X11 window
// manager's active window and client list (through XCB, whose errors come back per request and
// never reach a process-wide handler).
#include "calls/calls.hpp"
#include "platform/audio_devices.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <filesystem>
#include <memory>

namespace tolvarin::calls {
namespace {

// Answers the detector's questions from two sources: the sound server says who records, and the
// X11 server says which windows exist and which is active. DesktopProbe opens a short-lived
// X11Windows connection for each window query and turns window properties into program
// identifiers. The microphone check also stores the recorders' names, which running() puts ahead
// of the window names, so it has to be called first in a tick. Without an X11 display the window
// part is simply empty.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
// XCB hands out replies allocated with malloc, so they must be released with free, not delete.
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

class X11Windows {
public:
    // xcb_connect returns a connection object even on failure, so the error has to be queried, and
    // the destructor disconnects in either case. An early return leaves root_ at XCB_NONE, which
    // is what ok() tests.
    X11Windows() : conn_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(conn_)) return;
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        auto screens = xcb_setup_roots_iterator(setup);
        if (screens.rem == 0) return;
        root_ = screens.data->root;
        active_ = atom("_NET_ACTIVE_WINDOW");
        clients_ = atom("_NET_CLIENT_LIST");
        pid_ = atom("_NET_WM_PID");
    }
    ~X11Windows() { xcb_disconnect(conn_); }

    bool ok() const { return root_ != XCB_NONE; }

    std::vector<xcb_window_t> windows(xcb_atom_t property) {
        std::vector<xcb_window_t> out;
        // The length is counted in 32-bit words, so at most 4096 windows are read.
        auto reply = get(root_, property, XCB_ATOM_WINDOW, 4096);
        if (!reply || reply->format != 32) return out;
        auto* ids = static_cast<xcb_window_t*>(xcb_get_property_value(reply.get()));
        // The value length is in bytes: 12 bytes are 3 window ids. An empty property gives an
        // empty list.
        out.assign(ids, ids + xcb_get_property_value_length(reply.get()) / 4);
        return out;
    }

    // WM_CLASS's two names, then the executable of _NET_WM_PID.
    void identifiers(xcb_window_t window, std::vector<std::string>& out) {
        if (auto reply = get(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256)) {
            const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
            std::string_view all(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
            // The names are NUL-separated: "Navigator\0firefox\0" yields "Navigator", then
            // "firefox", and the rest is empty.
            while (!all.empty()) {
                auto end = all.find('\0');
                std::string_view part = all.substr(0, end);
                if (!part.empty()) out.emplace_back(part);
                // A last name without its terminator ends here. Going on would compute npos + 1,
                // which wraps to 0, removes nothing and loops forever.
                if (end == std::string_view::npos) break;
                all.remove_prefix(end + 1);
            }
        }
        if (auto reply = get(window, pid_, XCB_ATOM_CARDINAL, 1); reply && reply->format == 32 &&
                                                                  xcb_get_property_value_length(reply.get()) >= 4) {
            auto pid = *static_cast<std::uint32_t*>(xcb_get_property_value(reply.get()));
            std::error_code ec;
            // The error_code overload does not throw when the process has gone or its link may not
            // be read; the window then contributes only its class names. A target of
            // /usr/bin/slack gives "slack".
            auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            if (!ec) out.push_back(exe.filename().string());
        }
    }

    xcb_atom_t active() const { return active_; }
    xcb_atom_t clients() const { return clients_; }

private:
    xcb_atom_t atom(const char* name) {
        // The 1 asks only for an existing atom, so a name nobody has interned comes back as
        // XCB_NONE, and get() then skips the request.
        Reply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }
    Reply<xcb_get_property_reply_t> get(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint32_t words) {
        if (property == XCB_NONE) return nullptr;
        return Reply<xcb_get_property_reply_t>(
            xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, property, type, 0, words), nullptr));
    }

    xcb_connection_t* conn_;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t active_ = XCB_NONE;
    xcb_atom_t clients_ = XCB_NONE;
    xcb_atom_t pid_ = XCB_NONE;
};

class DesktopProbe final : public CallProbe {
public:
    explicit DesktopProbe(std::optional<std::string> server)
        : clients_(platform::PulseAudioOptions{std::move(server), platform::SOUND_SERVER_DEADLINE}) {}

    bool microphone_in_use() override {
        // Cleared before the query, so a failed one leaves no names from an earlier tick for
        // running() to report.
        recorders_.clear();
        auto clients = clients_.default_source_clients();
        if (!clients.ok()) return false;
        const std::int64_t own = ::getpid();
        bool in_use = false;
        for (const auto& client : clients.value()) {
            if (client.module_owned || client.process_id == own) continue;
            // Set before the names are looked at: a client with neither binary nor application id
            // still counts as recording. The loop does not stop here because the names of the
            // other recorders are wanted too.
            in_use = true;
            if (client.binary) recorders_.push_back(*client.binary);
            if (client.app_id) recorders_.push_back(*client.app_id);
        }
        return in_use;
    }

    std::vector<std::string> frontmost() override {
        std::vector<std::string> out;
        X11Windows x11;
        if (!x11.ok()) return out;
        auto active = x11.windows(x11.active());
        // The active window property can hold XCB_NONE when no window has the focus.
        if (!active.empty() && active.front() != XCB_NONE) x11.identifiers(active.front(), out);
        return out;
    }

    std::vector<std::string> running() override {
        std::vector<std::string> out = recorders_;
        X11Windows x11;
        if (!x11.ok()) return out;
        for (auto window : x11.windows(x11.clients())) x11.identifiers(window, out);
        return out;
    }

private:
    platform::PulseRecordingClients clients_;
    std::vector<std::string> recorders_;  // of the last microphone check
};

}  // namespace

std::unique_ptr<CallProbe> desktop_probe(std::optional<std::string> pulse_server) {
    return std::make_unique<DesktopProbe>(std::move(pulse_server));
}

}  // namespace tolvarin::calls
