// Finding the tools, flattening a conversation, image files and the Codex model entries.

#include "fakes.hpp"
#include "llm/cli/codex_server.hpp"
#include "runtime/cancel.hpp"
#include "tests/support/basics.hpp"
#include "tests/support/test_timers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace tolvarin::llm::cli {
namespace {

using testing::FakeTools;

// Each call makes a new folder, and the caller has to remove it.
std::filesystem::path temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvarin-cli-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// Sets the permissions outright, 0700 or 0600, so the umask of the test run has no say in whether
// the file can be executed.
void make_file(const std::filesystem::path& path, bool executable) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, executable ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_read |
                                                                                            std::filesystem::perms::owner_write);
}

using test_support::EnvGuard;

TEST(FindInPath, SkipsWhatCannotRunAndKeepsOrder) {
    auto dir = temp_dir();
    make_file(dir / "a/codex", false);              // not executable
    std::filesystem::create_directories(dir / "b/codex");  // a directory
    make_file(dir / "c/codex", true);
    make_file(dir / "d/codex", true);
    // The double colon puts an empty component between a and b, which the search must pass over
    // without stopping.
    std::string path = (dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string() + ":" +
                       (dir / "d").string();
    // a/codex lacks the execute bit and b/codex is a folder, so c is the first usable match, ahead
    // of the equally good d.
    EXPECT_EQ(find_in_path("codex", path), (dir / "c/codex").string());
    EXPECT_EQ(find_in_path("gemini", path), std::nullopt);
    std::filesystem::remove_all(dir);
}

TEST(FindInPath, TildeIsTheHomeFolderOnlyAsAWholeComponent) {
    auto home = temp_dir();
    make_file(home / "bin/claude", true);
    EnvGuard guard("HOME", home.c_str());
    EXPECT_EQ(find_in_path("claude", "~/bin"), (home / "bin/claude").string());
    // "~alice/bin" is a relative folder under the working directory.
    auto cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back before the folder is
    // deleted.
    std::filesystem::current_path(home);
    make_file(home / "~alice/bin/claude", true);
    // The component is relative, yet the result is a full path, so it stays valid if the working
    // directory changes later.
    EXPECT_EQ(find_in_path("claude", "~alice/bin"), (home / "~alice/bin/claude").string());
    std::filesystem::current_path(cwd);
    std::filesystem::remove_all(home);
}

TEST(ToolPath, LoginShellFirstThenHomeFoldersSystemAndOwnPath) {
    FakeTools fakes;
    if (!fakes.available) GTEST_SKIP() << "python3 is needed for the fake tools";
    // Fixed values for HOME and PATH make the expected text the same on each machine. The folders
    // under /home/u are listed whether they exist or not.
    EnvGuard home("HOME", "/home/u");
    EnvGuard path("PATH", "/own/bin:/usr/bin");
    // A shell that does not exist comes first, to show that the search moves on to the next one.
    // The time limit is generous because the fake shell is a real process.
    configure_tool_path(ToolPathOptions{{"/nonexistent/zsh", (fakes.dir / "shell").string()}, std::chrono::seconds(30)});
    // The shell's answer leads, so the user's own choice of tool wins. The process's own PATH
    // comes last, and /usr/bin stays in twice because duplicates are kept.
    std::string expected = (fakes.dir / "bin").string() +
                           ":/home/u/.local/bin:/home/u/.claude/local:/home/u/.bun/bin:/home/u/.npm-global/bin"
                           ":/home/u/.volta/bin:/home/u/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"
                           ":/own/bin:/usr/bin";
    EXPECT_EQ(tool_path(test_support::test_timers()), expected);
    // The second call must give the same text without running the shell again, which the count
    // below confirms.
    EXPECT_EQ(tool_path(test_support::test_timers()), expected);
    // Asked once, with the login and interactive flags.
    std::ifstream calls(fakes.dir / "log/shell.txt");
    std::string line, all;
    int count = 0;
    while (std::getline(calls, line)) ++count, all += line;
    EXPECT_EQ(count, 1);
    // The fake shell joins its arguments with spaces: the flags -ilc, then the command as one
    // argument. $PATH is still unexpanded here, since expanding it is the shell's job.
    EXPECT_EQ(all, "-ilc printf %s \"$PATH\"");
}

TEST(ToolPath, WithoutHomeOrShellTheFixedFoldersRemain) {
    EnvGuard home("HOME", nullptr);
    EnvGuard path("PATH", nullptr);
    // Calls the computation directly with its own options, so a path remembered by tool_path plays
    // no part.
    std::string computed = compute_tool_path(ToolPathOptions{{}, std::chrono::seconds(1)}, test_support::test_timers());
    // A missing HOME counts as empty, which puts the home folders directly under the root, and a
    // missing PATH adds no trailing colon.
    EXPECT_EQ(computed, "/.local/bin:/.claude/local:/.bun/bin:/.npm-global/bin:/.volta/bin:/.cargo/bin"
                        ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
}

TEST(ToolPath, AShellThatNeverAnswersIsGivenUpAtItsTimeOut) {
    auto dir = temp_dir();
    // exec replaces the shell with sleep, so there is a single process to end and no child is left
    // behind.
    std::ofstream(dir / "stuck") << "#!/bin/sh\nexec sleep 3600\n";
    std::ofstream(dir / "good") << "#!/bin/sh\nprintf %s /from/bash\n";
    std::filesystem::permissions(dir / "stuck", std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir / "good", std::filesystem::perms::owner_all);
    // Time moves only when the test says so, so the limit of four seconds passes without a real
    // wait.
    FakeClock clock;
    runtime::TimerService timers(clock);
    ToolPathOptions options{{(dir / "stuck").string(), (dir / "good").string()}, std::chrono::seconds(4), &timers};
    std::string computed;
    // The computation blocks while the shell is silent, so it runs on its own thread and leaves
    // this one free to move the clock.
    std::thread worker([&] { computed = compute_tool_path(options, timers); });
    // Move time only once the shell's wait is armed.
    for (int i = 0; i < 3000 && timers.pending() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Five seconds is past the limit of four. The clock stands still afterwards, so the second
    // shell cannot run out of time however slow the machine is.
    clock.advance(std::chrono::seconds(5));
    timers.clock_changed();
    // The worker writes computed through a reference, so it must have finished before the text is
    // read.
    worker.join();
    // The stuck shell costs only its own turn: the next in the list is asked, and its answer leads
    // the path.
    EXPECT_TRUE(computed.starts_with("/from/bash:")) << computed;
    std::filesystem::remove_all(dir);
}

TEST(FlattenPrompt, ContextHistoryAndLatestMessage) {
    ModelRequest request;
    request.context = "  notes from the file \n";
    request.messages = {testing::user("first question"), testing::assistant("first answer"), testing::user("second  ")};
    // The context is trimmed before it is wrapped, but the latest message keeps its trailing
    // spaces. The heading for that message appears because there is history before it.
    EXPECT_EQ(flatten_prompt(request, true),
              "<context>\nnotes from the file\n</context>\n\n"
              "Conversation so far (oldest first):\nUser: first question\nAssistant: first answer\n"
              "\nAnswer the latest user message:\nsecond  ");
    // Without history the earlier messages and both headings go, while the context stays.
    EXPECT_EQ(flatten_prompt(request, false), "<context>\nnotes from the file\n</context>\n\nsecond  ");

    ModelRequest single;
    // A context of white space alone must not leave an empty context block.
    single.context = " \n\t ";
    // Text parts are joined with a line break, and the image between them leaves no trace. A
    // single message gets no heading, whatever its role.
    single.messages = {ModelMessage{"system", {ContentPart::text_part("a"), ContentPart::image_part("image/png", "AAAA"),
                                              ContentPart::text_part("b")}}};
    EXPECT_EQ(flatten_prompt(single, true), "a\nb");

    ModelRequest roles;
    // The role is compared exactly, so "Assistant" with a capital is labelled as the user.
    roles.messages = {ModelMessage{"Assistant", {ContentPart::text_part("x")}}, testing::user("y")};
    EXPECT_EQ(flatten_prompt(roles, true),
              "Conversation so far (oldest first):\nUser: x\n\nAnswer the latest user message:\ny");
}

TEST(OneShotPrompt, SystemInstructionsAndAttachedImages) {
    ModelRequest request;
    request.system_text = "Be brief.";
    request.messages = {testing::user("hi")};
    // The images are listed after the prompt, one path on each line behind "- ". The fake tools
    // look for that same form to find the files.
    EXPECT_EQ(one_shot_prompt(request, {"/r/a.png", "/r/b.jpg"}),
              "System instructions:\nBe brief.\n\nhi\n\nAttached images:\n- /r/a.png\n- /r/b.jpg\n");
    // System text made of white space is treated as absent, heading included.
    request.system_text = " \n ";
    EXPECT_EQ(one_shot_prompt(request, {}), "hi");
}

TEST(DecodeBase64, StrictStandardAlphabet) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // "aB==" fails on its spare bits. The letter a stands for 011010 and B for 000001; one byte
    // needs the first six bits and two more, 01101000, which is "h", and the remaining 0001 is not
    // zero. "aA==" leaves 0000 and passes. "+/8=" uses both special characters of the standard
    // alphabet and gives the bytes fb ff.
    const Case cases[] = {
        {"", ""},
        {"aGk=", "hi"},
        {"aGkh", "hi!"},
        {"aA==", "h"},
        {"+/8=", "\xfb\xff"},
        {"aGk", std::nullopt},     // padding missing
        {"aGk=\n", std::nullopt},  // white space
        {"a Gk=", std::nullopt},
        {"aG=k", std::nullopt},
        {"-_8=", std::nullopt},  // URL alphabet
        {"aB==", std::nullopt},  // stray bits
    };
    for (const auto& c : cases) {
        auto decoded = decode_base64(c.in);
        if (c.out) {
            // Stops here on a failure, because the next line reads a value that would not exist.
            ASSERT_TRUE(decoded.ok()) << c.in << ": " << decoded.error().display();
            EXPECT_EQ(decoded.value(), *c.out) << c.in;
        } else {
            EXPECT_FALSE(decoded.ok()) << c.in;
        }
    }
}

// Gives each test its own runtime folder, so permissions and leftovers can be checked without
// touching the user's files.
class Attachments : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = temp_dir();
        ::chmod(runtime_.c_str(), 0700);
        // The guard sits in an optional because the folder's name is not known until SetUp;
        // TearDown drops it before deleting the folder the variable points to.
        guard_.emplace("XDG_RUNTIME_DIR", runtime_.c_str());
    }
    void TearDown() override {
        guard_.reset();
        std::filesystem::remove_all(runtime_);
    }
    // The fixture only names this folder; creating it is up to the code under test.
    std::filesystem::path folder() const { return runtime_ / "tolvarin-attachments"; }
    std::size_t files() const {
        if (!std::filesystem::exists(folder())) return 0;
        return std::distance(std::filesystem::directory_iterator(folder()), std::filesystem::directory_iterator());
    }
    std::filesystem::path runtime_;
    std::optional<EnvGuard> guard_;
};

