// The monthly budget: the one check before every paid call.

#include "usage/budget.hpp"

#include "usage/month.hpp"

#include <fmt/format.h>

namespace tolvarin::usage {

bool is_metered(settings::ProviderKind kind) {
    return kind == settings::ProviderKind::OpenAiCompatible || kind == settings::ProviderKind::Anthropic;
}

bool is_metered_speech(std::string_view stt_provider) { return stt_provider != "tolvarin"; }

bool budget_applies(const settings::Settings& settings, bool metered) {
    const auto& budget = settings.costs.monthly_budget_usd;
    // An unset, zero or negative budget means no limit. check_budget relies on this test before it
    // dereferences the optional.
    return metered && budget && *budget > 0;
}

Status check_budget(db::Db& db, const settings::Settings& settings, bool metered, std::int64_t now_ms) {
    // Unmetered calls return before the database is touched.
    if (!budget_applies(settings, metered)) return {};
    const double budget = *settings.costs.monthly_budget_usd;
    // A failed query is returned as an error, so the check does not pass when spending is unknown.
    const double spent = TRY(db.spent_since(month_start_ms(now_ms)));
    // Reaching the budget is enough: with 10.00 set, 10.00 spent is refused and 9.99 still passes.
    if (spent >= budget)
        return AppError::invalid(fmt::format(
            "This month's budget of ${:.2f} is used up (${:.2f} spent). Raise it on the Usage page to continue.",
            budget, spent));
    return {};
}

}  // namespace tolvarin::usage
