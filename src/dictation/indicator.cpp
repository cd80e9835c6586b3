// `dictation:state` to the pages, and the pill that shows it near the pointer.
#include "core/log.hpp"
#include "dictation/finish.hpp"
#include "runtime/asio.hpp"
#include "shell/app.hpp"
#include "windows/windows.hpp"

#include <atomic>
#include <cstdint>

namespace tolvarin::dictation {

namespace {

using namespace std::chrono_literals;

// Moves with every press and every state but a recording's level: a hide scheduled for an older
// dictation leaves a newer one alone, from its press to its own final state.
std::atomic<std::uint64_t> shown_states{0};

// Whether the pill still shows `state`: no newer dictation was pressed or has moved on since (one
// released meanwhile is still processing on the pill, with no session left).
bool still_shows(const std::weak_ptr<const DictationManager>& dictation, std::uint64_t state) {
    auto manager = dictation.lock();
    if (manager && manager->has_session()) return false;
    return shown_states.load() == state;
}

// Hides the pill after the delay unless it moved on. Asked again where the hide is done: a press
// placed in between would otherwise be hidden, and shown again where the pill was before.
boost::asio::awaitable<void> indicator_window_task(std::weak_ptr<const DictationManager> dictation,
                                                   std::function<void(std::function<bool()>)> hide,
                                                   runtime::TimerService* timers, std::chrono::milliseconds delay,
                                                   std::uint64_t state) {
    if (delay > 0ms) (void)co_await runtime::async_sleep_for(*timers, delay);
    if (!still_shows(dictation, state)) co_return;
    hide([dictation, state] { return still_shows(dictation, state); });
}

}  // namespace

std::optional<std::chrono::milliseconds> hide_delay(const DictationState& state) {
    switch (state.phase) {
        case DictationState::Phase::Done: return 1200ms;
        case DictationState::Phase::Cancelled: return state.reason ? 2500ms : 0ms;
        case DictationState::Phase::Error: return 2500ms;
        case DictationState::Phase::Recording:
        case DictationState::Phase::Processing: return std::nullopt;
    }
    return std::nullopt;
}

void emit_state(DictationManager& manager, const DictationState& state) {
    const DictationEnv& env = manager.env();
    const std::uint64_t shown =
        state.phase == DictationState::Phase::Recording ? shown_states.load() : ++shown_states;
    try {
        if (env.events) env.events->emit(kStateEvent, state.to_json());
    } catch (const std::exception&) {
        // A state that cannot be sent is dropped.
    }
    if (auto delay = hide_delay(state); delay && env.hide_pill) {
        runtime::Runtime& rt = *env.runtime;
        runtime::co_spawn(rt, indicator_window_task(manager.weak_from_this(), env.hide_pill, &rt.timers(), *delay,
                                                    shown));
    }
}

void show_pill(DictationManager& manager, std::optional<std::pair<double, double>> at) {
    if (manager.env().show_pill) manager.env().show_pill(at);
}

void ensure_indicator(shell::App& app) {
    if (auto made = windows::create_dictation_indicator(app); !made.ok()) {
        log::warn(kLogTarget, "dictation indicator: {}", made.error().display());
    }
}

void show_indicator(shell::App& app, std::optional<std::pair<double, double>> at) {
    ++shown_states;
    // The pill's webview is made on first use: most sessions never dictate.
    ensure_indicator(app);
    auto placed = windows::place_dictation_indicator(app, at);
    if (!placed.ok()) {
        log::warn(kLogTarget, "dictation indicator: {}", placed.error().display());
        return;
    }
    if (*placed) windows::show_dictation_indicator(app);
}

}  // namespace tolvarin::dictation
