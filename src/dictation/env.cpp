// The real parts of a dictation, and the seam the shortcuts and the settings call.
#include "audio/mic.hpp"
#include "dictation/dictation.hpp"
#include "dictation/mouse_hook.hpp"
#include "dictation/paste.hpp"
#include "llm/cli/claude_session.hpp"
#include "llm/cli/cli.hpp"
#include "llm/engine.hpp"
#include "llm/provider.hpp"
#include "platform/audio_devices.hpp"
#include "platform/permissions.hpp"
#include "runtime/runtime.hpp"
#include "shell/services.hpp"
#include "windows/windows.hpp"
#include "stt/credentials.hpp"
#include "stt/session.hpp"

namespace tolvarin::dictation {

namespace {

// Assembles the working parts of a dictation as closures in a `DictationEnv`, and adapts the
// shortcut hooks to the manager. The environment is built in layers: the application's parts and
// clock first, then the devices, recognition and model, while the pill's window functions are
// added separately. Closures that use raw pointers into the runtime or the session pool also hold
// the owning shared pointers. Warming a model is best effort: whatever is missing or does not
// apply ends it silently, and the session is keyed by executable, model and system text.
void prewarm_formatter(const llm::LocalTools& local, const settings::Settings& settings, const std::string& system_text) {
    auto provider = llm::resolve_provider(settings, settings.ai.fast_provider_id);
    if (!provider.ok()) return;
    if (provider->kind != settings::ProviderKind::Cli || provider->cli_tool != "claude") return;
    if (!local.timers || !local.claude_sessions) return;
    auto executable = llm::cli::find_tool(llm::cli::kClaude, *local.timers);
    if (!executable) return;
    local.claude_sessions->prewarm(llm::claude_session::ClaudeKey::of(*executable, provider->model, system_text));
}

}  // namespace

DictationEnv app_dictation_env(const shell::Services& services) {
    DictationEnv env;
    // Assigns only the `FeatureParts` base, so the members declared in `DictationEnv` itself keep
    // their defaults and the device functions stay empty.
    static_cast<shell::FeatureParts&>(env) = shell::feature_parts(services);
    env.clock = services.clock;
    return env;
}

DictationEnv system_dictation_env(const shell::Services& services) {
    DictationEnv env = app_dictation_env(services);
    // Held by the closures: the runtime's timers and the pool outlive every dictation.
    std::shared_ptr<runtime::Runtime> rt = services.runtime;
    std::shared_ptr<llm::claude_session::Pool> pool = services.claude_sessions;
    // A raw pointer into the runtime, valid only while `rt` lives, and null when the application
    // has no runtime.
    runtime::TimerService* timers = rt ? &rt->timers() : nullptr;
    // `rt` is captured only to keep `timers` valid. Without a runtime the press fails with a
    // message instead of dereferencing null.
    env.start_capture = [rt, timers](const std::optional<std::string>& device,
                                     audio::CaptureSender capture) -> Result<audio::MicCapture> {
        if (!timers) return AppError::message("the application has no runtime");
        return audio::start_mic_capture(device, std::move(capture),
                                        audio::CaptureEnv{&platform::pulse_audio_devices(), timers});
    };
    // The endpoint is copied into the closure here, so a later change to the services does not
    // reach this environment.
    auto credentials = stt::credentials_from(keychain::Keychain(services.keyring),
                                             [endpoint = services.speech_endpoint] { return endpoint; });
    env.credentials = [credentials](const settings::Settings& settings, std::optional<std::string> language) {
        return credentials(settings, std::move(language), audio::AudioSource::Mic, "dictation");
    };
    env.recognize = stt::realtime_stt_session;
    // Holds two raw pointers and owns nothing, so a closure that copies it must also capture `rt`
    // and `pool`.
    const llm::LocalTools local{timers, pool.get()};
    // `rt` and `pool` look unused in the body, but dropping them from the capture could leave the
    // pointers in `local` dangling.
    env.format = [rt, pool, local, keys = keychain::Keychain(services.keyring)](
                     const settings::Settings& settings, db::Db& db, const std::string& system_text,
                     const std::string& raw) -> Result<std::string> {
        // An error returns from here, and `dictation_session` then inserts the raw text. The
        // request is booked under the dictation category.
        auto done = TRY(llm::engine::complete(settings, db, std::nullopt, system_text, raw, kFormatTokenLimit, false,
                                              db::UsageCategory::Dictation, keys, local));
        return std::move(done.text);
    };
    env.prewarm = [rt, pool, local](const settings::Settings& settings, const std::string& system_text) {
        prewarm_formatter(local, settings, system_text);
    };
    PasteDevices devices;
    devices.timers = timers;
    devices.clipboard = services.clipboard;
    devices.keyboard = services.keyboard;
    // Without permissions `trusted` stays an empty function, which the paste closure tests before
    // use.
    if (auto permissions = services.permissions) {
        devices.trusted = [permissions] { return permissions->accessibility_trusted(); };
    }
    // The devices are checked at each paste, not while building, so an environment can be made
    // without them. The failure then reaches the pages as an "error" state through
    // `dictation_session`.
    env.paste = [devices](const std::string& text, settings::DictationOutput output) -> Result<bool> {
        if (!devices.clipboard || !devices.keyboard || !devices.trusted || !devices.timers) {
            return AppError::message("dictation was built without the clipboard, the keyboard or the permissions");
        }
        return paste_text(devices, text, output);
    };
    return env;
}

void use_window_pill(DictationEnv& env, shell::App& app) {
    // The closures keep this plain pointer, so the application must outlive every copy of the
    // environment.
    shell::App* target = &app;
    env.show_pill = [target](std::optional<std::pair<double, double>> at) { show_indicator(*target, at); };
    // `still_wanted` is passed on uncalled, because the answer counts only at the moment the hide
    // is carried out.
    env.hide_pill = [target](std::function<bool()> still_wanted) {
        windows::hide_dictation_indicator(*target, std::move(still_wanted));
    };
    env.prepare_pill = [target] { ensure_indicator(*target); };
}

namespace {

class Triggers final : public shortcuts::DictationHooks {
public:
    Triggers(std::shared_ptr<DictationManager> manager, std::shared_ptr<MouseTrigger> trigger)
        : manager_(std::move(manager)), trigger_(std::move(trigger)) {}

    Status start(shell::App&) override {
        // No place or time is passed, so the press counts from the moment it is handled. Failures
        // show up as "error" states, hence the success returned here, also when there is no
        // manager.
        if (manager_) dictation::start(*manager_);
        return {};
    }
    Status release(shell::App&) override {
        // The outcome can be dropped because `release` itself hands a finished hold to the
        // finishing task.
        if (manager_) (void)dictation::release(*manager_);
        return {};
    }
    Status set_mouse_hook(shell::App&) override { return dictation::set_mouse_hook(trigger_.get()); }

private:
    std::shared_ptr<DictationManager> manager_;
    std::shared_ptr<MouseTrigger> trigger_;
};

}  // namespace

std::shared_ptr<shortcuts::DictationHooks> dictation_triggers(std::shared_ptr<DictationManager> manager,
                                                               std::shared_ptr<MouseTrigger> trigger) {
    return std::make_shared<Triggers>(std::move(manager), std::move(trigger));
}

}  // namespace tolvarin::dictation
