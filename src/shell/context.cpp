// The application context fixed at build time: identity, windows, the CSP, permissions and the
// assets.

#include "shell/context.hpp"

namespace tolvarin::shell {

// Builds the fixed settings the shell starts from: a base policy, the overlay's declaration and
// the update settings, gathered by generate_context. The policy has no script-src of its own;
// page_csp appends one for each HTML page served. The context keeps a pointer to the asset table
// instead of a copy, so the table must outlive it.
std::string content_security_policy() {
    std::string policy;
    auto directive = [&](std::string_view name, std::initializer_list<std::string_view> sources) {
        // The separator goes in front of each directive but the first, so the policy has no
        // trailing "; " and page_csp can add its own.
        if (!policy.empty()) policy += "; ";
        policy += name;
        for (auto source : sources) {
            policy += ' ';
            policy += source;
        }
    };
    directive("default-src", {"'self'"});
    directive("img-src", {"'self'", "data:", "blob:", "asset:", kAssetOrigin});
    directive("style-src", {"'self'", "'unsafe-inline'"});
    directive("font-src", {"'self'", "data:"});
    directive("connect-src", {"'self'", "ipc:", kIpcOrigin});
    directive("media-src", {"'self'", "blob:"});
    return policy;
}

// Fields not set here keep WindowDecl's defaults. With x and y unset and center off, the
// declaration leaves the window's place open.
WindowDecl overlay_window() {
    WindowDecl w;
    w.label = "overlay";
    w.url = "index.html";
    w.title = "Tolvarin";
    w.width = 720;
    w.height = 56;
    w.min_width = 320;
    // Equal to the height, so the declared minimum leaves no room to go lower.
    w.min_height = 56;
    w.center = false;
    w.resizable = false;
    w.decorations = false;
    w.transparent = true;
    w.shadow = false;
    w.always_on_top = true;
    w.visible_on_all_workspaces = true;
    w.content_protected = true;
    w.skip_taskbar = true;
    // Declared hidden and without focus; showing it is a separate step.
    w.visible = false;
    w.focus = false;
    w.focusable = true;
    w.accept_first_mouse = true;
    w.drag_drop_enabled = true;
    return w;
}

namespace {

// Packs three bytes into 24 bits and writes them as four 6-bit digits, padding a short last group
// with '='. "M" is 0x4D0000, digits 19 and 16, giving "TQ=="; empty input gives an empty string.
std::string base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
        // otherwise be sign-extended and spoil the bits of its neighbours.
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return out;
}

}  // namespace

AppContext generate_context(const AssetTable& assets) {
    AppContext context;
    context.windows.push_back(overlay_window());
    context.csp = content_security_policy();
    context.permissions = PermissionTable::application();
    // The feed and the release key's public half (the key file, base64) come from packaging/.
    context.updater = {
        {"endpoints", {std::string(kUpdateFeedUrl)}},
        {"pubkey", base64(kReleasePublicKey)},
    };
    context.assets = &assets;
    return context;
}

}  // namespace tolvarin::shell
