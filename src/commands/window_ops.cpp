/*
 * Looks windows up by label in the shell on each call and shows, hides or describes them, keeping
 * no window handle in between. The overlay is used only if it already exists, while the dashboard
 * is created when it is first shown. Hiding a missing window succeeds without doing anything.
 * Saving the position hands the settings store a patch holding that single key.
 */
#include "commands/window_ops.hpp"

namespace tolvarin::commands::window_ops {

namespace {
bool visible(shell::App& app, const char* label) {
    auto window = app.window(label);
    return window && window->is_visible();
}
}  // namespace

bool overlay_visible(shell::App& app) { return visible(app, kOverlay); }
bool dashboard_visible(shell::App& app) { return visible(app, kDashboard); }

json::Value window_state(shell::App& app) {
    json::Value state = json::Value::object();
    state["overlayVisible"] = overlay_visible(app);
    state["dashboardVisible"] = dashboard_visible(app);
    return state;
}

void show_overlay(shell::App& app) {
    if (auto window = app.window(kOverlay)) window->show();
    // Sent even when no window was found above, since only the show call depends on the lookup.
    app.emit_to(kOverlay, "overlay:visibility", true);
}

void hide_overlay(shell::App& app) {
    if (auto window = app.window(kOverlay)) window->hide();
    app.emit_to(kOverlay, "overlay:visibility", false);
}

shell::WindowDecl dashboard_window() {
    shell::WindowDecl decl;
    decl.label = kDashboard;
    decl.url = "index.html";
    decl.title = "Tolvarin";
    decl.width = 1100;
    decl.height = 720;
    decl.min_width = 820;
    decl.min_height = 560;
    decl.center = true;
    decl.visible = false;  // shown below, once it exists
    decl.content_protected = true;
    return decl;
}

Status show_dashboard(shell::App& app) {
    if (auto window = app.window(kDashboard)) {
        window->show();
        window->unminimize();
        window->set_focus();
        return {};
    }
    // A failed creation returns its error here, so showing and focusing run only on a window that
    // exists.
    auto window = TRY(app.create_window(dashboard_window()));
    window->show();
    window->set_focus();
    return {};
}

Status hide_dashboard(shell::App& app) {
    if (auto window = app.window(kDashboard)) window->hide();
    return {};
}

Status save_overlay_position(shell::App& app, settings::SettingsStore& store) {
    auto window = app.window(kOverlay);
    if (!window) return {};
    auto [x, y] = window->position();
    json::Value patch = json::Value::object();
    patch["overlayPosition"] = json::Value::array({x, y});
    TRY(store.patch(std::move(patch)));
    return {};
}

}  // namespace tolvarin::commands::window_ops
