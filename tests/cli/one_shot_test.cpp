// Gemini CLI, Qwen Code, Ollama and `codex exec` answering through llm::send.

#include "fakes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace tolvarin::llm::cli {
namespace {

using testing::FakeTools;
using testing::RecordingSink;
using ::testing::HasSubstr;

// Sends whole requests through llm::send with a private runtime folder, so that image files land
// where the tests can count them and not in the user's own folder.
class OneShot : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fakes_.available) GTEST_SKIP() << "python3 is needed for the fake tools";
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvarin-rt-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        runtime_dir_ = pattern;
        // Keeps "unset" apart from "set to an empty string", so TearDown can put back either
        // state.
        old_runtime_ = std::getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(std::getenv("XDG_RUNTIME_DIR")) : std::nullopt;
        ::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
        // `codex exec` reads the same mode file, but no_server matches none of its special cases,
        // so it gives the normal answer.
        fakes_.set_mode("codex", "no_server");  // codex answers through `codex exec` here
    }
    void TearDown() override {
        if (old_runtime_) ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        std::error_code ignored;
        // A skipped SetUp leaves the path empty, and then there is no folder to remove.
        if (!runtime_dir_.empty()) std::filesystem::remove_all(runtime_dir_, ignored);
    }

    // Blocks until the answer is complete and records it in the fixture's sink. The fixed system
    // text is why "Be brief." appears in the expected prompts.
    Result<ModelOutcome> ask(const settings::ProviderConfig& provider, std::vector<ModelMessage> messages,
                             CancelHandle cancel = CancelHandle()) {
        auto request = testing::request_to(provider, sink_, std::move(messages));
        request.system_text = "Be brief.";
        request.cancel = cancel;
        return llm::send(request);
    }
    // Code under test creates the folder when it needs it, so a missing folder counts as no files.
    std::size_t attachment_files() const {
        auto folder = runtime_dir_ / "tolvarin-attachments";
        if (!std::filesystem::exists(folder)) return 0;
        return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
    }

    FakeTools fakes_;
    RecordingSink sink_;
    std::filesystem::path runtime_dir_;
    std::optional<std::string> old_runtime_;
};