TEST_F(Attachments, PrivateFilesNamedByPositionAndType) {
    std::vector<ModelMessage> messages = {
        ModelMessage{"user", {ContentPart::image_part("image/png", "aW1n")}},  // not the last message
        ModelMessage{"user",
                     {ContentPart::text_part("look"), ContentPart::image_part("image/png", "aGk="),
                      ContentPart::image_part("image/webp", "aGk="), ContentPart::image_part("IMAGE/PNG", "aGk="),
                      ContentPart::image_part("image/heic", "aGk=")}}};
    auto written = write_attachments(messages);
    ASSERT_TRUE(written.ok()) << written.error().display();
    // The second message has four images and the first has one, which must not be written, because
    // only the last message's pictures go to the tool.
    ASSERT_EQ(written.value().size(), 4u);
    // Numbers count images and not parts: the text "look" comes first, yet the first picture gets
    // 1. "IMAGE/PNG" in capitals is not recognised and falls back to jpg, as the unlisted heic
    // type does.
    const char* endings[] = {"-1.png", "-2.webp", "-3.jpg", "-4.jpg"};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string& path = written.value()[i];
        EXPECT_TRUE(path.ends_with(endings[i])) << path;
        EXPECT_EQ(std::filesystem::path(path).parent_path(), folder());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Only the owner may read the pictures; the folder, checked below, is closed to others as
        // well.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi");
    }
    struct stat dir {};
    ASSERT_EQ(::stat(folder().c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    remove_attachments(written.value());
    EXPECT_EQ(files(), 0u);
}

TEST_F(Attachments, BadImageDataLeavesNoFileBehind) {
    // The first image is valid and the second lacks its padding, so the call fails with one good
    // picture already in hand.
    std::vector<ModelMessage> messages = {ModelMessage{
        "user", {ContentPart::image_part("image/png", "aGk="), ContentPart::image_part("image/png", "aGk")}}};
    auto written = write_attachments(messages);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind(), AppError::Kind::Invalid);
    EXPECT_THAT(written.error().text(), ::testing::StartsWith("bad image data: "));
    // After a failure the caller has no paths to clean up with, so the writer must leave nothing
    // itself.
    EXPECT_EQ(files(), 0u);
}

