/*
 * Drives complete() from settings to stored usage against a loopback HTTP peer, with a real
 * database file, keys held in memory and a clock the tests can set. The fixture points three
 * providers at the same peer, where the request path tells their traffic apart. A test registers
 * replies, edits the settings, calls run(), then compares the answer, the requests the peer saw
 * and the usage rows. State carries over between calls within a test: spending stored earlier
 * decides whether a later run() is still within the monthly budget.
 */
#include "llm/engine.hpp"
#include "tests/llm/support.hpp"
#include "tests/peers/anthropic_peer.hpp"
#include "tests/peers/openai_peer.hpp"

#include "db/db.hpp"
#include "keychain/memory_store.hpp"
#include "llm/usage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace tolvarin::llm::engine {
namespace {

using peers::HttpPeer;
using settings::ProviderKind;
namespace oa = peers::openai;

class Complete : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep directories apart, so tests running side by side
        // never open each other's database.
        dir = std::filesystem::temp_directory_path() / ("llm-engine-" + std::to_string(::getpid()) + "-" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        db = db::Db::open(dir / "tolvarin.db", clock).value();

        auto chat = llm::testing::provider(ProviderKind::OpenAiCompatible, peer.url("/v1"), "chat-model");
        chat.id = "chat";
        chat.name = "Chat";
        // With these prices, 1,000,000 input and 500,000 output tokens cost 1.0 * 1 + 2.0 * 0.5 =
        // 2.0 dollars, the estimate the first test expects.
        chat.price_input_per_mtok = 1.0;
        chat.price_output_per_mtok = 2.0;
        auto fast = llm::testing::provider(ProviderKind::Anthropic, peer.url(), "fast-model");
        fast.id = "fast";
        fast.name = "Fast";
        auto cloud = llm::testing::provider(ProviderKind::Tolvarin, peer.url(), "");
        cloud.id = "cloud";
        cloud.name = "Tolvarin Cloud";
        s.ai.providers = {chat, fast, cloud};
        s.ai.chat_provider_id = "chat";
        // The entry name is "provider:" plus the provider's id, so it has to change together with
        // the ids above.
        ASSERT_TRUE(keychain::set("provider:chat", "sk-chat").ok());
        ASSERT_TRUE(keychain::set("provider:fast", "sk-fast").ok());
        // The cloud provider signs in with this device token instead of a key under its own id.
        ASSERT_TRUE(keychain::set("server:device-token", "dev").ok());
    }
    void TearDown() override {
        // The database is closed before its files are deleted.
        db.reset();
        std::filesystem::remove_all(dir);
    }
    // The settings are passed afresh on each call, so a test can change s between two runs and the
    // next one follows it. The fixed arguments reappear in the request as the system text, the
    // user text and max_tokens 1500.
    Result<Completion> run(db::UsageCategory category = db::UsageCategory::Dictation) {
        return complete(s, *db, std::nullopt, "Format it.", "hello there", 1500, false, category,
                        keychain::Keychain(keychain::current_store()), LocalTools{});
    }
    std::vector<db::UsageRow> rows() { return db->usage_rows_since(0).value(); }
    // Stores spending without going through a provider; the cost is given outright, so no price or
    // token count enters into it.
    void spend(double usd) {
        db::UsageEvent e;
        e.provider = "earlier";
        e.cost_usd = usd;
        e.cost_basis = db::CostBasis::Provider;
        ASSERT_TRUE(db->insert_usage_event(e).ok());
    }

    HttpPeer peer;
    FakeClock clock{1773578096789};  // mid-March 2026
    std::shared_ptr<keychain::MemoryStore> store = std::make_shared<keychain::MemoryStore>();
    // Built from store, so it has to stay declared after it.
    keychain::ScopedStore scope{store};
    std::filesystem::path dir;
    std::unique_ptr<db::Db> db;
    settings::Settings s;
};

