// cli_detect, cli_codex_models and llm_prewarm through the command dispatch.

#include "fakes.hpp"
#include "llm/cli/claude_session.hpp"
#include "llm/prompt.hpp"
#include "tests/commands/fixture.hpp"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvarin::commands::testing {
namespace {

using llm::cli::testing::FakeTools;

// Joins the command fixture with the fake tools. fakes_ is built with the fixture object, before
// SetUp runs, so tool lookups already lead to the temp folder when a test sends its first command.
class CliCommands : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        // The base SetUp has finished by now, so its TearDown, which still runs after a skip,
        // finds everything in place.
        if (!fakes_.available) GTEST_SKIP() << "python3 is needed for the fake tools";
    }
    // Patches the settings to one provider that is also the chat provider. The model carries
    // spaces on purpose, and cliTool is filled in whatever the kind, so a test can vary the kind
    // alone. Doubled braces are fmt's escape for single ones.
    void use_chat_provider(const char* tool, const char* kind = "cli") {
        must(store_->patch(json::Value::parse(fmt::format(
            R"({{"ai":{{"providers":[{{"id":"p1","name":"Local","kind":"{}","cliTool":"{}","model":" sonnet "}}],)"
            R"("chatProviderId":"p1"}}}})",
            kind, tool))));
    }
    FakeTools fakes_;
};

TEST_F(CliCommands, DetectListsTheFiveToolsInOrder) {
    // A missing tool keeps its place in the list and gets a null path; it is not dropped.
    std::filesystem::remove(fakes_.bin("qwen"));
    auto list = ok("cli_detect");
    std::string bin = (fakes_.dir / "bin").string();
    EXPECT_EQ(json::compact(list),
              R"([{"id":"claude","name":"Claude Code","path":")" + bin + R"(/claude","suggestedModels":["opus","sonnet","haiku"],"supportsImages":true},)"
              R"({"id":"gemini","name":"Gemini CLI","path":")" + bin + R"(/gemini","suggestedModels":["gemini-2.5-pro","gemini-2.5-flash"],"supportsImages":true},)"
              R"({"id":"codex","name":"OpenAI Codex","path":")" + bin + R"(/codex","suggestedModels":["gpt-5","gpt-5-codex","o4-mini"],"supportsImages":true},)"
              R"({"id":"qwen","name":"Qwen Code","path":null,"suggestedModels":["qwen3-coder-plus","qwen3-coder-flash"],"supportsImages":true},)"
              R"({"id":"ollama","name":"Ollama","path":")" + bin + R"(/ollama","suggestedModels":[],"supportsImages":false}])");
    // Nothing is cached: a tool installed since shows up.
    fakes_.write_script("bin/qwen", "#!/bin/sh\n");
    // Index 3 is qwen, the entry whose path was null above.
    EXPECT_EQ(ok("cli_detect")[3]["path"], bin + "/qwen");
}

TEST_F(CliCommands, CodexModels) {
    auto models = ok("cli_codex_models");
    ASSERT_TRUE(models.is_array());
    // The fake server offers four entries; the hidden one and the one without an id are left out.
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0]["id"], "gpt-5");
    // This entry has no displayName, so its id serves as the label.
    EXPECT_EQ(models[1]["label"], "o4-mini");

    std::filesystem::remove(fakes_.bin("codex"));
    auto failed = error("cli_codex_models");
    EXPECT_EQ(failed["code"], "provider");
    EXPECT_EQ(failed["message"], "provider error: OpenAI Codex is not installed or not on PATH");
}

TEST_F(CliCommands, PrewarmStartsAWarmClaudeOnlyForAClaudeChatProvider) {
    auto& pool = *app_->services().claude_sessions;
    // The checks below compare with this starting count and do not assume an empty pool.
    const std::size_t before = pool.warm_count();

    use_chat_provider("gemini");
    EXPECT_TRUE(ok("llm_prewarm").is_null());
    EXPECT_EQ(pool.warm_count(), before);
    // cliTool is still "claude" here; the kind alone must keep the pool from starting a process.
    use_chat_provider("claude", "anthropic");
    EXPECT_TRUE(ok("llm_prewarm", {{"promptId", nullptr}}).is_null());
    EXPECT_EQ(pool.warm_count(), before);

    use_chat_provider("claude");
    EXPECT_TRUE(ok("llm_prewarm", {{"promptId", "builtin-general"}}).is_null());
    EXPECT_EQ(pool.warm_count(), before + 1);
    // Equal counts could hide a process that was ended and replaced, so the pids are compared as
    // well.
    auto pids = pool.warm_pids();
    EXPECT_TRUE(ok("llm_prewarm", {{"promptId", "builtin-general"}}).is_null());
    EXPECT_EQ(pool.warm_pids(), pids) << "the same key only renews the waiting process";

    // The warm process was started with the provider's model and the prompt's system text.
    auto system_text = must(llm::system_prompt(*db_, store_->get(), std::string("builtin-general")));
    // The key uses "sonnet" while the settings hold " sonnet ", so a match also shows that the
    // model was trimmed before the process was started.
    auto taken = pool.take(llm::claude_session::ClaudeKey::of(fakes_.bin("claude"), "sonnet", system_text), std::nullopt, true);
    EXPECT_TRUE(taken.has_value());

    // A bad promptId type is the dispatcher's refusal.
    EXPECT_THAT(refusal("llm_prewarm", {{"promptId", 5}}), ::testing::HasSubstr("promptId"));
}

}  // namespace
}  // namespace tolvarin::commands::testing
