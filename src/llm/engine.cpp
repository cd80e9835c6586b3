// One-shot answers for work that is not a chat, from the fast provider within the budget.

#include "llm/engine.hpp"

#include "core/log.hpp"
#include "llm/provider.hpp"
#include "llm/usage.hpp"
#include "usage/budget.hpp"

#include <utility>

namespace tolvarin::llm::engine {

// Runs a single model request from start to end and records what it used. complete picks a
// provider, checks the budget, fetches the key, sends the request and then stores a usage row.
// During the send a CompleteSink ignores the text pieces and keeps only the model name, where a
// report without a name leaves an earlier one in place. mode_of turns the usage category into the
// request's mode.
void CompleteSink::on_meta(std::optional<std::string>, std::optional<std::string> model) {
    if (model) model_ = std::move(model);
}

std::string_view mode_of(db::UsageCategory category) {
    switch (category) {
        case db::UsageCategory::Dictation:
            return "dictation";
        case db::UsageCategory::Notes:
            return "notes";
        case db::UsageCategory::Recognition:
        case db::UsageCategory::Answers:
            break;
    }
    // Recognition and Answers share this mode. It stands after the switch so that a value matching
    // no case also returns something.
    return "listen";
}

Result<Completion> complete(const settings::Settings& settings, db::Db& db, const std::optional<std::string>& context,
                             std::string_view system_text, std::string_view user_text, std::uint32_t token_limit,
                             bool skip_prewarm, db::UsageCategory category, const keychain::Keychain& keys,
                             const LocalTools& local) {
    std::optional<settings::ProviderConfig> chosen;
    // A fast provider that cannot be resolved is passed over without an error, and the default is
    // tried; only a failure there ends the call.
    if (settings.ai.fast_provider_id) {
        auto fast = resolve_provider(settings, settings.ai.fast_provider_id);
        if (fast.ok()) chosen = std::move(fast).value();
    }
    if (!chosen) chosen = TRY(resolve_provider(settings, std::nullopt));
    // The request borrows this object by pointer, so chosen must stay unchanged until send has
    // returned.
    const settings::ProviderConfig& provider = *chosen;

    // Comes before the key is read and the request sent, so a refused budget costs nothing.
    TRY(usage::check_budget(db, settings, usage::is_metered(provider.kind), db.clock().now_ms()));

    auto credential = TRY(provider_secret(keys, provider));

    CompleteSink sink;
    ModelRequest request;
    request.system_text = std::string(system_text);
    request.messages.push_back({"user", {ContentPart::text_part(std::string(user_text))}});
    request.model = provider.model;
    request.context = context;
    request.mode = std::string(mode_of(category));
    request.token_limit = token_limit;
    request.fresh_session = true;
    request.skip_prewarm = skip_prewarm;
    request.provider = &provider;
    request.sink = &sink;
    request.credential = std::move(credential);
    request.local = local;

    // A failed send returns here, so no usage row is written for it.
    ModelOutcome outcome = TRY(send(request));

    std::optional<std::string> model = sink.model();
    auto row = price_usage(provider, model, outcome.usage, category);
    // The answer already exists at this point, so a database failure is logged and does not take
    // it from the caller.
    if (auto stored = db.insert_usage_event(row); !stored.ok())
        log::warn(kLogTarget, "usage not recorded: {}", stored.error().display());
    return Completion{std::move(outcome.text), std::move(model)};
}

}  // namespace tolvarin::llm::engine
