// What one model call cost, as a usage row.

#include "llm/usage.hpp"

#include "core/unicode.hpp"

#include <limits>

namespace tolvarin::llm {
namespace {

// Turns the token counts and reported cost of one model call into a usage row. price_usage fills
// in the names and tokens, then lets the provider kind decide the cost and its basis. clamp_tokens
// caps the unsigned counts at the largest signed value, since a plain cast of a larger one would
// come out negative.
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
        // The reported cost is kept on the row even though its basis is Subscription; with none
        // reported the basis is Unknown.
        case ProviderKind::Cli:
            row.cost_usd = usage->cost_usd;
            row.cost_basis = usage->cost_usd ? db::CostBasis::Subscription : db::CostBasis::Unknown;
            break;
        case ProviderKind::Tolvarin:
            row.cost_basis = db::CostBasis::Subscription;
            break;
        case ProviderKind::OpenAiCompatible:
        case ProviderKind::Anthropic:
            // A reported cost wins over configured prices, and an estimate needs both prices. With
            // prices 3 and 15, 200,000 input and 10,000 output tokens give 0.6 + 0.15 = 0.75.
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

}  // namespace tolvarin::llm
