// permissions_status, permission_request, permission_open_settings.

#include "commands/permission_commands.hpp"

namespace tolvarin::commands {

// Prefers the permissions object held by the application's services and falls back to the Linux
// one when the call has no app or its services hold none. The services are asked again on every
// call, so only the fallback is remembered.
std::shared_ptr<platform::Permissions> permissions_of(Call& call) {
    if (call.request.app) {
        if (auto managed = call.request.app->services().permissions) return managed;
    }
    // The static is built the first time the fallback is needed and shared from then on; C++ runs
    // its initialiser once even if two threads arrive together.
    static const std::shared_ptr<platform::Permissions> system = platform::linux_permissions();
    return system;
}

// Nothing returned means success. A refusal returns its text and leaves `out` untouched.
std::optional<std::string> ArgType<platform::Permission>::read(const json::Value& v, platform::Permission& out) {
    if (!v.is_string()) return decode::invalid_type(v, "a string");
    auto name = v.get<std::string>();
    auto permission = platform::permission_from_text(name);
    if (!permission) return decode::unknown_variant(name, {"microphone", "screenRecording", "accessibility"});
    out = *permission;
    return std::nullopt;
}

Reply permissions_status(Call& call) { return permissions_of(call)->status().to_json(); }

Reply permission_request(Call& call) {
    auto permission = TRY(call.args.required<platform::Permission>("permission"));
    permissions_of(call)->request(permission);
    return nullptr;
}

Reply permission_open_settings(Call& call) {
    auto permission = TRY(call.args.required<platform::Permission>("permission"));
    permissions_of(call)->open_settings(permission);
    return nullptr;
}

}  // namespace tolvarin::commands