TEST_F(OneShot, EachToolAnswersWithItsCommandLine) {
    struct Case {
        std::string tool, model;
        std::vector<std::string> head;  // the arguments before/around the prompt ("<P>")
    };
    // The blank model of qwen must leave out -m altogether, and "<P>" marks where each tool takes
    // its prompt.
    const Case cases[] = {
        {"gemini", "gemini-2.5-pro", {"-p", "<P>", "-m", "gemini-2.5-pro"}},
        {"qwen", "  ", {"-p", "<P>"}},
        {"ollama", "llama3", {"run", "llama3", "<P>"}},
        {"codex", "gpt-5", {"exec", "--skip-git-repo-check", "--sandbox", "read-only", "-m", "gpt-5", "<P>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        RecordingSink sink;
        // All rounds share the fixture's sink, so the text of the previous tool has to go first.
        sink_.deltas.clear();
        auto provider = testing::cli_provider(c.tool, c.model);
        auto outcome = ask(provider, {testing::user("hello"), testing::assistant("hi"), testing::user("how are you?")});
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
        // The split letter arrives whole; trailing line breaks go from the outcome only.
        EXPECT_EQ(outcome.value().text, "Привет, answer done");
        EXPECT_EQ(sink_.text(), "Привет, answer done\n\n");
        EXPECT_FALSE(outcome.value().usage);
        EXPECT_FALSE(outcome.value().session_id);

        auto runs = fakes_.log(c.tool);
        // The fake logs its arguments before it prints an answer, so after a successful outcome
        // there is at least one entry, and the last one belongs to this round.
        auto& run = runs.back();
        std::vector<std::string> argv = run["argv"].get<std::vector<std::string>>();
        // Must stop the test on a mismatch, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(argv.size(), c.head.size());
        // Earlier messages become labelled history, and the last one stands alone under its own
        // heading.
        const std::string prompt = "System instructions:\nBe brief.\n\nConversation so far (oldest first):\nUser: hello\n"
                                   "Assistant: hi\n\nAnswer the latest user message:\nhow are you?";
        for (std::size_t i = 0; i < argv.size(); ++i) EXPECT_EQ(argv[i], c.head[i] == "<P>" ? prompt : c.head[i]);
        // The fake reads standard input to its end before it answers, so reaching this point also
        // shows that the stream was closed.
        EXPECT_EQ(run["stdin"], "");
        EXPECT_EQ(run["env"]["TERM"], "dumb");
        EXPECT_EQ(run["env"]["NO_COLOR"], "1");
        // The fake logs null for a variable that is absent, so an empty value would not pass.
        EXPECT_TRUE(run["env"]["CLAUDECODE"].is_null());
        EXPECT_THAT(run["env"]["PATH"].get<std::string>(), ::testing::StartsWith((fakes_.dir / "bin").string() + ":"));
    }
}

TEST_F(OneShot, ImagesAreShownAsPrivateFilesAndRemovedAfterwards) {
    auto provider = testing::cli_provider("gemini");
    // "aGk=" is base64 for "hi"; the bytes need not form a real picture, since the fake does not
    // open the file.
    ModelMessage message{"user", {ContentPart::text_part("what is this?"), ContentPart::image_part("image/png", "aGk=")}};
    auto outcome = ask(provider, {message});
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    auto run = fakes_.log("gemini").back();
    // The fake checked these paths while it ran, so the entry describes the file as the tool saw
    // it, before the clean-up.
    ASSERT_EQ(run["files"].size(), 1u);
    for (auto& [path, mode] : run["files"].items()) {
        EXPECT_THAT(path, ::testing::EndsWith("-1.png"));
        // The log holds the mode as a decimal number, 384, which equals octal 0600. A file missing
        // at that moment would be null.
        EXPECT_EQ(mode, 0600);
    }
    EXPECT_EQ(attachment_files(), 0u);

    // Also when the answer fails.
    fakes_.set_mode("gemini", "fail");
    ASSERT_FALSE(ask(provider, {message}).ok());
    EXPECT_EQ(fakes_.log("gemini").back()["files"].size(), 1u);
    EXPECT_EQ(attachment_files(), 0u);
}

TEST_F(OneShot, FailuresAndTheirTexts) {
    fakes_.set_mode("qwen", "fail");
    auto failed = ask(testing::cli_provider("qwen"), {testing::user("q")});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Provider);
    const std::string& text = failed.error().text();
    EXPECT_THAT(text, ::testing::StartsWith("Qwen Code exited with exit code 2: loading model weights...\nEEE"));
    // The detail after the prefix is cut to 400 characters: the loading line takes 25 with its
    // line break, which leaves room for 375 of the 600 letters E. The prefix is plain ASCII, so
    // its byte size is also its length.
    EXPECT_EQ(unicode::length(text), std::string("Qwen Code exited with exit code 2: ").size() + 400);
    EXPECT_EQ(sink_.meta_calls, 0);

    // Some output and a failing exit still count as an answer.
    fakes_.set_mode("gemini", "answer_then_fail");
    auto partial = ask(testing::cli_provider("gemini"), {testing::user("q")});
    ASSERT_TRUE(partial.ok()) << partial.error().display();
    EXPECT_EQ(partial.value().text, "partial answer");

    // A model of spaces counts as none, and the empty log checked below shows that the tool was
    // not started.
    auto no_model = ask(testing::cli_provider("ollama", " "), {testing::user("q")});
    ASSERT_FALSE(no_model.ok());
    EXPECT_EQ(no_model.error().text(), "pick an Ollama model first");
    EXPECT_TRUE(fakes_.log("ollama").empty());

    // Tool names must match exactly; a capital letter makes the provider misconfigured, which is a
    // different error kind from a tool that failed.
    auto capital = ask(testing::cli_provider("Gemini"), {testing::user("q")});
    ASSERT_FALSE(capital.ok());
    EXPECT_EQ(capital.error().kind(), AppError::Kind::Invalid);
    EXPECT_EQ(capital.error().text(), "provider has no CLI tool configured");

    // The same tool was found earlier in this test, so the lookup must notice that it has gone
    // since.
    std::filesystem::remove(fakes_.bin("qwen"));
    auto missing = ask(testing::cli_provider("qwen"), {testing::user("q")});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "Qwen Code is not installed or not on PATH");
}