TEST_F(Attachments, NoImagesNoFolder) {
    auto written = write_attachments({testing::user("only text")});
    ASSERT_TRUE(written.ok());
    EXPECT_TRUE(written.value().empty());
    // An empty conversation has no last message to look at; that counts as no images and not as an
    // error.
    EXPECT_TRUE(write_attachments({}).value().empty());
}

TEST(OneShotCommand, ArgumentsByTool) {
    std::vector<std::string> env;
    using V = std::vector<std::string>;
    EXPECT_EQ(one_shot_command(kGemini, "gemini-2.5-pro", "P", env).value().args, (V{"-p", "P", "-m", "gemini-2.5-pro"}));
    // An empty model drops -m together with its value, so the tool falls back on its own default.
    EXPECT_EQ(one_shot_command(kQwen, "", "P", env).value().args, (V{"-p", "P"}));
    EXPECT_EQ(one_shot_command(kCodex, "gpt-5", "P", env).value().args,
              (V{"exec", "--skip-git-repo-check", "--sandbox", "read-only", "-m", "gpt-5", "P"}));
    EXPECT_EQ(one_shot_command(kOllama, "llama3", "P", env).value().args, (V{"run", "llama3", "P"}));
    // ollama takes the model as a required argument of run, so an empty one has to be refused
    // before a process is started.
    auto no_model = one_shot_command(kOllama, "", "P", env);
    ASSERT_FALSE(no_model.ok());
    EXPECT_EQ(no_model.error().text(), "pick an Ollama model first");
}

