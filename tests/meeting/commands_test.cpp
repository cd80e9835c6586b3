// The meeting commands through the dispatcher: versions, notes and clean-up on request, the
// Markdown answer and the export into the Downloads folder.

#include "commands/meeting_commands.hpp"
#include "tests/meeting/fixture.hpp"

#include <fstream>
#include <sys/stat.h>

namespace tolvarin::meeting::testing {
namespace {

namespace fs = std::filesystem;

using test_support::EnvGuard;
using test_support::read_file;

// Seeds a conversation with listen, runs commands by name and checks the answer together with what
// it left behind: files and their mode on disk, stored page versions, recorded events. Exports
// land in a Downloads folder that SetUp makes under a home inside the test's folder, because the
// export does not create a missing one. export_meeting hands back the raw answer so that refusals
// can be read by their code, while exported expects a path. Files stay in that folder during a
// test, so the order of exports decides the counters in their names.
class MeetingCommands : public MeetingTest {
protected:
    void SetUp() override {
        MeetingTest::SetUp();
        home_ = dir_ / "home";
        fs::create_directories(home_ / "Downloads");
    }
    json::Value id_arg(const std::string& id) { return {{"conversationId", id}}; }
    // meeting_export with HOME in the test's folder and no desktop configuration.
    json::Value export_meeting(const std::string& id) {
        EnvGuard home("HOME", home_.c_str());
        EnvGuard config("XDG_CONFIG_HOME", nullptr);
        return call("meeting_export", id_arg(id)).value;
    }
    std::string exported(const std::string& id) {
        json::Value path = export_meeting(id);
        // A refusal arrives as an object with a code, so the type is checked before the value is
        // read as a path. The empty string lets the caller go on to its own checks after the
        // failure is recorded.
        if (!path.is_string()) {
            ADD_FAILURE() << "meeting_export answered " << path.dump();
            return {};
        }
        return path.get<std::string>();
    }
    fs::path home_;
};

TEST(ExportFileName, Rule) {
    struct Case {
        std::string title, name;
    };
    // Characters outside the allowed set turn into one dash each, so the two-byte no-break space
    // gives a single dash. Outer blanks go first and outer dots second, with no further trim: " .
    // x . " becomes ". x ." and then " x ". A name with nothing left falls back to "Meeting", and
    // the title part is cut at 80 characters.
    const Case cases[] = {
        {"???", "---.md"},
        {"...", "Meeting.md"},
        {"   ", "Meeting.md"},
        {"", "Meeting.md"},
        {".hidden.", "hidden.md"},
        {"a\tb", "a-b.md"},
        {"Q3 plan: draft/2", "Q3 plan- draft-2.md"},
        {"Встреча с командой", "Встреча с командой.md"},
        {"Café, déjà_vu 2", "Café, déjà_vu 2.md"},
        {" . x . ", " x .md"},
        {"a\u00a0b\nc", "a-b-c.md"},
        {std::string(100, 'a'), std::string(80, 'a') + ".md"},
    };
    for (const auto& c : cases) EXPECT_EQ(commands::export_file_name(c.title), c.name) << "'" << c.title << "'";
}

TEST_F(MeetingCommands, ExportWritesNewFilesUnderFreeNames) {
    std::string id = listen({"hello"}, "T");
    std::string markdown = ok("meeting_markdown", id_arg(id)).get<std::string>();
    // Only the start is compared, since the date line that opens with the underscore depends on
    // when the test runs.
    EXPECT_TRUE(markdown.starts_with("# T\n\n_")) << markdown;

    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        fs::path path = exported(id);
        names.push_back(path.filename().string());
        EXPECT_EQ(path.parent_path().string(), (home_ / "Downloads").string());
        EXPECT_EQ(read_file(path), markdown);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits, leaving read and write for the owner and nothing for
        // anyone else.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The first export takes the plain name, and the counter starts at 2.
    EXPECT_EQ(names, (std::vector<std::string>{"T.md", "T -2-.md", "T -3-.md"}));
}

TEST_F(MeetingCommands, ALongTitleKeepsItsCounterWhole) {
    std::string id = listen({"hello"}, std::string(100, 'L'));
    // The title is cut from 100 to 80 characters before the counter is added, so the counter is
    // never cut off and the names stay distinct. With 76 characters, " -2-" brings the name to
    // exactly 80.
    std::string name(80, 'L');
    EXPECT_EQ(fs::path(exported(id)).filename().string(), name + ".md");
    EXPECT_EQ(fs::path(exported(id)).filename().string(), name + " -2-.md");
    EXPECT_EQ(fs::path(exported(id)).filename().string(), name + " -3-.md");
    // A title just under the limit keeps the rule's own name while the counter fits.
    std::string near = listen({"hello"}, std::string(76, 'N'));
    EXPECT_EQ(fs::path(exported(near)).filename().string(), std::string(76, 'N') + ".md");
    EXPECT_EQ(fs::path(exported(near)).filename().string(), std::string(76, 'N') + " -2-.md");
}

TEST_F(MeetingCommands, ExportNeverFollowsALinkOrReplacesAFile) {
    std::string id = listen({"hello"}, "T");
    fs::path target = dir_ / "elsewhere.md";
    // An existence check that follows links would report this name as free, because the target is
    // missing. The export has to count the link itself as a taken name.
    fs::create_symlink(target, home_ / "Downloads" / "T.md");  // dangling
    {
        std::ofstream existing(home_ / "Downloads" / "T -2-.md");
        existing << "keep me";
    }
    EXPECT_EQ(fs::path(exported(id)).filename().string(), "T -3-.md");
    EXPECT_FALSE(fs::exists(target)) << "the link was followed";
    EXPECT_EQ(read_file(home_ / "Downloads" / "T -2-.md"), "keep me");
}

TEST_F(MeetingCommands, ExportFailures) {
    std::string id = listen({"hello"}, "T");
    fs::remove_all(home_ / "Downloads");
    json::Value missing = export_meeting(id);
    EXPECT_EQ(missing["code"], "io") << missing.dump();
    EXPECT_TRUE(fs::is_empty(home_)) << "nothing is created";

    // Downloads is still gone here, so the answer also shows that an unknown conversation is
    // reported ahead of the missing folder.
    json::Value unknown = export_meeting("nope");
    EXPECT_EQ(unknown["code"], "not_found") << unknown.dump();
}

TEST_F(MeetingCommands, ExportGoesToTheDesktopsDownloadFolder) {
    std::string id = listen({"hello"}, "T");
    fs::path config = dir_ / "config";
    fs::create_directories(config);
    fs::path elsewhere = dir_ / "Téléchargements";
    fs::create_directories(elsewhere);
    fs::create_directories(home_ / "Stuff");
    {
        std::ofstream dirs(config / "user-dirs.dirs");
        // The reader has to pass over the comment and the desktop entry, and to replace $HOME in
        // the download entry.
        dirs << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             << "XDG_DOWNLOAD_DIR=\"$HOME/Stuff\"\n";
    }
    {
        EnvGuard home("HOME", home_.c_str());
        EnvGuard xdg("XDG_CONFIG_HOME", config.c_str());
        EXPECT_EQ(ok("meeting_export", id_arg(id)).get<std::string>(), (home_ / "Stuff" / "T.md").string());
    }
    {
        // Opening the stream again empties the file, so this absolute path is now the only entry.
        // The block closes the stream before the command reads it.
        std::ofstream dirs(config / "user-dirs.dirs");
        dirs << "XDG_DOWNLOAD_DIR=\"" << elsewhere.string() << "\"\n";
    }
    // Without HOME the account's home folder is the home; the desktop's folder still wins.
    EnvGuard home("HOME", nullptr);
    EnvGuard xdg("XDG_CONFIG_HOME", config.c_str());
    EXPECT_EQ(ok("meeting_export", id_arg(id)).get<std::string>(), (elsewhere / "T.md").string());
}

TEST_F(MeetingCommands, GenerateAndCleanAnswerAtOnceAndReportByEvents) {
    // Two lines of 20 words reach the 40 that the clean-up needs.
    std::string id = listen({words(20), words(20)});
    EXPECT_EQ(ok("meeting_page_generate", id_arg(id)), nullptr);
    EXPECT_EQ(page_->wait_for(2), (std::vector<std::string>{page_event(id, "pending"), page_event(id, "ready")}));

    EXPECT_EQ(ok("meeting_transcript_clean", id_arg(id)), nullptr);
    EXPECT_EQ(page_->wait_for(3).back(), "meeting:transcript \"" + id + "\"");
    // Read only after the transcript event has arrived, since the command answers before the work
    // is done.
    EXPECT_EQ(must(db_->transcript_lines(id)).front().clean_text, words(20) + ".");

    // The first notes replace nothing, so there is no version yet. The edit below then turns the
    // generated text into the single version.
    EXPECT_EQ(ok("meeting_page_versions", id_arg(id)), json::Value::array());
    must(db_->save_page_content(id, "Edited", false));
    json::Value versions = ok("meeting_page_versions", id_arg(id));
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0]["contentMd"], "## Summary\nWe talked.");
    EXPECT_EQ(versions[0]["createdAt"], clock_.now_ms());

    EXPECT_EQ(refusal("meeting_page_generate", json::Value::object()),
              "invalid args `conversationId` for command `meeting_page_generate`: command meeting_page_generate "
              "missing required key conversationId");
}

}  // namespace
}  // namespace tolvarin::meeting::testing
