// The usage row of recognised speech.

#include "usage/speech.hpp"

#include "core/log.hpp"

namespace tolvarin::usage {

// Fills one usage event, settles how its cost is known and inserts it. The cloud flag wins over a
// configured hourly price, and a failed insert is only logged, so the caller gets no result.
void record_speech_usage(db::Db& db, const settings::Settings& settings, db::UsageCategory category,
                         std::string_view model, bool cloud, std::int64_t audio_ms, const char* log_target) {
    db::UsageEvent event;
    event.category = category;
    event.provider = cloud ? "Tolvarin Cloud" : "ElevenLabs";
    event.model = std::string(model);
    event.audio_ms = audio_ms;
    if (cloud) {
        event.cost_basis = db::CostBasis::Subscription;
    } else if (settings.stt.price_per_hour) {
        // Milliseconds over 3,600,000 give hours: 90,000 ms at 0.40 per hour is 0.025 h, so 0.01.
        event.cost_usd = static_cast<double>(audio_ms) / 3'600'000.0 * *settings.stt.price_per_hour;
        event.cost_basis = db::CostBasis::Estimate;
    } else {
        event.cost_basis = db::CostBasis::Unknown;
    }
    if (auto stored = db.insert_usage_event(event); !stored.ok()) {
        log::warn(log_target, "usage not recorded: {}", stored.error().display());
    }
}

}  // namespace tolvarin::usage