TEST(OneShotCommand, APromptTooLongForOneArgumentGoesToStandardInputOrIsRefused) {
    // Linux limits the length of a single argument as well as the total, so a prompt of this size
    // cannot be passed on the command line.
    std::string huge(runtime::kMaxArgStrlen + 10, 'x');
    auto codex = one_shot_command(kCodex, "", huge, {});
    ASSERT_TRUE(codex.ok());
    // codex needs the "-" in place of the prompt, while ollama further down simply gets no prompt
    // argument.
    EXPECT_EQ(codex.value().args.back(), "-");
    EXPECT_EQ(codex.value().stdin_text, huge);
    auto ollama = one_shot_command(kOllama, "llama3", huge, {});
    ASSERT_TRUE(ollama.ok());
    EXPECT_EQ(ollama.value().args, (std::vector<std::string>{"run", "llama3"}));
    auto gemini = one_shot_command(kGemini, "", huge, {});
    // Gemini is given no other way in, so the prompt is refused with an error the user can act on
    // and is not cut short.
    ASSERT_FALSE(gemini.ok());
    EXPECT_EQ(gemini.error().kind(), AppError::Kind::Invalid);
    EXPECT_THAT(gemini.error().text(), ::testing::HasSubstr("too long for Gemini CLI"));
}

TEST(ReadModel, EntriesOfTheModelList) {
    auto read = [](const char* text) { return codex_server::read_model(json::Value::parse(text)); };
    // An effort may be an object with reasoningEffort, an object with effort, or a plain string.
    // The object with another key and the number are passed over without spoiling the entry.
    auto full = read(R"({"id":"gpt-5","displayName":"GPT-5","isDefault":true,
        "supportedReasoningEfforts":[{"reasoningEffort":"low"},{"effort":"medium"},"high",{"x":1},3]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(json::compact(full->to_json()),
              R"({"id":"gpt-5","label":"GPT-5","isDefault":true,"efforts":["low","medium","high"]})");
    // Fields of the wrong type fall back to defaults: the numeric displayName gives way to the id,
    // and "yes" is not the boolean true.
    auto bare = read(R"({"id":"o4-mini","isDefault":"yes","displayName":5})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(json::compact(bare->to_json()), R"({"id":"o4-mini","label":"o4-mini","isDefault":false,"efforts":[]})");
    EXPECT_FALSE(read(R"({"id":"x","hidden":true})"));
    // Only the boolean true hides a model; the string "true" leaves it visible.
    EXPECT_TRUE(read(R"({"id":"x","hidden":"true"})"));
    // Without an id in text form there is nothing to select the model by, so the entry is dropped,
    // as is one that is not an object.
    EXPECT_FALSE(read(R"({"id":7})"));
    EXPECT_FALSE(read(R"("gpt-5")"));
}

TEST(ToolIndex, ExactNamesOnly) {
    EXPECT_EQ(tool_index("claude"), kClaude);
    EXPECT_EQ(tool_index("ollama"), kOllama);
    // Case matters here, which is why a provider set to "Gemini" is reported as having no tool.
    EXPECT_EQ(tool_index("Claude"), std::nullopt);
    EXPECT_EQ(tool_index(""), std::nullopt);
}

}  // namespace
}  // namespace tolvarin::llm::cli
