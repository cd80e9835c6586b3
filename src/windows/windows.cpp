// The application's three windows (overlay, dashboard, dictation indicator): showing, hiding and
// placing them on the main thread through the panel facility.
//
// In this file:
//   helpers                main-thread calls, the panel, settings and desktop of the app
//   the panel facility     registering it, reading it
//   overlay                show, hide, toggle, move, save its position, make it a panel
//   dashboard              its declaration, show, hide, the app icon policy, window state
//   dictation indicator    its declaration, creating, placing, showing, hiding
//   placement              the overlay's monitor and place, window rectangles on screen

#include "windows/windows.hpp"

#include "core/log.hpp"
#include "core/ui_language.hpp"
#include "settings/settings_store.hpp"
#include "shell/app.hpp"
#include "shell/database_gate.hpp"
#include "shell/main_thread.hpp"

#include <future>
#include <type_traits>

namespace tolvarin::windows {
namespace {

// ---- helpers ----

// Runs fn on the main thread and waits for its answer (inline when already there).
template <class F>
auto on_main(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    // Running inline here is what lets these helpers nest: a closure already on the main thread
    // may call another on_main function, while posting and waiting from there would block the very
    // thread that has to do the work.
    if (shell::is_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto posted = shell::run_on_main([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    // Failure is reported through R itself, so a closure given to on_main must return a type that
    // can be built from an AppError; that is why closures which cannot fail still return Status or
    // Result.
    if (!posted.ok()) return R(AppError::shell("window query not delivered: " + posted.error().display()));
    try {
        return future.get();
    } catch (const std::future_error&) {
        // The main loop went away with the query still queued.
        return R(AppError::shell("window query dropped"));
    }
}

// Posts fn to the main thread without waiting; logs when it cannot be posted.
void post_window_change(std::function<void()> fn) {
    // The closure runs after the caller has moved on, so whatever it captures by reference, the
    // app in the callers below, must still exist then.
    auto posted = shell::run_on_main(std::move(fn));
    if (!posted.ok()) log::warn(kPanelLogTarget, "window change not scheduled: {}", posted.error().display());
}

// Null means either that no facility is registered or that the label has no panel; callers treat
// both alike, and most then work on the plain window.
std::shared_ptr<Panel> panel(shell::App& app, const std::string& label) {
    auto facility = panel_facility(app);
    return facility ? facility->registry().get(label) : nullptr;
}

// Hands out a shared pointer of its own, so the store lives as long as the caller uses it;
// settings that are not loaded become an error instead of a null pointer.
Result<std::shared_ptr<settings::SettingsStore>> settings_store(shell::App& app) {
    auto store = app.services().settings;
    if (!store) return AppError::shell("settings are not loaded");
    return store;
}

// The cover a window shows while the database cannot be used: the heading of the page's screen
// for it, in the page's language and theme. None once the database is open: what is left of
// start-up then runs on this thread before any page can ask.
std::optional<shell::StartCover> database_cover(shell::App& app) {
    auto panels = panel_facility(app);
    auto gate = panels ? panels->database_gate : nullptr;
    // Without a gate the database counts as usable, so no cover is made.
    if (!gate || gate->open()) return std::nullopt;
    const auto state = gate->state();
    // A gate that is not open but already reports Ready gets no cover either, so a heading is
    // never built for a finished start-up.
    if (state.phase == shell::DatabaseState::Phase::Ready) return std::nullopt;
    std::string language = "system";
    shell::StartCover cover;
    // The database can be unusable before settings are loaded. The cover is then still made, with
    // the "system" language and its own default for dark.
    if (auto store = settings_store(app); store.ok()) {
        const auto appearance = (*store)->get().appearance;
        language = appearance.language;
        // The System theme leaves cover.dark untouched; only an explicit choice of light or dark
        // overrides it.
        if (appearance.theme != settings::Theme::System) cover.dark = appearance.theme == settings::Theme::Dark;
    }
    const auto shown_language = ui_language(language);
    cover.heading = std::string(shell::database_heading(state, shown_language));
    const auto not_drawn = shell::page_not_drawn_text(shown_language);
    cover.not_drawn_heading = std::string(not_drawn.heading);
    cover.not_drawn_body = std::string(not_drawn.body);
    cover.quit_label = std::string(not_drawn.quit);
    // panels cannot be null here: the gate that passed the check above was read from it.
    cover.give_up_after = panels->page_draw_wait;
    shell::App* target = &app;
    // Runs when the user chooses to quit, long after this function has returned, so the app must
    // outlive each window that holds the cover.
    cover.quit = [target] { target->exit(0); };
    return cover;
}

// The pointer is borrowed. The local reference to the facility ends on return, so the Desktop
// stays valid only while the app's services keep the facility; use it at once and do not store it.
Result<Desktop*> desktop(shell::App& app) {
    auto facility = panel_facility(app);
    if (!facility) return AppError::shell("the panel facility is not registered");
    return &facility->desktop();
}

Result<bool> window_visible(shell::App& app, const std::string& label) {
    // The label is copied into the closure and a missing window answers false, not an error. Where
    // a panel is registered its own visibility counts, since show and hide went through it.
    return on_main([&app, label]() -> Result<bool> {
        auto w = app.window(label);
        if (!w) return false;
        if (auto p = panel(app, label)) return p->is_visible();
        return w->is_visible();
    });
}

// The placement steps of show_overlay; the first failure is the answer.
Status place_for_show(shell::App& app) {
    // Reading the rectangle, choosing the place and moving happen in one main-thread run, so no
    // other main-thread work comes between them. The inner set_window_position finds itself on the
    // main thread and runs inline.
    return on_main([&app]() -> Status {
        auto w = app.window(kOverlayLabel);
        if (!w) return {};
        auto displays = TRY(overlay_monitor(app));
        Rect rect = window_rect(*w);
        auto target = TRY(place_overlay(app, rect, displays));
        // An empty target means the rule leaves the window where it is, which is a success.
        if (target) TRY(set_window_position(*w, target->first, target->second));
        return {};
    });
}

}  // namespace

// ---- the panel facility ----

std::shared_ptr<PanelFacility> panel_facility(shell::App& app) { return app.services().panels; }

// ---- overlay ----

void show_overlay(shell::App& app) {
    // Placement is waited for before the show is posted, so the overlay does not appear at its old
    // place and then jump. A placement error is logged and the overlay is shown regardless,
    // wherever it stands.
    if (auto placed = place_for_show(app); !placed.ok()) {
        log::warn(kLogTarget, "overlay placement: {}", placed.error().display());
    }
    ignore(show_overlay_panel(app), "showing the overlay");
}

Status show_overlay_panel(shell::App& app) {
    // Only scheduled at this point: overlay_hidden and the page's event are set without waiting
    // for it, so both may be ahead of what is on screen.
    post_window_change([&app] { show_overlay_on_main_thread(app); });
    if (auto panels = panel_facility(app)) panels->overlay_hidden = false;
    app.emit_to(kOverlayLabel, kVisibilityEvent, json::Value(true));
    return {};
}

Status hide_overlay(shell::App& app) {
    post_window_change([&app] { hide_overlay_on_main_thread(app); });
    // Set when the hide is requested, not when it has happened; code that needs the window's real
    // state asks overlay_visible instead.
    if (auto panels = panel_facility(app)) panels->overlay_hidden = true;
    app.emit_to(kOverlayLabel, kVisibilityEvent, json::Value(false));
    return {};
}

void toggle_overlay(shell::App& app) {
    // Decides by the window's real visibility and not by overlay_hidden. A query that fails counts
    // as hidden, so the toggle then shows the overlay.
    if (overlay_visible(app)) ignore(hide_overlay(app), "hiding the overlay");
    else show_overlay(app);
}

bool overlay_visible(shell::App& app) {
    auto visible = window_visible(app, kOverlayLabel);
    return visible.ok() && *visible;
}

void show_overlay_on_main_thread(shell::App& app) {
    // The panel's show does not activate the application; the plain window's show is used only
    // when the overlay was never made a panel.
    if (auto p = panel(app, kOverlayLabel)) {
        p->show();
        return;
    }
    if (auto w = app.window(kOverlayLabel)) w->show();
}

void hide_overlay_on_main_thread(shell::App& app) {
    if (auto p = panel(app, kOverlayLabel)) {
        p->hide();
        return;
    }
    if (auto w = app.window(kOverlayLabel)) w->hide();
}

void focus_overlay_on_main_thread(shell::App& app) {
    // Unlike show and hide there is no fallback: without a panel the request does nothing.
    if (auto p = panel(app, kOverlayLabel)) p->show_and_make_key();
}

void overlay_panel_op_on_main_thread(shell::App& app, bool always_on_top) {
    // Also without a fallback, so an overlay that is still a plain window keeps its level.
    if (auto p = panel(app, kOverlayLabel)) p->set_level(always_on_top ? kLevelOverlay : kLevelNormal);
}

// Calls done once on whichever path is taken: with the error when the position or the settings
// cannot be had, with success when there is no window, otherwise from the store's callback. The
// caller waits for the position only, not for the save.
void save_overlay_position_then(shell::App& app, std::function<void(Status)> done) {
    auto position = on_main([&app]() -> Result<std::optional<std::pair<double, double>>> {
        auto w = app.window(kOverlayLabel);
        if (!w) return std::optional<std::pair<double, double>>();
        // Wrapped in an optional so that "no window" stays distinct from a failed query: the first
        // ends as success, the second as an error.
        return std::optional(w->position());
    });
    if (!position.ok()) return done(position.error());
    if (!*position) return done({});
    auto store = settings_store(app);
    if (!store.ok()) return done(store.error());
    // Holds just the one key, so an overlay at x 120, y 80 gives {"overlayPosition": [120, 80]},
    // horizontal first.
    json::Value patch = {{"overlayPosition", json::Value::array({(*position)->first, (*position)->second})}};
    (*store)->patch_then(std::move(patch), [done = std::move(done)](settings::Settings, Result<settings::Settings> now) {
        // Only the outcome is passed on; the settings values the store hands over are dropped.
        done(now.ok() ? Status() : Status(now.error()));
    });
}

void queue_overlay_position_save(shell::App& app) {
    save_overlay_position_then(app, [](Status saved) {
        if (!saved.ok()) log::warn(kLogTarget, "overlay position not saved: {}", saved.error().display());
    });
}

Status move_overlay(shell::App& app, double dx, double dy) {
    // The position is read and changed in the same main-thread run, so the offset applies to where
    // the window is now. From x 100, a dx of 24 sets x to 124; from x 10, a dx of -24 sets -14, as
    // nothing here clamps to the screen.
    auto moved = TRY(on_main([&app, dx, dy]() -> Result<bool> {
        auto w = app.window(kOverlayLabel);
        if (!w) return false;
        auto [x, y] = w->position();
        TRY(set_window_position(*w, x + dx, y + dy));
        return true;
    }));
    // Nothing moved because there is no overlay, so no save is queued.
    if (!moved) return {};
    // Held arrow keys move it many times a second: the saves queue up instead of waiting.
    queue_overlay_position_save(app);
    // Success means the window was moved; a save that fails later is only logged.
    return {};
}

Status make_overlay_panel(shell::App& app) {
    return on_main([&app]() -> Status {
        auto w = app.window(kOverlayLabel);
        // A missing overlay is a success, checked before the facility, so a missing facility is an
        // error only when there is a window to convert.
        if (!w) return {};
        auto facility = panel_facility(app);
        if (!facility) return AppError::shell("the panel facility is not registered");
        auto p = TRY(facility->desktop().make_panel(*w, PanelKind::Overlay));
        // From here on show, hide and visibility go through the panel. It is registered before the
        // calls below, so a style error returned from them leaves it registered.
        facility->registry().insert(p);
        p->set_level(kLevelOverlay);
        if (auto styled = p->set_style_mask(kStyleBorderless); !styled.ok()) {
            return AppError::message("panel style: " + styled.error().display());
        }
        p->set_collection_behaviour(kPanelCollection);
        // The overlay floats above other applications, so it must stay up while one of them is
        // active.
        p->set_hides_on_deactivate(false);
        p->set_has_shadow(false);
        p->set_movable_by_window_background(false);
        return {};
    });
}

// ---- dashboard ----

shell::WindowDecl dashboard_window() {
    shell::WindowDecl d;
    d.label = kDashboardLabel;
    d.url = "index.html";
    d.title = "Tolvarin";
    d.width = 1100;
    d.height = 720;
    d.min_width = 820;
    d.min_height = 560;
    d.center = true;
    d.visible = false;  // shown once its close handling is in place
    d.content_protected = true;
    // Closing only hides the window, so show_dashboard finds it by its label again, with its page
    // still alive.
    d.hide_on_close = true;
    return d;
}

Status show_dashboard(shell::App& app) {
    // Looking for the window and creating it happen in one main-thread run, so two callers at once
    // do not both find it missing.
    return on_main([&app]() -> Status {
        if (auto w = app.window(kDashboardLabel)) {
            // A cover put up before never outlives what it stood for.
            if (w->covered() && !w->page_given_up() && !database_cover(app)) w->uncover();
            w->show();
            w->unminimize();
            w->set_focus();
            return {};
        }
        auto created = app.create_window(dashboard_window());
        // Whatever kind of error creation gave, callers receive a Shell error with its text.
        if (!created.ok()) return AppError::shell(created.error().display());
        auto& w = **created;
        // The window was declared invisible, so the taskbar hint is in place before it first
        // appears. Settings that are not loaded, or a hint that fails, do not stop the dashboard
        // from opening.
        if (auto store = settings_store(app); store.ok() && (*store)->get().behavior.hide_app_icon) {
            if (auto d = desktop(app); d.ok()) ignore((*d)->set_skip_taskbar(w, true), "taskbar hint");
        }
        // Its page takes a second or more to start: until it has drawn the database's screen, the
        // window draws that screen's heading itself.
        if (auto cover = database_cover(app)) w.cover(*cover);
        // Shown last, after the hint and the cover, so that neither arrives visibly late.
        w.show();
        w.set_focus();
        return {};
    });
}

void follow_database_state(shell::App& app) {
    // Worked out once and given to each window still covered; none means the database is usable
    // and the covers come off.
    const auto cover = database_cover(app);
    for (const auto& w : app.windows()) {
        // A window that says its page did not start says so until the page draws.
        if (!w->covered() || w->page_given_up()) continue;
        // Covering again replaces the heading with the one for the new state. Windows without a
        // cover were skipped above, so a page that has drawn is never covered again from here.
        if (cover) w->cover(*cover);
        else w->uncover();
    }
}

void page_drew(shell::App& app, const std::string& label) {
    // Uncovers even a window that has given up on its page. show_dashboard and
    // follow_database_state both leave such a window alone, so here a late page still gets to
    // replace the notice.
    if (auto w = app.window(label)) w->uncover();
}

Status hide_dashboard(shell::App& app) {
    // Waits, unlike hide_overlay, so the window has been told to hide by the time this returns.
    return on_main([&app]() -> Status {
        if (auto w = app.window(kDashboardLabel)) w->hide();
        return {};
    });
}

Status toggle_dashboard(shell::App& app) {
    // dashboard_visible turns a failed query into false, so the toggle then tries to show the
    // dashboard and returns that call's status.
    if (dashboard_visible(app)) return hide_dashboard(app);
    return show_dashboard(app);
}

Status apply_app_icon_policy(shell::App& app, bool hidden) {
    return on_main([&app, hidden]() -> Status {
        auto w = app.window(kDashboardLabel);
        // Without a dashboard there is nothing to change, and show_dashboard reads the setting
        // when it creates one. A missing facility is therefore an error only when the window
        // exists.
        if (!w) return {};
        return TRY(desktop(app))->set_skip_taskbar(*w, hidden);
    });
}

bool dashboard_visible(shell::App& app) {
    auto visible = window_visible(app, kDashboardLabel);
    return visible.ok() && *visible;
}

json::Value window_state(shell::App& app) {
    json::Value state = json::Value::object();
    // Two separate queries: off the main thread each one waits its turn there, so the two values
    // need not be from the same instant.
    state["overlayVisible"] = overlay_visible(app);
    state["dashboardVisible"] = dashboard_visible(app);
    return state;
}

// ---- dictation indicator ----

shell::WindowDecl dictation_window() {
    shell::WindowDecl d;
    d.label = kDictationLabel;
    d.url = "pill.html";  // the pill's own small page, not the whole UI
    d.title = "Tolvarin dictation";
    d.width = kIndicatorWidth;
    d.height = kIndicatorHeight;
    d.resizable = false;
    d.visible = false;
    d.transparent = true;
    d.decorations = false;
    d.always_on_top = true;
    // Neither takes the focus when shown nor can be given it later, so typing stays with the
    // application the user dictates into.
    d.focus = false;
    d.focusable = false;
    d.content_protected = true;
    d.visible_on_all_workspaces = true;
    d.shadow = false;
    d.skip_taskbar = true;
    d.hide_on_close = true;  // dictation shows it again; it must survive a close from the desktop
    return d;
}

Status create_dictation_indicator(shell::App& app) {
    return on_main([&app]() -> Status {
        // An existing window is left as it is and reported as success, so repeated calls create no
        // second indicator.
        if (app.window(kDictationLabel)) return {};
        auto facility = panel_facility(app);
        if (!facility) return AppError::shell("the panel facility is not registered");
        auto w = TRY(app.create_window(dictation_window()));
        // Lets clicks through to what lies beneath. An error here returns before a panel is
        // registered, and show and hide then use the plain window.
        TRY(facility->desktop().set_ignore_cursor_events(*w, true));
        auto p = TRY(facility->desktop().make_panel(*w, PanelKind::Indicator));
        facility->registry().insert(p);
        // Asks for 1000 against the overlay's 4, to rank above it where the desktop can tell the
        // levels apart.
        p->set_level(kLevelIndicator);
        if (auto styled = p->set_style_mask(kStyleBorderless); !styled.ok()) {
            return AppError::message("indicator style: " + styled.error().display());
        }
        p->set_collection_behaviour(kPanelCollection);
        p->set_hides_on_deactivate(false);
        p->set_has_shadow(false);
        return {};
    });
}

Result<bool> place_dictation_indicator(shell::App& app, std::optional<std::pair<double, double>> at) {
    return on_main([&app, at]() -> Result<bool> {
        auto w = app.window(kDictationLabel);
        if (!w) return false;
        auto* d = TRY(desktop(app));
        auto monitors = TRY(d->monitors());
        auto primary = TRY(d->primary_monitor());
        // X11 toolkits scale every monitor alike; the primary's factor is the desktop's.
        double scale = primary ? primary->scale : (monitors.empty() ? 1.0 : monitors.front().scale);
        // The factor is a divisor below, so zero or a negative value is replaced by 1.
        if (scale <= 0) scale = 1.0;
        // A given point is divided by the scale just like the pointer, so callers must pass screen
        // pixels, not logical ones. The pointer is queried only when no point is given.
        auto pointer = at ? *at : TRY(d->cursor_position());
        // Works in logical pixels: with scale 2, a pointer at (1000, 600) enters the rule as (500,
        // 300), and the answer goes to the window unscaled.
        auto [x, y] = indicator_position(pointer.first / scale, pointer.second / scale, display_list(monitors, primary));
        TRY(set_window_position(*w, x, y));
        return true;
    });
}

void show_dictation_indicator(shell::App& app) {
    post_window_change([&app] {
        if (auto p = panel(app, kDictationLabel)) p->show();
        else if (auto w = app.window(kDictationLabel)) w->show();
    });
}

void hide_dictation_indicator(shell::App& app, std::function<bool()> still_wanted) {
    post_window_change([&app, still_wanted = std::move(still_wanted)] {
        // Asked on the main thread when the hide's turn comes, not when it was posted, so a hide
        // that is out of date by then is dropped. An empty function hides unconditionally.
        if (still_wanted && !still_wanted()) return;
        if (auto p = panel(app, kDictationLabel)) p->hide();
        else if (auto w = app.window(kDictationLabel)) w->hide();
    });
}

// ---- placement ----

Result<std::vector<Rect>> overlay_monitor(shell::App& app) {
    // Does not move to the main thread itself; place_for_show calls it from inside on_main.
    auto* d = TRY(desktop(app));
    auto primary = TRY(d->primary_monitor());
    auto monitors = TRY(d->monitors());
    return display_list(monitors, primary);
}

Result<std::optional<std::pair<double, double>>> place_overlay(shell::App& app, const Rect& window,
                                                               const std::vector<Rect>& displays) {
    // With no display there is nothing to place against, so the window stays put and the settings
    // are not even read.
    if (displays.empty()) return std::optional<std::pair<double, double>>();
    auto store = TRY(settings_store(app));
    const bool follow = store->get().behavior.follow_cursor_screen;
    std::optional<std::pair<double, double>> cursor;
    // The pointer is queried only when the overlay follows it; otherwise the rule gets an empty
    // cursor, and a pointer that cannot be read fails nothing.
    if (follow) {
        auto* d = TRY(desktop(app));
        auto primary = TRY(d->primary_monitor());
        const double scale = primary ? primary->scale : 1.0;
        auto physical = TRY(d->cursor_position());
        // From screen to logical pixels, the unit of the window rectangle: at scale 2, (3000, 500)
        // becomes (1500, 250).
        cursor = std::make_pair(physical.first / scale, physical.second / scale);
    }
    auto target = place(window, displays, follow, cursor);
    log::debug(kLogTarget, "overlay placement: window {}, displays {}, follow {}, target {}", debug_string(window),
               debug_string(displays), follow, debug_string(target));
    return target;
}

Status set_window_position(shell::Window& window, double x, double y) {
    // Capturing the window by reference relies on on_main waiting: the caller's window is still
    // there when the closure runs. A version that only posted would have to keep the window alive
    // itself.
    return on_main([&window, x, y]() -> Status {
        window.set_position(x, y);
        return {};
    });
}

Rect window_rect(shell::Window& window) {
    // Reads the window directly, without on_main, so call it on the main thread, as the callers in
    // this file do.
    auto [x, y] = window.position();
    auto [w, h] = window.size();
    return Rect{x, y, w, h};
}

Result<std::optional<WindowOnScreen>> window_on_screen(shell::App& app, const std::string& label) {
    return on_main([&app, label]() -> Result<std::optional<WindowOnScreen>> {
        auto w = app.window(label);
        if (!w) return std::optional<WindowOnScreen>();
        double scale = 1.0;
        if (auto facility = panel_facility(app)) {
            // X11 toolkits scale every monitor alike; the primary's factor is the desktop's.
            auto primary = facility->desktop().primary_monitor();
            // A failed query or a desktop without a primary monitor leaves the scale at 1, so the
            // rectangle then stays in logical pixels.
            if (primary.ok() && primary.value()) scale = primary.value()->scale;
        }
        Rect r = window_rect(*w);
        auto p = panel(app, label);
        bool visible = p ? p->is_visible() : w->is_visible();
        // Position and size are both scaled: at 1.5, a window at (100, 40) sized 400 by 200 is
        // reported at (150, 60) sized 600 by 300.
        return std::optional<WindowOnScreen>(
            WindowOnScreen{Rect{r.x * scale, r.y * scale, r.w * scale, r.h * scale}, visible});
    });
}

}  // namespace tolvarin::windows
