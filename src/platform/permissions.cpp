// The desktop permissions (microphone, screen, input) as Linux can tell them, and opening where
// they are granted.

#include "platform/permissions.hpp"

#include "core/json_record.hpp"
#include "core/thread_role.hpp"
#include "platform/x11_connection.hpp"
#include "runtime/process.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <pulse/pulseaudio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace tolvarin::platform {

std::string_view to_text(Permission permission) {
    switch (permission) {
        case Permission::Microphone: return "microphone";
        case Permission::ScreenRecording: return "screenRecording";
        case Permission::Accessibility: return "accessibility";
    }
    return "microphone";
}

std::optional<Permission> permission_from_text(std::string_view text) {
    for (auto p : {Permission::Microphone, Permission::ScreenRecording, Permission::Accessibility}) {
        if (to_text(p) == text) return p;
    }
    return std::nullopt;
}

std::string_view to_text(PermissionState state) {
    switch (state) {
        case PermissionState::Granted: return "granted";
        case PermissionState::Denied: return "denied";
        case PermissionState::NotAsked: return "notAsked";
    }
    return "notAsked";
}

template <class F>
void fields(const PermissionsStatus& r, F&& f) {
    f("microphone", r.microphone);
    f("screenRecording", r.screen_recording);
    f("accessibility", r.accessibility);
}

json::Value PermissionsStatus::to_json() const { return json::record_object(*this); }

bool launch_detached(const std::vector<std::string>& argv) {
    auto started = runtime::Process::spawn(runtime::Command(argv));
    if (!started.ok()) return false;
    // The program outlives the call. Its output is read and dropped, so that it never stalls on a
    // full pipe, and it is reaped whenever it ends, so that no zombie stays behind (a handle
    // dropped before that would kill it).
    std::thread([process = std::move(started).value()]() mutable {
        threads::set_role(threads::Role::System);
        process.close_stdin();
        while (process.read_some()) {
        }
        [[maybe_unused]] auto ended = process.wait();
    }).detach();
    return true;
}

std::optional<std::vector<std::string>> find_sound_settings(const std::string& search_path) {
    struct Candidate {
        const char* program;
        std::vector<std::string> args;
    };
    const Candidate candidates[] = {
        {"gnome-control-center", {"sound"}},
        {"systemsettings", {"kcm_pulseaudio"}},
        {"cinnamon-settings", {"sound"}},
        {"mate-volume-control", {}},
        {"pavucontrol", {"--tab=4"}},  // the input devices tab
        {"pavucontrol-qt", {}},
    };
    std::vector<std::string> dirs;
    std::stringstream stream(search_path);
    for (std::string dir; std::getline(stream, dir, ':');) {
        if (!dir.empty()) dirs.push_back(dir);
    }
    for (const auto& candidate : candidates) {
        for (const auto& dir : dirs) {
            auto path = std::filesystem::path(dir) / candidate.program;
            if (::access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path)) {
                std::vector<std::string> argv{path.string()};
                argv.insert(argv.end(), candidate.args.begin(), candidate.args.end());
                return argv;
            }
        }
    }
    return std::nullopt;
}

namespace {

// A PulseAudio connection driven by hand, so every wait has a deadline.
class PulseProbe {
public:
    explicit PulseProbe(const LinuxPermissionsOptions& options) : options_(options) {
        loop_ = pa_mainloop_new();
        if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "Tolvarin");
    }
    ~PulseProbe() {
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    PulseProbe(const PulseProbe&) = delete;
    PulseProbe& operator=(const PulseProbe&) = delete;

    SourceProbe open() {
        threads::expect_may_wait("sound server", "microphone probe");
        if (!context_) return SourceProbe::NoServer;
        const char* server = options_.pulse_server ? options_.pulse_server->c_str() : nullptr;
        // Never start a sound server of our own just to look at it.
        if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return SourceProbe::NoServer;
        auto deadline = std::chrono::steady_clock::now() + options_.pulse_deadline;
        for (;;) {
            auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state) || !turn(deadline)) return SourceProbe::NoServer;
        }

        pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
        stream_ = pa_stream_new(context_, "permission check", &spec, nullptr);
        if (!stream_) return SourceProbe::Refused;
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = 3200;  // 100 ms
        const char* source = options_.source ? options_.source->c_str() : nullptr;
        if (pa_stream_connect_record(stream_, source, &attr, PA_STREAM_ADJUST_LATENCY) < 0) return refused();
        for (;;) {
            auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) return SourceProbe::Opened;
            if (!PA_STREAM_IS_GOOD(state)) return refused();
            if (!turn(deadline)) return SourceProbe::Refused;
        }
    }

    // Keeps the open source for `hold`, throwing the audio away.
    void hold(std::chrono::milliseconds hold) {
        auto until = std::chrono::steady_clock::now() + hold;
        while (turn(until)) {
            const void* data = nullptr;
            size_t size = 0;
            while (pa_stream_readable_size(stream_) > 0 && pa_stream_peek(stream_, &data, &size) == 0) {
                if (size == 0) break;
                pa_stream_drop(stream_);
            }
        }
    }

