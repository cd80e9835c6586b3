#pragma once
// What one model call cost, as a usage row (the budget month starts at usage::month_start_ms).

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

}  // namespace tolvarin::llm