TEST_F(Complete, AnswersWithTheChatProviderAndRecordsAnEstimate) {
    peer.on("POST", "/v1/chat/completions",
            oa::stream_reply({oa::delta("Hello", "served-model"), oa::delta(" there."), oa::usage(1'000'000, 500'000), oa::done()}));
    auto text = run();
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_EQ(text->text, "Hello there.");
    // The stream's own model name wins over the configured "chat-model", which is what the request
    // carried.
    EXPECT_EQ(text->model, "served-model");

    auto req = peer.requests().at(0);
    EXPECT_EQ(req.bearer(), "sk-chat");
    json::Value body = req.json_body();
    EXPECT_EQ(body["model"], "chat-model");
    EXPECT_EQ(body["max_tokens"], 1500);
    EXPECT_EQ(body["messages"], json::Value::parse(R"([{"role":"system","content":"Format it."},{"role":"user","content":"hello there"}])"));

    auto usage = rows();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].category, "dictation");
    // The row holds the provider's display name, not its id "chat".
    EXPECT_EQ(usage[0].provider, "Chat");
    EXPECT_EQ(usage[0].model, "served-model");
    EXPECT_EQ(usage[0].input_tokens, 1'000'000);
    EXPECT_DOUBLE_EQ(usage[0].estimated_usd, 2.0);
}

TEST_F(Complete, TheFastProviderWinsAndAMissingOneFallsBackSilently) {
    peer.on("POST", "/v1/messages", peers::anthropic::stream_reply({peers::anthropic::text_delta("fast"), peers::anthropic::message_stop()}));
    peer.on("POST", "/v1/chat/completions", oa::stream_reply({oa::delta("chat"), oa::done()}));
    s.ai.fast_provider_id = "fast";
    auto fast = run(db::UsageCategory::Notes).value();
    EXPECT_EQ(fast.text, "fast");
    EXPECT_EQ(fast.model, std::nullopt) << "the model named by the provider only";
    // An id that matches no configured provider is no error: the chat provider answers instead.
    s.ai.fast_provider_id = "deleted";
    EXPECT_EQ(run(db::UsageCategory::Notes).value().text, "chat");

    auto usage = rows();
    // The rows are searched by provider name, so the check does not depend on the order in which
    // they come back.
    ASSERT_EQ(usage.size(), 2u);
    bool saw_fast = false;
    for (const auto& row : usage)
        if (row.provider == "Fast") {
            saw_fast = true;
            EXPECT_EQ(row.model, "fast-model") << "no model reported: the configured one";
        }
    EXPECT_TRUE(saw_fast);

    // The fast id still points nowhere, so without a chat id no provider is left to fall back on.
    s.ai.chat_provider_id.reset();
    EXPECT_EQ(run().error(), AppError::invalid("No AI provider connected yet. Add one in Dashboard, Providers."));
}

TEST_F(Complete, TheMonthlyBudgetStopsMeteredProvidersOnly) {
    peer.on("POST", "/v1/chat/completions", oa::stream_reply({oa::delta("ok"), oa::done()}));
    peer.on("POST", "/api/v1/llm/messages", peers::anthropic::stream_reply(peers::anthropic::answer("c", {"cloud"}, 1, 1)));
    s.costs.monthly_budget_usd = 10.0;
    // 9.999 is still under 10.00, so the next call goes out.
    spend(9.999);
    EXPECT_TRUE(run().ok()) << "below the budget";

    // The total is now 9.999 + 0.005 = 10.004, past the budget; the message rounds it to $10.00.
    spend(0.005);
    auto refused = run();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              AppError::invalid("This month's budget of $10.00 is used up ($10.00 spent). Raise it on the Usage page to continue."));
    // Still the one request from the first run: the refusal comes before anything is sent.
    EXPECT_EQ(peer.requests_to("POST", "/v1/chat/completions").size(), 1u);

    // The same used-up budget does not hold back the cloud provider.
    s.ai.chat_provider_id = "cloud";
    auto cloud = run();
    ASSERT_TRUE(cloud.ok()) << cloud.error().display();
    EXPECT_EQ(cloud->text, "cloud");
    EXPECT_EQ(peer.requests_to("POST", "/api/v1/llm/messages").at(0).json_body()["mode"], "dictation");

    // Last month's spending does not count.
    s.ai.chat_provider_id = "chat";
    // The LL suffix is needed: 40 days are 3,456,000,000 ms, more than a 32-bit int can hold.
    clock.set_wall(1775000000000 + 40LL * 24 * 3600 * 1000);  // May 2026
    EXPECT_TRUE(run().ok());
}

TEST_F(Complete, ABudgetOfZeroReadsNothingAndAStoreFailureDoesNotFailTheAnswer) {
    peer.on("POST", "/v1/chat/completions", oa::stream_reply({oa::delta("kept"), oa::done()}));
    // Zero means no budget rather than nothing left to spend. The spending is then not looked up,
    // so the dropped table shows only when the usage row is written, and that failure leaves the
    // answer intact.
    s.costs.monthly_budget_usd = 0.0;
    ASSERT_TRUE(db->with_conn([](db::Connection& c) { return c.execute("DROP TABLE usage_events"); }).ok());
    auto text = run();
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_EQ(text->text, "kept");

    // With a real budget the spending must be known before the call, so here the missing table
    // does refuse it.
    s.costs.monthly_budget_usd = 5.0;
    auto broken = run();
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind(), AppError::Kind::Db);
}

TEST_F(Complete, ProviderFailuresWriteNoUsage) {
    peer.on("POST", "/v1/chat/completions", oa::error_reply(500, "down"));
    auto failed = run();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), AppError::provider("The provider is having trouble (500). down"));
    EXPECT_TRUE(rows().empty());

    s.ai.chat_provider_id = "cloud";
    // Without the token the call ends with a request to sign in, an error of another kind than a
    // provider's refusal.
    ASSERT_TRUE(keychain::remove("server:device-token").ok());
    EXPECT_EQ(run().error(), AppError::message("Sign in to your Tolvarin account in Settings to use Tolvarin Cloud."));
}

// Recognition and Answers share one mode. The budget test above sees this value arrive in the
// cloud request as "mode".
TEST(CompleteModes, ByCategory) {
    EXPECT_EQ(mode_of(db::UsageCategory::Recognition), "listen");
    EXPECT_EQ(mode_of(db::UsageCategory::Answers), "listen");
    EXPECT_EQ(mode_of(db::UsageCategory::Dictation), "dictation");
    EXPECT_EQ(mode_of(db::UsageCategory::Notes), "notes");
}

}  // namespace
}  // namespace tolvarin::llm::engine
