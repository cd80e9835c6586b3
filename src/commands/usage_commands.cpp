// usage_summary: what the current month has cost so far.

#include "commands/usage_commands.hpp"

#include "db/db.hpp"
#include "settings/settings_store.hpp"
#include "usage/month.hpp"

namespace tolvarin::commands {

Reply usage_summary(Call& call) {
    auto db = TRY(call.db());
    auto store = TRY(call.settings());
    // The month's start comes from the database's own clock, and both queries below take this one
    // value, so the billed sum and the rows cover the same period.
    const std::int64_t month_start = usage::month_start_ms(db->clock());
    const auto budget = store->get().costs.monthly_budget_usd;
    const double billed = TRY(db->spent_since(month_start));
    const auto rows = TRY(db->usage_rows_since(month_start));

    json::Value summary = json::Value::object();
    summary["monthStart"] = month_start;
    // With no budget set the key is still present, as null, which keeps "no budget" distinct from
    // a budget of 0.
    summary["budgetUsd"] = budget ? json::Value(*budget) : json::Value(nullptr);
    summary["billedUsd"] = billed;
    json::Value list = json::Value::array();
    for (const auto& row : rows) list.push_back(row.to_json());
    summary["rows"] = std::move(list);
    return summary;
}

}  // namespace tolvarin::commands
