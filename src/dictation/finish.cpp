// The finishing task: from the released trigger to the text where the cursor is.
#include "core/log.hpp"
#include "core/timing.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "db/db.hpp"
#include "dictation/finish.hpp"
#include "settings/settings_store.hpp"
#include "usage/speech.hpp"

#include <fmt/format.h>

namespace tolvarin::dictation {

namespace {

using Instant = std::chrono::steady_clock::time_point;

std::int64_t ms_between(Instant from, Instant to) {
    if (to <= from) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::string join_segments(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return unicode::trim(out);
}

// The paste, on the blocking pool thread the finishing runs on (a hop to another one would only
// add a wake-up to the wait for the text); a failure of the job itself is "paste task: {}".
Result<bool> deliver(const DictationEnv& env, const std::string& text, settings::DictationOutput output) {
    try {
        return env.paste(text, output);
    } catch (const std::exception& e) {
        return AppError::message(fmt::format("paste task: {}", e.what()));
    }
}

Status store_history(db::Db& db, const std::string& raw, const std::string& formatted, settings::DictationStyle style,
                     std::int64_t duration_ms) {
    return db.add_dictation_history(raw, formatted, settings::to_string(style), duration_ms, kHistoryKeepMs);
}

}  // namespace

void dictation_session(DictationManager& manager, std::unique_ptr<DictationSession> session) {
    const DictationEnv& env = manager.env();
    const Clock& clock = *env.clock;
    const Instant release_at = clock.monotonic();
    const std::int64_t spoken_ms = ms_between(session->recording_since, release_at);

    // The capture's end closes the forwarder, the recognizer input, and so the recognition.
    session->capture.stop();
    {
        std::lock_guard lock(session->levels->mutex);
        session->levels->closed = true;
        emit_state(manager, DictationState::processing());
    }

    // The recognition ends with its audio; only a shutdown of the runtime stops the wait early.
    auto got = session->recognizer.recv(env.runtime->shutdown_token());
    RecognizedText recognized = got.ok() ? std::move(got).value() : RecognizedText{};
    const std::string raw = join_segments(recognized.segments);
    const std::int64_t recognized_ms = ms_between(release_at, clock.monotonic());

    auto store = env.settings;
    auto db = env.db;
    if (!store || !db) {
        emit_state(manager, DictationState::error("dictation needs the settings and the database"));
        return;
    }
    // Written once the text is on its way (whatever became of it): the row is not on the path
    // from the release to the text.
    const std::uint64_t audio_ms = session->audio_ms->load();
    auto record_usage = [&] {
        if (audio_ms == 0) return;
        const auto settings = store->get();
        usage::record_speech_usage(*db, settings, db::UsageCategory::Dictation, "scribe_v3_live",
                                   settings.stt.provider == "tolvarin", static_cast<std::int64_t>(audio_ms), kLogTarget);
    };

    if (raw.empty()) {
        record_usage();
        emit_state(manager, DictationState::cancelled(recognized.fatal_notice.value_or(kNothingHeard)));
        return;
    }

    // Read now: a style or output changed while recording applies to this dictation.
    const settings::Settings settings = store->get();
    std::string delivered = raw;
    if (auto system_text = style_system_text(settings.dictation.style)) {
        auto reply = env.format(settings, *db, *system_text, raw);
        if (!reply.ok()) {
            log::warn(kLogTarget, "dictation formatting failed, inserting the raw text: {}", reply.error().display());
        } else if (auto cleaned = clean_model_reply(*reply); !cleaned.empty()) {
            delivered = std::move(cleaned);
        }
    }

    auto pasted = deliver(env, delivered, settings.dictation.output);
    record_usage();
    if (!pasted.ok()) {
        emit_state(manager, DictationState::error(pasted.error().display()));
        return;
    }
    if (auto stored = store_history(*db, raw, delivered, settings.dictation.style, spoken_ms); !stored.ok()) {
        emit_state(manager, DictationState::error(stored.error().display()));
        return;
    }
    if (*pasted) {
        if (auto timings = env.timings) {
            timings->record_timing("dictation_paste", clock.monotonic() - release_at, "dictation", std::nullopt);
        }
    }
    log::info(kLogTarget, "dictation: {:.1f} s of speech, recognized {} ms and inserted {} ms after release",
              static_cast<double>(spoken_ms) / 1000.0, recognized_ms, ms_between(release_at, clock.monotonic()));
    emit_state(manager, DictationState::done(delivered, *pasted));
}

void spawn_finishing(std::shared_ptr<DictationManager> manager, std::unique_ptr<DictationSession> session) {
    runtime::Runtime& rt = *manager->env().runtime;
    rt.spawn_blocking(
        [manager = std::move(manager), session = std::move(session)]() mutable {
            dictation_session(*manager, std::move(session));
        },
        [] {});
}

}  // namespace tolvarin::dictation
