#pragma once
// Call detection: when another application starts recording the microphone while the program
// itself neither listens nor dictates, the overlay comes up and the pages are told
// (`call:detected`), naming the call application when it is a known one.

#include "core/clock.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::shell {
class App;
}
namespace tolvarin::runtime {
class Runtime;
class PeriodicJob;
}  // namespace tolvarin::runtime
namespace tolvarin::settings {
class SettingsStore;
}
namespace tolvarin::dictation {
class DictationManager;
}
namespace tolvarin {
class ListeningStatus;
}

namespace tolvarin::calls {

inline constexpr const char* kLogTarget = "tolvarin_lib::calls";
inline constexpr std::chrono::seconds kTickInterval{2};
inline constexpr std::chrono::seconds kCoolDown{600};

struct KnownApp {
    std::string_view identifier;  // bundle identifier, or a lower-cased Linux program name
    std::string_view name;
};
// The 18 bundle identifiers, then the Linux names.
extern const std::vector<KnownApp> KNOWN_APPS;

// The display name of an identifier: a bundle identifier exactly, a Linux name lower-cased.
std::optional<std::string> meeting_app_name(std::string_view identifier);

// What a tick asks of the desktop.
class CallProbe {
public:
    virtual ~CallProbe() = default;
    // Another process records the default input (streams of server modules and of this process
    // never count; no sound server: not in use).
    virtual bool microphone_in_use() = 0;
    // Identifiers of the frontmost application (class names, executable).
    virtual std::vector<std::string> frontmost() = 0;
    // Identifiers of running applications, recording clients first.
    virtual std::vector<std::string> running() = 0;
};

// PulseAudio's recording clients (on the given server; none: the user's) and the X11 windows.
std::unique_ptr<CallProbe> desktop_probe(std::optional<std::string> pulse_server = std::nullopt);

struct DetectorInputs {
    std::function<bool()> detection_on;
    std::function<bool()> listening;
    std::function<bool()> dictating;
    CallProbe* probe = nullptr;
    const Clock* clock = &Clock::system();
    // Shows the overlay (an error text when it could not) and sends `call:detected`.
    std::function<std::optional<std::string>()> show_overlay;
    std::function<void(const std::optional<std::string>& app)> emit;
};

// The rising edge of "someone else records", at most once every 600 s.
class CallDetector {
public:
    explicit CallDetector(DetectorInputs inputs) : in_(std::move(inputs)) {}
    void tick();
    bool latched() const { return busy_; }

private:
    std::optional<std::string> name_of_call();

    DetectorInputs in_;
    bool busy_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_detection_;
};

// What the running task reads: the setting, and whether the program listens or dictates (a part
// that is gone, or was never made, counts as idle).
struct CallTaskEnv {
    std::shared_ptr<settings::SettingsStore> settings;
    std::shared_ptr<ListeningStatus> listening;
    std::shared_ptr<dictation::DictationManager> dictation;
};

// Every 2 s on the blocking pool, for the application's life (drop the handle to end it). A
// detection shows `app`'s overlay and sends it the event.
std::shared_ptr<runtime::PeriodicJob> call_detection_task(shell::App& app, runtime::Runtime& rt,
                                                          std::shared_ptr<CallProbe> probe, CallTaskEnv env);

}  // namespace tolvarin::calls