TEST_F(OneShot, OnMetaCarriesTheModelAfterTheLastDelta) {
    auto outcome = ask(testing::cli_provider("gemini", " gemini-2.5-flash "), {testing::user("q")});
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(sink_.meta_calls, 1);
    // The one-shot tools give no session to resume, so the model, with its spaces trimmed, is all
    // there is to report.
    EXPECT_EQ(sink_.meta_session, std::nullopt);
    EXPECT_EQ(sink_.meta_model, "gemini-2.5-flash");
}

TEST_F(OneShot, CancelWhileTheToolIsThinkingKillsIt) {
    for (std::string tool : {"gemini", "ollama", "codex"}) {
        SCOPED_TRACE(tool);
        // For codex this replaces no_server from SetUp, so the stall happens inside its
        // app-server, after the first delta of the turn.
        fakes_.set_mode(tool, "stall");
        RecordingSink sink;
        // ollama refuses to start without a model, so all three get one.
        auto provider = testing::cli_provider(tool, "m1");
        auto request = testing::request_to(provider, sink);
        auto running = std::async(std::launch::async, [&] { return llm::send(request); });
        // Cancelling before any output could hit a tool that has not started; the first delta
        // proves it is running and in the middle of its answer.
        ASSERT_TRUE(sink.wait_for_delta());
        EXPECT_EQ(sink.text(), "thinking");
        request.cancel.cancel();
        // The fake sleeps for 3600 seconds, so finishing within 30 means the cancel ended the
        // wait.
        ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto outcome = running.get();
        ASSERT_FALSE(outcome.ok());
        EXPECT_TRUE(outcome.error().is_cancelled());
        int pid = fakes_.log(tool).back()["pid"].get<int>();
        // Signal 0 delivers nothing and only asks whether the pid exists. A process that ended but
        // was not yet waited for still exists, so this also needs the tool to have been reaped.
        EXPECT_NE(::kill(pid, 0), 0) << "the tool still runs";
    }
}

TEST_F(OneShot, AlreadyCancelledRequestCallsNoSink) {
    CancelHandle cancel;
    cancel.cancel();
    auto outcome = ask(testing::cli_provider("gemini"), {testing::user("q")}, cancel);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is_cancelled());
    EXPECT_TRUE(sink_.deltas.empty());
    EXPECT_EQ(sink_.meta_calls, 0);
}

TEST_F(OneShot, AConversationTooLongForTheCommandLine) {
    // The user's text alone fills the limit, and the system instructions push the prompt past it.
    std::string long_text(runtime::kMaxArgStrlen, 'w');
    auto codex = ask(testing::cli_provider("codex"), {testing::user(long_text)});
    ASSERT_TRUE(codex.ok()) << codex.error().display();
    auto run = fakes_.log("codex").back();
    // A lone "-" tells codex to read its prompt from standard input, where the whole text must
    // then appear.
    EXPECT_EQ(run["argv"].back(), "-");
    EXPECT_THAT(run["stdin"].get<std::string>(), HasSubstr(long_text));

    auto gemini = ask(testing::cli_provider("gemini"), {testing::user(long_text)});
    ASSERT_FALSE(gemini.ok());
    EXPECT_THAT(gemini.error().text(), HasSubstr("too long for Gemini CLI"));
}

}  // namespace
}  // namespace tolvarin::llm::cli
