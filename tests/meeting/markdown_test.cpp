// The meeting's Markdown document, byte for byte, in a fixed time zone (UTC+3).

#include "meeting/markdown.hpp"
#include "tests/meeting/fixture.hpp"


namespace tolvarin::meeting::testing {
namespace {

class Markdown : public MeetingTest {
protected:
    // A conversation started 2025-03-05 14:03 local time.
    std::string meeting(const std::string& title = "Weekly sync") {
        std::string id = listen({}, title);
        exec("UPDATE conversations SET created_at = 1741172580000 WHERE id = '" + id + "'");
        return id;
    }
    std::string render(const std::string& id, bool title, bool transcript) {
        auto rendered = render_markdown(*db_, id, title, transcript);
        EXPECT_TRUE(rendered.ok()) << rendered.error().display();
        if (!rendered.ok()) return {};
        EXPECT_EQ(rendered->title, must(db_->get_conversation(id)).title);
        return rendered->document;
    }
    test_support::EnvGuard zone_{"TZ", "UTC-3"};  // POSIX form: three hours east of UTC
};

TEST_F(Markdown, TitleAndDateOnlyWithoutLinesOrPage) {
    std::string id = meeting();
    EXPECT_EQ(render(id, true, true), "# Weekly sync\n\n_2025-03-05 14:03 \u00b7 00:00_\n\n");
}

TEST_F(Markdown, NotesTrimmedThenTheTranscriptWithCleanedTextWhereThereIsSome) {
    std::string id = meeting();
    add_line(id, "hi there", 2000, "mic");
    std::string second = add_line(id, "so um yes", 3'909'000);
    exec("UPDATE transcript_lines SET clean_text = 'Yes.' WHERE id = '" + second + "'");
    must(db_->save_page_content(id, "\n\n  ## Summary\nDone.   \n", false));

    EXPECT_EQ(render(id, true, true),
              "# Weekly sync\n\n"
              "_2025-03-05 14:03 \u00b7 65:09_\n\n"
              "## Summary\nDone.\n\n"
              "## Transcript\n\n"
              "**You** 00:02: hi there  \n"
              "**Them** 65:09: Yes.  \n");
    // Publishing without the transcript: no title line, the date line and the notes.
    EXPECT_EQ(render(id, false, false), "_2025-03-05 14:03 \u00b7 65:09_\n\n## Summary\nDone.\n\n");
}

TEST_F(Markdown, ABlankPageAddsNothing) {
    std::string id = meeting("T");
    add_line(id, "x", 1000);
    must(db_->save_page_content(id, " \n\t ", false));
    EXPECT_EQ(render(id, false, true), "_2025-03-05 14:03 \u00b7 00:01_\n\n## Transcript\n\n**Them** 00:01: x  \n");
}

TEST_F(Markdown, AnUnknownConversationIsNotFound) {
    auto rendered = render_markdown(*db_, "nope", true, true);
    ASSERT_FALSE(rendered.ok());
    EXPECT_EQ(rendered.error().kind(), AppError::Kind::NotFound);
}

}  // namespace
}  // namespace tolvarin::meeting::testing