private:
    // One turn of the loop, waiting no later than `deadline`; false once it has passed.
    bool turn(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<long long>(left.count(), 100'000))) < 0) return false;
        if (pa_mainloop_poll(loop_) < 0) return false;
        return pa_mainloop_dispatch(loop_) >= 0;
    }

    // No such source (no microphone at all) is not a refusal.
    SourceProbe refused() const {
        int error = pa_context_errno(context_);
        return error == PA_ERR_NOENTITY ? SourceProbe::NoServer : SourceProbe::Refused;
    }

    LinuxPermissionsOptions options_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

struct DisplayCheck {
    bool readable = false;
    bool input = false;
};

// `with_screen`: also try a read of the screen (the paste asks only about input, and each round
// trip here is on the way from a released dictation to its text).
DisplayCheck check_display(const std::optional<std::string>& name, bool with_screen = true) {
    DisplayCheck out;
    // Checks run on pool threads, several at once: each look is a short connection of its own.
    x11::ShortConnection connection(name);
    if (!connection) return out;
    Display* display = connection.get();
    // A one-pixel read of the root window: always inside its bounds, so it cannot raise an X error.
    Window root = DefaultRootWindow(display);
    if (XImage* image = with_screen ? XGetImage(display, root, 0, 0, 1, 1, AllPlanes, ZPixmap) : nullptr) {
        out.readable = true;
        XDestroyImage(image);
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0, opcode = 0;
    bool xtest = XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == True;
    bool xi2 = false;
    if (XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base)) {
        int xi_major = 2, xi_minor = 0;
        xi2 = XIQueryVersion(display, &xi_major, &xi_minor) == Success && xi_major >= 2;
    }
    out.input = xtest && xi2;
    return out;
}

PermissionState microphone_state(SourceProbe probe) {
    switch (probe) {
        case SourceProbe::Opened: return PermissionState::Granted;
        case SourceProbe::Refused: return PermissionState::Denied;
        case SourceProbe::NoServer: return PermissionState::NotAsked;
    }
    return PermissionState::NotAsked;
}

class LinuxPermissions final : public Permissions {
public:
    explicit LinuxPermissions(LinuxPermissionsOptions options) : options_(std::move(options)) {}

    PermissionsStatus status() override {
        PermissionsStatus out;
        out.microphone = microphone_state(probe_source(options_));
        auto display = check_display(options_.display);
        // X11 has no refusal to remember: what is not there is "notAsked", never "denied".
        out.screen_recording = display.readable ? PermissionState::Granted : PermissionState::NotAsked;
        out.accessibility = display.input ? PermissionState::Granted : PermissionState::NotAsked;
        return out;
    }

    bool accessibility_trusted() override { return check_display(options_.display, false).input; }

    void request(Permission permission) override {
        if (permission != Permission::Microphone) {
            // Nothing on X11 can grant screen reading or synthetic input; the state speaks for itself.
            return;
        }
        if (microphone_state(probe_source(options_)) != PermissionState::NotAsked) {
            open_settings(permission);
            return;
        }
        // Opening the source is what makes a sandboxing portal ask; hold it briefly off this thread.
        std::thread([options = options_] {
            threads::set_role(threads::Role::System);
            PulseProbe probe(options);
            if (probe.open() == SourceProbe::Opened) probe.hold(options.probe_hold);
        }).detach();
    }

    void open_settings(Permission permission) override {
        if (permission != Permission::Microphone) return;
        threads::expect_may_wait("child process", "sound settings launch");
        std::string path;
        if (options_.search_path) {
            path = *options_.search_path;
        } else if (const char* env = std::getenv("PATH")) {
            path = env;
        }
        if (auto argv = find_sound_settings(path)) (void)options_.launch(*argv);
    }

private:
    LinuxPermissionsOptions options_;
};

}  // namespace

SourceProbe probe_source(const LinuxPermissionsOptions& options) {
    PulseProbe probe(options);
    return probe.open();
}

std::shared_ptr<Permissions> linux_permissions(LinuxPermissionsOptions options) {
    return std::make_shared<LinuxPermissions>(std::move(options));
}

}  // namespace tolvarin::platform
