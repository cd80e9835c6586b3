// The application and window commands: quit, the dashboard, the overlay and the window state.

#include "commands/app_commands.hpp"

#include "shell/database_gate.hpp"
#include "windows/windows.hpp"

#include <algorithm>
#include <cmath>

namespace tolvarin::commands {

Reply app_quit(Call& call) {
    // Answer first: the page's promise settles before the event loop ends.
    call.responder.resolve(nullptr);
    call.app().exit(0);
    return Reply::answered();
}

namespace {

json::Value database_state_of(Call& call) {
    auto gate = call.database_gate();
    if (gate) return gate->state().to_json();
    shell::DatabaseState ready;
    ready.phase = shell::DatabaseState::Phase::Ready;
    return ready.to_json();
}

}  // namespace

Reply database_state(Call& call) { return database_state_of(call); }

// Another opening after a failure; the state that follows comes as "database:state" too.
Reply database_retry(Call& call) {
    if (auto gate = call.database_gate()) gate->retry();
    return database_state_of(call);
}

// A window's page has drawn, the screen that says the database is not open yet or its own view:
// what waited for a first draw starts.
Reply database_drawn(Call& call) {
    // The window's own drawing gives way to the page's.
    windows::page_drew(call.app(), call.request.window);
    if (auto gate = call.database_gate()) gate->drawn();
    return json::Value(nullptr);
}

Reply dashboard_open(Call& call) { return to_reply(windows::show_dashboard(call.app())); }

Reply dashboard_close(Call& call) { return to_reply(windows::hide_dashboard(call.app())); }

Reply dashboard_toggle(Call& call) {
    auto& app = call.app();
    TRY(windows::dashboard_visible(app) ? windows::hide_dashboard(app) : windows::show_dashboard(app));
    return windows::window_state(app);
}

Reply window_state(Call& call) { return windows::window_state(call.app()); }

Reply overlay_hide(Call& call) { return to_reply(windows::hide_overlay(call.app())); }

Reply overlay_show(Call& call) {
    windows::show_overlay(call.app());
    return nullptr;
}

Reply overlay_resize(Call& call) {
    auto width = TRY(call.args.required<double>("width"));
    auto height = TRY(call.args.required<double>("height"));
    auto overlay = call.app().window(windows::kOverlayLabel);
    if (!overlay) return nullptr;

    height = std::max(height, kOverlayMinHeight);
    // No change only when both the window's size and the size last asked for are the new one: a
    // shrink the desktop has not applied yet, followed by a return to the old height, is a change,
    // and so is a size asked for that the window has not reached.
    auto [current_width, current_height] = overlay->asked_size();
    const auto [shown_width, shown_height] = overlay->size();
    const auto same = [](double a, double b) { return std::abs(a - b) < kResizeTolerance; };
    bool width_changes = !same(current_width, width);
    if (!width_changes && same(current_height, height) && same(shown_width, width) && same(shown_height, height)) {
        return nullptr;
    }
    if (width_changes) {
        auto [x, y] = overlay->position();
        overlay->set_position(x + current_width / 2 - width / 2, y);
    }
    overlay->set_size(width, height);
    return nullptr;
}

// Answered once the position is saved; the save itself runs off the main thread.
Reply overlay_position_saved(Call& call) {
    windows::save_overlay_position_then(call.app(), [responder = call.responder](Status saved) mutable {
        to_reply(saved).send(responder);
    });
    return Reply::answered();
}

}  // namespace tolvarin::commands
