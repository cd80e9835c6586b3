#include "llm/usage.hpp"

#include "core/unicode.hpp"

#include <ctime>
#include <limits>

namespace tolvarin::llm {
namespace {

std::int64_t clamp_tokens(std::uint64_t count) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(count > max ? max : count);
}

}  // namespace

db::UsageEvent price_usage(const settings::ProviderConfig& provider, const std::optional<std::string>& model,
                           const std::optional<TokenUsage>& usage, db::UsageCategory category) {
    using settings::ProviderKind;
    db::UsageEvent row;
    row.category = category;
    row.provider = provider.name;
    if (model) {
        row.model = *model;
    } else if (!unicode::is_blank(provider.model)) {
        row.model = provider.model;
    }
    row.audio_ms = 0;
    if (!usage) {
        row.cost_basis = provider.kind == ProviderKind::Tolvarin ? db::CostBasis::Subscription : db::CostBasis::Unknown;
        return row;
    }
    row.input_tokens = clamp_tokens(usage->input_tokens);
    row.output_tokens = clamp_tokens(usage->output_tokens);
    switch (provider.kind) {
        case ProviderKind::Cli:
            row.cost_usd = usage->cost_usd;
            row.cost_basis = usage->cost_usd ? db::CostBasis::Subscription : db::CostBasis::Unknown;
            break;
        case ProviderKind::Tolvarin:
            row.cost_basis = db::CostBasis::Subscription;
            break;
        case ProviderKind::OpenAiCompatible:
        case ProviderKind::Anthropic:
            if (usage->cost_usd) {
                row.cost_usd = usage->cost_usd;
                row.cost_basis = db::CostBasis::Provider;
            } else if (provider.price_input_per_mtok && provider.price_output_per_mtok) {
                row.cost_usd = static_cast<double>(usage->input_tokens) / 1'000'000.0 * *provider.price_input_per_mtok +
                               static_cast<double>(usage->output_tokens) / 1'000'000.0 * *provider.price_output_per_mtok;
                row.cost_basis = db::CostBasis::Estimate;
            } else {
                row.cost_basis = db::CostBasis::Unknown;
            }
            break;
    }
    return row;
}

std::int64_t month_start_ms(std::int64_t now_ms) {
    std::time_t now = static_cast<std::time_t>(now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0));
    std::tm local{};
    if (!localtime_r(&now, &local)) return 0;
    const int year = local.tm_year, month = local.tm_mon;

    // Try the midnight as standard and as daylight time; keep the readings that really are that
    // local midnight, and of those the earlier instant.
    std::optional<std::time_t> best;
    for (int dst : {0, 1}) {
        std::tm start{};
        start.tm_year = year;
        start.tm_mon = month;
        start.tm_mday = 1;
        start.tm_isdst = dst;
        std::time_t t = std::mktime(&start);
        if (t == static_cast<std::time_t>(-1)) continue;
        std::tm back{};
        if (!localtime_r(&t, &back)) continue;
        if (back.tm_year != year || back.tm_mon != month || back.tm_mday != 1 || back.tm_hour != 0 || back.tm_min != 0 ||
            back.tm_sec != 0)
            continue;
        if (!best || t < *best) best = t;
    }
    if (!best) return 0;
    return static_cast<std::int64_t>(*best) * 1000;
}

}  // namespace tolvarin::llm
