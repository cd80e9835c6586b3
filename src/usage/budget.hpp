#pragma once
// The monthly budget: the one check before every paid call (answers, one-shot completions,
// listening, dictation).

#include "db/db.hpp"
#include "settings/settings.hpp"

#include <cstdint>
#include <string_view>

namespace tolvarin::usage {

// Metered: billed per use to the user's own account, so the budget covers it. Tolvarin Cloud is
// paid by subscription and a local command-line tool costs nothing here.
bool is_metered(settings::ProviderKind kind);
// The same for the speech recognition provider ("tolvarin" is the cloud; every other is metered).
bool is_metered_speech(std::string_view stt_provider);

// Whether a metered call is held to a budget at all: one is set and above zero.
bool budget_applies(const settings::Settings& settings, bool metered);

// Fails with AppError::invalid "This month's budget of $B is used up ($S spent). Raise it on the
// Usage page to continue." when the budget applies and the billed spending since the start of
// the month of `now_ms` has reached it.
Status check_budget(db::Db& db, const settings::Settings& settings, bool metered, std::int64_t now_ms);

}  // namespace tolvarin::usage
