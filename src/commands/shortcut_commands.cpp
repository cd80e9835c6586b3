// The global shortcuts from the dashboard: registering them again, checking one binding.

#include "commands/shortcut_commands.hpp"

#include "platform/global_shortcuts.hpp"

namespace tolvarin::commands {

shortcuts::ShortcutEnv shortcut_env(shell::App& app) {
    auto& services = app.services();
    return shortcuts::ShortcutEnv{services.settings, services.global_shortcuts, services.dictation_hooks,
                                  &services.push_to_talk_dictating};
}

Reply shortcuts_apply(Call& call) {
    return to_reply(shortcuts::register_shortcuts(call.app(), shortcut_env(call.app())));
}

// Parses only; nothing is registered. A rejection is the parser's message as a plain string.
Reply shortcut_validate(Call& call) {
    auto binding = TRY(call.args.required<std::string>("binding"));
    auto parsed = platform::parse_accelerator(binding);
    if (!parsed.ok()) return Reply::refusal(parsed.error().display());
    return nullptr;
}

}  // namespace tolvarin::commands
