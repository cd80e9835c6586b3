#pragma once
// What one model call cost, as a usage row, and the start of the budget month.

#include "core/clock.hpp"
#include "db/records.hpp"
#include "llm/llm.hpp"
#include "settings/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvarin::llm {

// The usage row of one call: cost and basis by provider kind, the reported model (else the
// provider's non-blank model), tokens, no audio. Never fails.
db::UsageEvent price_usage(const settings::ProviderConfig& provider, const std::optional<std::string>& model,
                           const std::optional<TokenUsage>& usage, db::UsageCategory category);

// 00:00 local time on the first day of the month of `now_ms`, in Unix milliseconds; the earlier
// instant when that time occurs twice, 0 when it does not exist.
std::int64_t month_start_ms(std::int64_t now_ms);
inline std::int64_t month_start_ms(const Clock& clock = Clock::system()) { return month_start_ms(clock.now_ms()); }

}  // namespace tolvarin::llm
