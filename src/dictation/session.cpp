// Press and release of the dictation trigger, the audio forwarder and the recognition task.
#include "core/log.hpp"
#include "core/thread_role.hpp"
#include "core/timing.hpp"
#include "db/db.hpp"
#include "dictation/dictation.hpp"
#include "dictation/finish.hpp"
#include "runtime/asio.hpp"
#include "settings/settings_store.hpp"
#include "usage/budget.hpp"

#include <cmath>

namespace tolvarin::dictation {

namespace asio = boost::asio;
using Instant = std::chrono::steady_clock::time_point;

namespace {

std::uint64_t whole_ms(Instant from, Instant to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

float rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// Waits for room in the channel; false when its receiver is gone.
template <class T>
asio::awaitable<bool> send_waiting(runtime::Sender<T>& tx, T value) {
    for (;;) {
        switch (tx.offer(value)) {
            case runtime::TrySend::Sent: co_return true;
            case runtime::TrySend::Closed: co_return false;
            case runtime::TrySend::Full: break;
        }
        co_await runtime::detail::await_wake(runtime::CancelToken::none(), runtime::Deadline::never(),
                                             [&tx](runtime::detail::AsyncWake& wake) {
                                                 wake.ready = tx.on_room(wake.firer());
                                             });
    }
}

asio::awaitable<void> audio_forwarder(std::shared_ptr<DictationManager> manager, const Clock* clock,
                                      runtime::Receiver<audio::AudioChunk> mic,
                                      runtime::Sender<std::vector<float>> recognizer, Instant pressed_at,
                                      Instant recording_since, std::shared_ptr<LevelGate> levels) {
    float peak = 0;
    Instant last_report = clock->monotonic();
    bool first = true;
    for (;;) {
        auto chunk = co_await runtime::async_recv(mic);
        if (!chunk.ok()) co_return;  // the capture stopped
        if (first) {
            first = false;
            if (auto timings = manager->env().timings) {
                timings->record_timing("capture_start", clock->monotonic() - pressed_at, "dictation", std::nullopt);
            }
        }
        peak = std::max(peak, rms(chunk->samples));
        const Instant now = clock->monotonic();
        if (now - last_report >= kLevelInterval) {
            std::lock_guard lock(levels->mutex);
            if (!levels->closed) emit_state(*manager, DictationState::recording(peak, whole_ms(recording_since, now)));
            peak = 0;
            last_report = now;
        }
        if (!co_await send_waiting(recognizer, std::move(chunk->samples))) co_return;
    }
}

asio::awaitable<RecognizedText> stt_task(std::shared_ptr<const DictationEnv> env, runtime::Runtime* rt,
                                         stt::SttSessionConfig config, runtime::Receiver<std::vector<float>> audio,
                                         std::shared_ptr<std::atomic<std::uint64_t>> audio_ms,
                                         runtime::CancelToken cancelled) {
    // A tap released within the delay never opens a connection.
    auto waited = co_await runtime::async_sleep_for(rt->timers(), kRecognitionDelay, cancelled);
    if (!waited.ok() || cancelled.is_cancelled()) co_return RecognizedText{};

    auto [events_tx, events_rx] = runtime::channel<stt::SttEvent>(kEventCapacity);
    auto [paused_tx, paused_rx] = runtime::watch<bool>(false);  // a dictation never pauses
    config.audio_ms = std::move(audio_ms);
    config.runtime = rt;
    config.timers = &rt->timers();
    auto session = runtime::co_spawn_with_result(
        *rt, env->recognize(std::move(config), std::move(audio), std::move(events_tx), cancelled, std::move(paused_rx)));

    RecognizedText out;
    for (;;) {
        auto event = co_await runtime::async_recv(events_rx);
        if (!event.ok()) break;
        if (auto committed = event->get_if<stt::SttEvent::Committed>()) {
            out.segments.push_back(committed->text);
        } else if (auto notice = event->get_if<stt::SttEvent::Notice>()) {
            if (notice->fatal) out.fatal_notice = notice->text;
            else log::warn(kLogTarget, "dictation recognizer: {}", notice->text);
        }
    }
    (void)co_await runtime::async_recv(session);  // its own outcome already came as a notice
    co_return out;
}

// Steps 3 to 5 of a press: where and whether the recognition may run.
Result<stt::SttSessionConfig> admit(const DictationEnv& env, const settings::Settings& settings) {
    // A known exception of the thread map: the press reads its key and the month's spending on
    // the thread that delivered it (the global-shortcut thread, or the mouse hook's pool job).
    threads::AllowWait press("a dictation press's key and spending check");
    std::optional<std::string> language = settings.dictation.language_code;
    if (!language) language = settings.stt.language_code;
    auto config = TRY(env.credentials(settings, std::move(language)));
    const bool metered = usage::is_metered_speech(settings.stt.provider);
    // The database is needed only when there is a budget to check.
    if (usage::budget_applies(settings, metered)) {
        auto db = env.db;
        if (!db) return AppError::message("dictation needs the database");
        TRY(usage::check_budget(*db, settings, metered, env.clock->now_ms()));
    }
    return config;
}

}  // namespace

DictationManager::DictationManager(DictationEnv env) : env_(std::make_shared<const DictationEnv>(std::move(env))) {}

bool DictationManager::mark_pressed(Instant at) {
    std::lock_guard lock(pressed_m_);
    if (pressed_) return false;
    pressed_ = at;
    return true;
}

std::optional<Instant> DictationManager::take_pressed() {
    std::lock_guard lock(pressed_m_);
    return std::exchange(pressed_, std::nullopt);
}

std::unique_ptr<DictationSession> DictationManager::store_session(std::unique_ptr<DictationSession> session) {
    std::lock_guard lock(session_m_);
    return std::exchange(session_, std::move(session));
}

std::unique_ptr<DictationSession> DictationManager::take_session() {
    std::lock_guard lock(session_m_);
    return std::move(session_);
}

bool DictationManager::has_session() const {
    std::lock_guard lock(session_m_);
    return session_ != nullptr;
}

void start(DictationManager& manager, std::optional<std::pair<double, double>> at, std::optional<Instant> pressed) {
    const DictationEnv& env = manager.env();
    const Clock& clock = *env.clock;
    if (!manager.mark_pressed(pressed.value_or(clock.monotonic()))) return;  // a repeat of the held trigger
    const Instant pressed_at = clock.monotonic();

    const settings::Settings settings = env.settings ? env.settings->get() : settings::Settings::defaults();
    // A press that cannot start (no speech key, no microphone, the month's budget spent) says why
    // where it was pressed: the pill first, so the error's own hide is the one that counts.
    auto fail = [&manager, at](const AppError& error) {
        show_pill(manager, at);
        emit_state(manager, DictationState::error(error.display()));
    };

    auto config = admit(env, settings);
    if (!config.ok()) return fail(config.error());

    auto [mic_tx, mic_rx] = runtime::channel<audio::AudioChunk>(kMicCapacity);
    // Only the capture thread keeps the sender: its end closes the channel.
    auto capture = env.start_capture(settings.stt.mic_device, std::move(mic_tx));
    if (!capture.ok()) return fail(capture.error());

    auto [input_tx, input_rx] = runtime::channel<std::vector<float>>(kRecognizerCapacity);
    auto session = std::make_unique<DictationSession>();
    session->capture = std::move(capture).value();
    session->recording_since = clock.monotonic();

    if (auto system_text = style_system_text(settings.dictation.style); system_text && env.prewarm) {
        env.prewarm(settings, *system_text);
    }

    runtime::Runtime& rt = *env.runtime;
    runtime::co_spawn(rt, audio_forwarder(manager.shared_from_this(), &clock, std::move(mic_rx), std::move(input_tx), pressed_at,
                                          session->recording_since, session->levels));
    session->recognizer = runtime::co_spawn_with_result(
        rt, stt_task(manager.env_ptr(), &rt, std::move(config).value(), std::move(input_rx), session->audio_ms,
                     session->cancelled));

    // A leftover of interleaved triggers goes without a word; its recognition runs out unobserved.
    auto leftover = manager.store_session(std::move(session));
    leftover.reset();

    emit_state(manager, DictationState::recording(0, 0));
    show_pill(manager, at);
}

ReleaseOutcome release(DictationManager& manager, std::optional<Instant> released_at) {
    auto pressed = manager.take_pressed();
    if (!pressed) return ReleaseOutcome::NotPressed;
    const auto held = released_at.value_or(manager.env().clock->monotonic()) - *pressed;
    if (held >= kMinHold) {
        if (auto session = manager.take_session()) spawn_finishing(manager.shared_from_this(), std::move(session));
        return ReleaseOutcome::Finish;
    }
    if (auto session = manager.take_session()) {
        session->cancelled.cancel();
        session->capture.stop();
        emit_state(manager, DictationState::cancelled(std::nullopt));
    }
    return ReleaseOutcome::TooShort;
}

}  // namespace tolvarin::dictation
