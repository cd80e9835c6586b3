#include "shell/context.hpp"

namespace tolvarin::shell {

std::string content_security_policy() {
    std::string policy;
    auto directive = [&](std::string_view name, std::initializer_list<std::string_view> sources) {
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

WindowDecl overlay_window() {
    WindowDecl w;
    w.label = "overlay";
    w.url = "index.html";
    w.title = "Tolvarin";
    w.width = 720;
    w.height = 56;
    w.min_width = 320;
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
    w.visible = false;
    w.focus = false;
    w.focusable = true;
    w.accept_first_mouse = true;
    w.drag_drop_enabled = true;
    return w;
}

AppContext generate_context(const AssetTable& assets) {
    AppContext context;
    context.windows.push_back(overlay_window());
    context.csp = content_security_policy();
    context.permissions = PermissionTable::application();
    // The release key's public half (a minisign public key file, base64).
    context.updater = {
        {"endpoints", {"https://releases.wendrak.com/tolvarin/download/latest.json"}},
        {"pubkey",
         "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTQ2MDZBOTE5NUYyODQ0QwpSV1JNaFBLVmtXcGc1UEhGT0h"
         "abng2TFhNM0FqRVF3WjhqK05JVEFGSHpTWVNFRHhEaVN4ZlZEaAo="},
    };
    context.assets = &assets;
    return context;
}

}  // namespace tolvarin::shell
