// Command-line tools answering through chat_send, with the channel messages the overlay sees.

#include "fakes.hpp"
#include "tests/chat/fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvarin::chat::testing {
namespace {

using llm::cli::testing::FakeTools;
using Seq = std::vector<std::string>;

// Asks questions through chat_send with fake command-line tools as the provider and compares the
// channel messages in order. A test picks the tool with use_tool(), starts a call, waits for
// finish(), and then reads the call's record through joined(). The fakes also log their own
// events, which is how a test learns which process answered. A fake's mode has to be set before
// the chat that should see it.
class ChatCli : public ChatTest {
protected:
    void SetUp() override {
        ChatTest::SetUp();
        // A skip raised in SetUp keeps the test body from running, so the tests need no check of
        // their own.
        if (!fakes_.available) GTEST_SKIP() << "python3 is needed for the fake tools";
    }
    void use_tool(const std::string& tool, const std::string& model = "") {
        // Both values are pasted into the JSON text as they are, so they must be plain names
        // without quotes or backslashes.
        patch(json::Value::parse(R"({"ai": {"chatProviderId": "c1", "providers": [{"id": "c1", "name": "Local tool",
              "kind": "cli", "cliTool": ")" + tool + R"(", "model": ")" + model + R"("}]}})"));
    }
    // The message types in order, with consecutive deltas joined into one.
    Seq joined(const std::shared_ptr<CallRecord>& call) {
        Seq out;
        for (auto& item : call->sequence()) {
            if (item.starts_with("delta:") && !out.empty() && out.back().starts_with("delta:")) {
                // 6 is the length of "delta:". So "delta:Hello " and "delta:wörld\n" become
                // "delta:Hello wörld\n", and the tests don't depend on how the output was cut.
                // Another message in between, such as meta, starts a new entry.
                out.back() += item.substr(6);
            } else {
                out.push_back(item);
            }
        }
        return out;
    }
    FakeTools fakes_;
};

TEST_F(ChatCli, ClaudeAnswersAndItsProcessTakesTheNextQuestion) {
    use_tool("claude", "sonnet");
    auto first = chat(input("hello there"));
    auto answer = finish(first);
    ASSERT_EQ(answer.kind, shell::Answer::Kind::Json) << answer.value.dump();
    // Claude Code reports its session when its message starts.
    EXPECT_EQ(joined(first), (Seq{"started", "meta", "delta:Ответ: hello there", "done:Ответ: hello there"}));
    auto messages = first->messages();
    const std::string conversation_id = messages[0]["conversationId"];
    const std::string session = messages[1]["sessionId"];
    EXPECT_EQ(messages[1]["model"], "claude-fake-1");
    // back() is the newest turn, here the one that just finished.
    int first_pid = fakes_.events("claude", "turn").back()["pid"].get<int>();
    EXPECT_EQ(session, "sess-" + std::to_string(first_pid));
    EXPECT_EQ(commands::testing::must(db_->get_conversation(conversation_id)).cli_session_id, session);

    // Only the conversation is named here, not the session. The warm process can be found because
    // the session was stored with the conversation above.
    auto second = chat(input("and again", {{"conversationId", conversation_id}, {"requestId", "r2"}}));
    ASSERT_EQ(finish(second).kind, shell::Answer::Kind::Json);
    EXPECT_EQ(joined(second).back(), "done:Ответ: and again");
    auto turn = fakes_.events("claude", "turn").back();
    EXPECT_EQ(turn["pid"].get<int>(), first_pid) << "the warm process of the conversation answered";
    EXPECT_EQ(turn["message"]["message"]["content"].back()["text"], "and again");
}

TEST_F(ChatCli, OneShotToolsStreamTheirOutput) {
    // In this mode codex answers through `codex exec`, which makes it a one-shot tool like the
    // other three.
    fakes_.set_mode("codex", "no_server");
    for (std::string tool : {"gemini", "qwen", "ollama", "codex"}) {
        SCOPED_TRACE(tool);
        use_tool(tool, "m1");
        auto call = chat(input("question"));
        auto answer = finish(call);
        ASSERT_EQ(answer.kind, shell::Answer::Kind::Json) << answer.value.dump();
        // The delta keeps the trailing line breaks, while the final text is trimmed. Here meta
        // follows the output, unlike with Claude.
        EXPECT_EQ(joined(call), (Seq{"started", "delta:Привет, answer done\n\n", "meta", "done:Привет, answer done"}));
    }
}

TEST_F(ChatCli, CodexAppServerAnswers) {
    use_tool("codex");
    auto call = chat(input("question"));
    ASSERT_EQ(finish(call).kind, shell::Answer::Kind::Json);
    EXPECT_EQ(joined(call), (Seq{"started", "delta:Hello wörld\n", "meta", "done:Hello wörld"}));
}

TEST_F(ChatCli, AFailingToolEndsWithItsError) {
    use_tool("gemini");
    fakes_.set_mode("gemini", "fail");
    auto call = chat(input("question"));
    auto answer = finish(call);
    ASSERT_EQ(answer.kind, shell::Answer::Kind::Error);
    EXPECT_EQ(answer.value["code"], "provider");
    auto seq = call->sequence();
    // One message and then the error: nothing of the failed run is streamed as an answer.
    ASSERT_EQ(seq.size(), 2u);
    EXPECT_THAT(seq[1], ::testing::StartsWith("error:provider error: Gemini CLI exited with exit code 2: "));
}

TEST_F(ChatCli, CancelEndsEveryKind) {
    const std::pair<std::string, std::string> kinds[] = {{"claude", "stall"}, {"gemini", "stall"}, {"codex", "stall"}};
    int n = 0;
    for (const auto& [tool, mode] : kinds) {
        SCOPED_TRACE(tool);
        use_tool(tool, "m1");
        fakes_.set_mode(tool, mode);
        // Each round gets its own id, "cancel-1" to "cancel-3", so a cancel can't hit the call of
        // an earlier round.
        const std::string id = "cancel-" + std::to_string(++n);
        auto call = chat(input("question", {{"requestId", id}}));
        // The cancel must reach a tool that is already at work. Claude shows that with meta, which
        // comes before its text; the other two send meta after the output, so their first sign is
        // a delta.
        ASSERT_TRUE(call->wait_for(tool == "claude" ? "meta" : "delta"));
        EXPECT_EQ(ok("chat_cancel", {{"requestId", id}}), true);
        auto answer = finish(call);
        ASSERT_EQ(answer.kind, shell::Answer::Kind::Error);
        EXPECT_EQ(answer.value["code"], "cancelled");
        EXPECT_EQ(call->sequence().back(), "error:Stopped.");
    }
}

}  // namespace
}  // namespace tolvarin::chat::testing
