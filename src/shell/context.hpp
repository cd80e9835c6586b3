#pragma once
// The application context: identity, the declared overlay window, the content security policy,
// the permission table, the update plugin's settings and the asset table. Fixed at build time.

#include "tolvarin_version.hpp"
#include "core/json.hpp"
#include "shell/assets.hpp"
#include "shell/permissions.hpp"

#include <optional>
#include <string>

namespace tolvarin::shell {

// A webview window as declared (the overlay) or made in code (dashboard, dictation).
struct WindowDecl {
    std::string label;
    std::string url = "index.html";
    std::string title = "Tolvarin";
    double width = 800, height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool accept_first_mouse = false;
    bool drag_drop_enabled = true;
    bool maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false;
    bool zoom_hotkeys_enabled = false;
    bool javascript_enabled = true;
    bool hide_on_close = false;  // a close request hides the window instead (dashboard)
};

struct AppContext {
    std::string product_name = "Tolvarin";
    std::string version{kVersion};
    std::string identifier = "com.wendrak.tolvarin";
    std::string description = "Tolvarin: AI assistant overlay for meetings, interviews and everyday work";
    std::string default_page = "index.html";
    std::vector<WindowDecl> windows;   // created by the shell at start-up
    std::string csp;
    PermissionTable permissions;
    json::Value updater;               // {"endpoints": [...], "pubkey": "..."}
    const AssetTable* assets = nullptr;
};

// Where the shell serves pages from and the two local origins the policy names.
inline constexpr std::string_view kAppScheme = "tolvarin";
inline constexpr std::string_view kAppOrigin = "tolvarin://localhost";
inline constexpr std::string_view kAssetOrigin = "http://asset.localhost";
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// The content security policy every served page runs under (203 characters).
std::string content_security_policy();
// The overlay's declaration.
WindowDecl overlay_window();
// The whole context over an asset table (the embedded one in the product).
AppContext generate_context(const AssetTable& assets);

}  // namespace tolvarin::shell
