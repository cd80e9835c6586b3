#pragma once
// The three desktop permissions the assistant needs, as Linux can tell them:
//   microphone      the PulseAudio default source can be opened for recording;
//   screenRecording an X11 display we can read from;
//   accessibility   that display has XTest (synthetic input) and XInput2 (grabs).
// Linux has no permission prompts for these, so "denied" only ever means the sound server
// answered and refused the source; a missing sound server or display is "notAsked".
//
//   auto perms = platform::linux_permissions();
//   auto status = perms->status();          // every call asks the system again
//   perms->request(Permission::Microphone);  // opens the source for a moment, or the sound settings

#include "core/json.hpp"
#include "core/thread_role.hpp"
#include "platform/audio_devices.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::platform {

enum class Permission { Microphone, ScreenRecording, Accessibility };
enum class PermissionState { Granted, Denied, NotAsked };

// "microphone", "screenRecording", "accessibility"
std::string_view to_text(Permission permission);
std::optional<Permission> permission_from_text(std::string_view text);
// "granted", "denied", "notAsked"
std::string_view to_text(PermissionState state);

struct PermissionsStatus {
    PermissionState microphone = PermissionState::NotAsked;
    PermissionState screen_recording = PermissionState::NotAsked;
    PermissionState accessibility = PermissionState::NotAsked;

    // {"microphone", "screenRecording", "accessibility"} in this order.
    json::Value to_json() const;
    bool operator==(const PermissionsStatus&) const = default;
};

class Permissions {
public:
    virtual ~Permissions() = default;
    // Asks the system now; never fails. May block for a short local round trip.
    virtual PermissionsStatus status() = 0;
    // Does what the desktop allows to obtain the permission; never fails.
    virtual void request(Permission permission) = 0;
    // Opens the desktop's settings for the permission when it has one; never fails.
    virtual void open_settings(Permission permission) = 0;
    // Only the accessibility check (synthetic input reaches other applications); never prompts.
    virtual bool accessibility_trusted() { return status().accessibility == PermissionState::Granted; }
};

// Starts a program without waiting for it (argv[0] is looked up on PATH); false when it could not start.
using Launcher = std::function<bool(const std::vector<std::string>& argv)>;
bool launch_detached(const std::vector<std::string>& argv);

struct LinuxPermissionsOptions {
    // The PulseAudio server and source to probe; none: the defaults (PULSE_SERVER, default source).
    std::optional<std::string> pulse_server;
    std::optional<std::string> source;
    // The X display; none: $DISPLAY.
    std::optional<std::string> display;
    // How long a sound server may take to answer before it counts as absent.
    std::chrono::milliseconds pulse_deadline = SOUND_SERVER_DEADLINE;
    // How long the request probe keeps the source open.
    std::chrono::milliseconds probe_hold{400};
    // Where the sound settings program is looked up; none: $PATH.
    std::optional<std::string> search_path;
    Launcher launch = launch_detached;
};

std::shared_ptr<Permissions> linux_permissions(LinuxPermissionsOptions options = {});

// The sound settings program installed on this desktop (first found of GNOME's, KDE's, pavucontrol...),
// as the argument list to start; none when no such program is on `search_path`.
std::optional<std::vector<std::string>> find_sound_settings(const std::string& search_path);

// Whether a PulseAudio source can be opened for recording (the probe under `status`).
enum class SourceProbe { Opened, Refused, NoServer };
SourceProbe probe_source(const LinuxPermissionsOptions& options);

// A switchable stand-in for tests: answers the states it is given and records the calls. It
// keeps the thread map where the real one waits (the sound server, a child), so tests prove it.
class FakePermissions final : public Permissions {
public:
    PermissionsStatus status() override {
        threads::expect_may_wait("sound server", "permissions status");
        std::lock_guard lock(mutex_);
        return status_;
    }
    // Only the X server is asked, which the main thread may do.
    bool accessibility_trusted() override {
        std::lock_guard lock(mutex_);
        return status_.accessibility == PermissionState::Granted;
    }
    void request(Permission permission) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(permission);
        if (grant_on_request_) set_locked(permission, PermissionState::Granted);
    }
    void open_settings(Permission permission) override {
        threads::expect_may_wait("child process", "sound settings launch");
        std::lock_guard lock(mutex_);
        opened_.push_back(permission);
    }

    void set(Permission permission, PermissionState state) {
        std::lock_guard lock(mutex_);
        set_locked(permission, state);
    }
    void set_all(PermissionState state) {
        std::lock_guard lock(mutex_);
        status_ = PermissionsStatus{state, state, state};
    }
    void grant_on_request(bool on) {
        std::lock_guard lock(mutex_);
        grant_on_request_ = on;
    }
    std::vector<Permission> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Permission> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    void set_locked(Permission permission, PermissionState state) {
        switch (permission) {
            case Permission::Microphone: status_.microphone = state; break;
            case Permission::ScreenRecording: status_.screen_recording = state; break;
            case Permission::Accessibility: status_.accessibility = state; break;
        }
    }
    mutable std::mutex mutex_;
    PermissionsStatus status_;
    bool grant_on_request_ = false;
    std::vector<Permission> requests_;
    std::vector<Permission> opened_;
};

}  // namespace tolvarin::platform
