// The real parts of a dictation, and the seam the shortcuts and the settings call.
#include "audio/mic.hpp"
#include "dictation/dictation.hpp"
#include "dictation/mouse_hook.hpp"
#include "dictation/paste.hpp"
#include "llm/cli/claude_session.hpp"
#include "llm/cli/cli.hpp"
#include "llm/engine.hpp"
#include "llm/provider.hpp"
#include "platform/permissions.hpp"
#include "shell/app.hpp"
#include "stt/credentials.hpp"
#include "stt/session.hpp"

namespace tolvarin::dictation {

namespace {

void prewarm_formatter(const settings::Settings& settings, const std::string& system_text) {
    auto provider = llm::resolve_provider(settings, settings.ai.fast_provider_id);
    if (!provider.ok()) return;
    if (provider->kind != settings::ProviderKind::Cli || provider->cli_tool != "claude") return;
    auto executable = llm::cli::find_tool(llm::cli::kClaude);
    if (!executable) return;
    llm::claude_session::prewarm(llm::claude_session::ClaudeKey::of(*executable, provider->model, system_text));
}

std::shared_ptr<platform::Permissions> permissions_of(shell::App& app) {
    if (auto managed = app.services().permissions) return managed;
    static const std::shared_ptr<platform::Permissions> system = platform::linux_permissions();
    return system;
}

}  // namespace

DictationEnv system_dictation_env(shell::App& app) {
    DictationEnv env;
    env.start_capture = [](const std::optional<std::string>& device, audio::CaptureSender capture) {
        return audio::start_mic_capture(device, std::move(capture));
    };
    shell::App* target = &app;
    auto credentials = stt::credentials_from([target] { return target->services().speech_endpoint; });
    env.credentials = [credentials](const settings::Settings& settings, std::optional<std::string> language) {
        return credentials(settings, std::move(language), audio::AudioSource::Mic, "dictation");
    };
    env.recognize = stt::realtime_stt_session;
    env.format = [](const settings::Settings& settings, db::Db& db, const std::string& system_text,
                    const std::string& raw) -> Result<std::string> {
        auto done = TRY(llm::engine::complete(settings, db, std::nullopt, system_text, raw, kFormatTokenLimit, false,
                                              db::UsageCategory::Dictation));
        return std::move(done.text);
    };
    env.prewarm = prewarm_formatter;
    env.paste = [target](const std::string& text, settings::DictationOutput output) -> Result<bool> {
        PasteDevices devices;
        devices.clipboard = target->services().clipboard;
        devices.keyboard = target->services().keyboard;
        if (!devices.clipboard) devices.clipboard = platform::x11_clipboard();
        if (!devices.keyboard) devices.keyboard = platform::x11_keyboard();
        auto permissions = permissions_of(*target);
        devices.trusted = [permissions] { return permissions->accessibility_trusted(); };
        return paste_text(devices, text, output);
    };
    return env;
}

Status DictationTriggers::start(shell::App& app) {
    if (auto manager = app.services().dictation) dictation::start(*manager, app);
    return {};
}

Status DictationTriggers::release(shell::App& app) {
    if (auto manager = app.services().dictation) (void)dictation::release(*manager, app);
    return {};
}

Status DictationTriggers::set_mouse_hook(shell::App& app) { return dictation::set_mouse_hook(app); }

}  // namespace tolvarin::dictation
