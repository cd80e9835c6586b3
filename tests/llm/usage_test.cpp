/*
 * Checks how a request's token usage becomes a priced row, and how a request finds its provider
 * and secret. Pricing runs on plain values. The credential tests share one in-memory store between
 * the fixture and its Keychain, so a test can plant keys, make the store fail and count calls to
 * it. A failure stays set until another replaces it, which makes the sequence of steps
 * significant.
 */
#include "llm/provider.hpp"
#include "llm/usage.hpp"
#include "tests/llm/support.hpp"

#include "keychain/memory_store.hpp"

#include <gtest/gtest.h>


namespace tolvarin::llm {
namespace {

using db::CostBasis;
using settings::ProviderKind;

// Tolvarin usage stays a subscription without a cost even if one was reported, while Cli keeps a
// reported cost as subscription. For the other kinds a reported cost beats configured prices, zero
// included. Failing that, an estimate needs token counts and both prices; Cli gets none even with
// them.
TEST(PriceUsage, CostAndBasisByKind) {
    struct Case {
        ProviderKind kind;
        std::optional<TokenUsage> usage;
        std::optional<double> in_price, out_price;
        std::optional<double> cost;
        CostBasis basis;
    };
    // The first field is the reported cost, followed by input and output tokens. At 3 and 15 per
    // million, counted costs 2 * 3 + 0.5 * 15 = 13.5.
    const TokenUsage reported{0.5, 1000, 2000};
    const TokenUsage counted{std::nullopt, 2'000'000, 500'000};
    const std::vector<Case> cases = {
        {ProviderKind::Tolvarin, std::nullopt, {}, {}, std::nullopt, CostBasis::Subscription},
        {ProviderKind::Anthropic, std::nullopt, 3.0, 15.0, std::nullopt, CostBasis::Unknown},
        {ProviderKind::Cli, reported, {}, {}, 0.5, CostBasis::Subscription},
        {ProviderKind::Cli, counted, 3.0, 15.0, std::nullopt, CostBasis::Unknown},
        {ProviderKind::Tolvarin, reported, 3.0, 15.0, std::nullopt, CostBasis::Subscription},
        {ProviderKind::OpenAiCompatible, reported, 3.0, 15.0, 0.5, CostBasis::Provider},
        {ProviderKind::OpenAiCompatible, TokenUsage{0.0, 1, 1}, {}, {}, 0.0, CostBasis::Provider},
        {ProviderKind::Anthropic, counted, 3.0, 15.0, 2.0 * 3.0 + 0.5 * 15.0, CostBasis::Estimate},
        {ProviderKind::OpenAiCompatible, counted, 3.0, std::nullopt, std::nullopt, CostBasis::Unknown},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto p = testing::provider(c.kind, std::nullopt, "model-x");
        p.price_input_per_mtok = c.in_price;
        p.price_output_per_mtok = c.out_price;
        auto row = price_usage(p, std::nullopt, c.usage, db::UsageCategory::Notes);
        EXPECT_EQ(row.cost_usd, c.cost) << "case " << i;
        EXPECT_EQ(row.cost_basis, c.basis) << "case " << i;
        EXPECT_EQ(row.provider, "Test provider");
        EXPECT_EQ(row.category, db::UsageCategory::Notes);
        EXPECT_EQ(row.audio_ms, 0);
        // A request without usage still yields a row, with zero tokens.
        EXPECT_EQ(row.input_tokens, c.usage ? static_cast<std::int64_t>(c.usage->input_tokens) : 0);
    }
}

// The configured name is returned with its spaces intact; if it is blank, the row has no model.
TEST(PriceUsage, TheModelIsTheReportedOneElseANonBlankConfiguredOne) {
    auto p = testing::provider(ProviderKind::OpenAiCompatible, std::nullopt, " gpt-x ");
    EXPECT_EQ(price_usage(p, std::string("served"), std::nullopt, db::UsageCategory::Answers).model, "served");
    EXPECT_EQ(price_usage(p, std::nullopt, std::nullopt, db::UsageCategory::Answers).model, " gpt-x ");
    p.model = "  ";
    EXPECT_FALSE(price_usage(p, std::nullopt, std::nullopt, db::UsageCategory::Answers).model);
}

class Credentials : public ::testing::Test {
protected:
    std::shared_ptr<keychain::MemoryStore> store = std::make_shared<keychain::MemoryStore>();
    keychain::Keychain keys{store};  // handed in: the process's own store is never looked at
    settings::Settings s;
    void SetUp() override {
        auto a = testing::provider(ProviderKind::OpenAiCompatible, std::nullopt);
        a.id = "dup";
        a.name = "first";
        // b shares the id of a, so a lookup of "dup" has to settle on the earlier entry.
        auto b = a;
        b.name = "second";
        auto c = testing::provider(ProviderKind::Cli, std::nullopt);
        c.id = "cli";
        s.ai.providers = {a, b, c};
    }
};

TEST_F(Credentials, ResolutionByExplicitIdThenTheChatProvider) {
    // Providers exist but none is selected, which is a different error from a selected id that
    // matches nothing. An empty chat id, tried at the end, counts as selected and gives not_found.
    EXPECT_EQ(resolve_provider(s, std::nullopt).error(),
              AppError::invalid("No AI provider connected yet. Add one in Dashboard, Providers."));
    s.ai.chat_provider_id = "dup";
    EXPECT_EQ(resolve_provider(s, std::nullopt).value().name, "first");
    EXPECT_EQ(resolve_provider(s, std::string("cli")).value().kind, ProviderKind::Cli);
    EXPECT_EQ(resolve_provider(s, std::string("gone")).error(), AppError::not_found("provider gone"));
    EXPECT_EQ(resolve_provider(s, std::string("DUP")).error(), AppError::not_found("provider DUP"));
    s.ai.chat_provider_id = "";
    EXPECT_EQ(resolve_provider(s, std::nullopt).error(), AppError::not_found("provider "));
}

TEST_F(Credentials, SecretsByKind) {
    auto openai = testing::provider(ProviderKind::OpenAiCompatible, std::nullopt);
    auto cli = testing::provider(ProviderKind::Cli, std::nullopt);
    auto cloud = testing::provider(ProviderKind::Tolvarin, std::nullopt);
    EXPECT_EQ(provider_secret(keys, openai).value(), std::nullopt);
    // The entry name carries the provider id. openai, cli and cloud share the id p1 here, so the
    // cli check below would find sk-1 if that kind looked in the store.
    ASSERT_TRUE(keys.set("provider:p1", "sk-1").ok());
    EXPECT_EQ(provider_secret(keys, openai).value(), "sk-1");
    EXPECT_EQ(provider_secret(keys, cli).value(), std::nullopt) << "a cli provider never reads a key";
    EXPECT_EQ(provider_secret(keys, cloud).error(),
              AppError::message("Sign in to your Tolvarin account in Settings to use Tolvarin Cloud."));
    ASSERT_TRUE(keys.set("server:device-token", "dev-1").ok());
    EXPECT_EQ(provider_secret(keys, cloud).value(), "dev-1");

    // A store that is present but fails is reported even for the optional key; the failure is not
    // mistaken for an absent key.
    store->fail_with(keychain::StoreError{keychain::StoreError::Kind::Failure, "locked"});
    auto failed = provider_secret(keys, openai);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Message);

    // No keyring at all (no session bus): the optional key of an OpenAI-compatible provider reads
    // as none, so a keyless model still answers; a kind that needs its key still says why not.
    store->fail_with(keychain::StoreError{keychain::StoreError::Kind::Unavailable, "no session bus"});
    EXPECT_EQ(provider_secret(keys, openai).value(), std::nullopt);
    auto anthropic = testing::provider(ProviderKind::Anthropic, std::nullopt);
    EXPECT_EQ(provider_secret(keys, anthropic).error(), AppError::message("keychain: no session bus"));
    EXPECT_EQ(provider_secret(keys, cloud).error(), AppError::message("keychain: no session bus"));
    store->fail_with(keychain::StoreError{keychain::StoreError::Kind::Failure, "locked"});
    // The store is set to fail and its call count compared, which shows that the cli kind returns
    // without touching the store rather than swallowing its error.
    std::size_t calls = store->call_count();
    EXPECT_TRUE(provider_secret(keys, cli).ok());
    EXPECT_EQ(store->call_count(), calls);
}

}  // namespace
}  // namespace tolvarin::llm
