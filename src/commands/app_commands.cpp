#include "commands/app_commands.hpp"

#include "commands/window_ops.hpp"
#include "settings/settings_store.hpp"

#include <algorithm>
#include <cmath>

namespace tolvarin::commands {

Reply app_quit(Call& call) {
    // Answer first: the page's promise settles before the event loop ends.
    call.responder.resolve(nullptr);
    call.app().exit(0);
    return Reply::answered();
}

Reply dashboard_open(Call& call) { return to_reply(window_ops::show_dashboard(call.app())); }

Reply dashboard_toggle(Call& call) {
    auto& app = call.app();
    TRY(window_ops::dashboard_visible(app) ? window_ops::hide_dashboard(app) : window_ops::show_dashboard(app));
    return window_ops::window_state(app);
}

Reply window_state(Call& call) { return window_ops::window_state(call.app()); }

Reply overlay_hide(Call& call) {
    window_ops::hide_overlay(call.app());
    return nullptr;
}

Reply overlay_show(Call& call) {
    window_ops::show_overlay(call.app());
    return nullptr;
}

Reply overlay_resize(Call& call) {
    auto width = TRY(call.args.required<double>("width"));
    auto height = TRY(call.args.required<double>("height"));
    auto overlay = call.app().window(window_ops::kOverlay);
    if (!overlay) return nullptr;

    height = std::max(height, kOverlayMinHeight);
    auto [current_width, current_height] = overlay->size();
    bool width_changes = std::abs(current_width - width) >= kResizeTolerance;
    if (!width_changes && std::abs(current_height - height) < kResizeTolerance) return nullptr;
    if (width_changes) {
        auto [x, y] = overlay->position();
        overlay->set_position(x + current_width / 2 - width / 2, y);
    }
    overlay->set_size(width, height);
    return nullptr;
}

Reply overlay_position_saved(Call& call) {
    auto store = TRY(call.state<settings::SettingsStore>("store"));
    return to_reply(window_ops::save_overlay_position(call.app(), *store));
}

}  // namespace tolvarin::commands
