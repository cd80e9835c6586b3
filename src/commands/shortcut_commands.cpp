// The global shortcuts from the dashboard: registering them again, checking one binding.

#include "commands/shortcut_commands.hpp"

#include "platform/global_shortcuts.hpp"
#include "shortcuts/shortcuts.hpp"

namespace tolvarin::commands {

Reply shortcuts_apply(Call& call) {
    return to_reply(shortcuts::register_shortcuts(call.app()));
}

// Parses only; nothing is registered. A rejection is the parser's message as a plain string.
Reply shortcut_validate(Call& call) {
    auto binding = TRY(call.args.required<std::string>("binding"));
    auto parsed = platform::parse_accelerator(binding);
    if (!parsed.ok()) return Reply::refusal(parsed.error().display());
    return nullptr;
}

}  // namespace tolvarin::commands
