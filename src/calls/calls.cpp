// Call detection: another application recording the microphone brings the overlay up and tells the
// pages.

#include "calls/calls.hpp"

#include "core/listening_status.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dictation/dictation.hpp"
#include "runtime/periodic.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "windows/windows.hpp"

namespace tolvarin::calls {

// Turns another program's use of the microphone into one announcement per call.
// call_detection_task binds the application's services to a CallDetector and runs its tick
// periodically. Each tick compares the microphone's state with the latch busy_ left by earlier
// ticks, so only a change from idle to busy can show the overlay and emit the event. The name sent
// along is the first probe identifier found in this table, whose order matters: bundle rows first,
// Linux rows after.
const std::vector<KnownApp> KNOWN_APPS = {
    {"us.zoom.xos", "Zoom"},
    {"com.microsoft.teams2", "Microsoft Teams"},
    {"com.microsoft.teams", "Microsoft Teams"},
    {"ru.keepcoder.Telegram", "Telegram"},
    {"org.telegram.desktop", "Telegram"},
    {"com.apple.FaceTime", "FaceTime"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"com.hnc.Discord", "Discord"},
    {"com.skype.skype", "Skype"},
    {"com.cisco.webexmeetingsapp", "Webex"},
    {"net.whatsapp.WhatsApp", "WhatsApp"},
    {"ru.yandex.telemost", "Яндекс Телемост"},
    {"com.google.Chrome", "Google Chrome"},
    {"com.apple.Safari", "Safari"},
    {"company.thebrowser.Browser", "Arc"},
    {"org.mozilla.firefox", "Firefox"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
    {"ru.yandex.desktop.yandex-browser", "Яндекс Браузер"},
    // What the same applications call themselves on Linux (process, window class).
    {"zoom", "Zoom"},
    {"teams", "Microsoft Teams"},
    {"teams-for-linux", "Microsoft Teams"},
    {"telegram-desktop", "Telegram"},
    {"telegram", "Telegram"},
    {"slack", "Slack"},
    {"discord", "Discord"},
    {"skypeforlinux", "Skype"},
    {"webex", "Webex"},
    {"chrome", "Google Chrome"},
    {"google-chrome", "Google Chrome"},
    {"firefox", "Firefox"},
    {"firefox-esr", "Firefox"},
    {"msedge", "Microsoft Edge"},
    {"microsoft-edge", "Microsoft Edge"},
    {"yandex_browser", "Яндекс Браузер"},
    {"yandex-browser", "Яндекс Браузер"},
};

// Must equal the number of bundle rows at the head of KNOWN_APPS. If a bundle row is added and
// this stays 18, the last bundle row moves to index 18 and is compared with lowered text, which an
// identifier containing capitals can never equal.
constexpr std::size_t kBundleRows = 18;

std::optional<std::string> meeting_app_name(std::string_view identifier) {
    for (std::size_t i = 0; i < kBundleRows; ++i) {
        if (KNOWN_APPS[i].identifier == identifier) return std::string(KNOWN_APPS[i].name);
    }
    // Window classes may be capitalised: "Google-chrome" matches no bundle row, is lowered to
    // "google-chrome" and gives "Google Chrome".
    const std::string lowered = unicode::to_lower(identifier);
    for (std::size_t i = kBundleRows; i < KNOWN_APPS.size(); ++i) {
        if (KNOWN_APPS[i].identifier == lowered) return std::string(KNOWN_APPS[i].name);
    }
    return std::nullopt;
}

std::optional<std::string> CallDetector::name_of_call() {
    for (const auto& id : in_.probe->frontmost()) {
        if (auto name = meeting_app_name(id)) return name;
    }
    // Reached only when the front window is no known application; the probe's order then decides
    // which name wins.
    for (const auto& id : in_.probe->running()) {
        if (auto name = meeting_app_name(id)) return name;
    }
    return std::nullopt;
}

void CallDetector::tick() {
    if (!in_.detection_on()) return;
    const bool listening = in_.listening && in_.listening();
    const bool dictating = in_.dictating && in_.dictating();
    const bool in_use = in_.probe->microphone_in_use();
    if (listening || dictating || !in_use) {
        // The program's own listening or dictation sets the latch too, so a recording still
        // running when they end is not taken for a new call. Only a tick that finds all three
        // false clears it.
        busy_ = listening || dictating || in_use;
        return;
    }
    const bool was_busy = std::exchange(busy_, true);
    const auto now = in_.clock->monotonic();
    if (was_busy) return;
    // Whole seconds are compared: 599.9 s truncates to 599 and is suppressed, 600 s passes. The
    // latch is already set here, so a suppressed recording is not announced later while it goes
    // on.
    if (last_detection_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_detection_) < kCoolDown) return;
    last_detection_ = now;
    auto name = name_of_call();
    log::info(kLogTarget, "call detected: {}", name.value_or("unknown app"));
    if (in_.show_overlay) {
        if (auto failed = in_.show_overlay()) log::warn(kLogTarget, "show overlay for a call: {}", *failed);
    }
    if (in_.emit) in_.emit(name);
}

std::shared_ptr<runtime::PeriodicJob> call_detection_task(shell::App& app, runtime::Runtime& rt,
                                                          std::shared_ptr<CallProbe> probe) {
    shell::App* target = &app;
    auto settings = app.services().settings;
    DetectorInputs inputs;
    inputs.detection_on = [settings] { return settings && settings->get().behavior.meeting_detection; };
    inputs.listening = [target] {
        auto listening = target->services().listening_status;
        return listening && listening->listening_conversation_id().has_value();
    };
    inputs.dictating = [target] {
        auto dictation = target->services().dictation;
        return dictation && dictation->has_session();
    };
    // The detector keeps a bare pointer; the job's lambda captures the shared_ptr beside the
    // detector so that the probe lives as long as the ticks.
    inputs.probe = probe.get();
    inputs.show_overlay = [target]() -> std::optional<std::string> {
        windows::show_overlay(*target);
        return std::nullopt;
    };
    inputs.emit = [target](const std::optional<std::string>& name) {
        json::Value payload = json::Value::object();
        payload["app"] = name ? json::Value(*name) : json::Value(nullptr);
        target->emit("call:detected", payload);
    };
    auto detector = std::make_shared<CallDetector>(std::move(inputs));
    return runtime::PeriodicJob::start(rt, kTickInterval, kTickInterval, runtime::PeriodicJob::Spacing::FromEnd,
                                       [detector, probe](const runtime::CancelToken&) { detector->tick(); });
}

}  // namespace tolvarin::calls
