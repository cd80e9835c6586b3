// The meeting's Markdown document, byte for byte, in a fixed time zone (UTC+3).

#include "meeting/markdown.hpp"
#include "tests/meeting/fixture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>


namespace tolvarin::meeting::testing {
namespace {

// Renders seeded conversations to Markdown and compares the whole document, or feeds it to the
// cmark-gfm program and compares the words a reader would see. The start time and the time zone
// are fixed so that the date line is the same on any machine. The helpers between the tests undo
// what HTML output adds, entities and tags, so that rendered text can be held against the spoken
// text. The program has to be on the path for the rendering test to pass.
class Markdown : public MeetingTest {
protected:
    // A conversation started 2025-03-05 14:03 local time.
    std::string meeting(const std::string& title = "Weekly sync") {
        std::string id = listen({}, title);
        // The value is in milliseconds and stands for 11:03 UTC, which the zone three hours to the
        // east turns into 14:03. It is written straight to the table because listen has no
        // parameter for a start time.
        exec("UPDATE conversations SET created_at = 1741172580000 WHERE id = '" + id + "'");
        return id;
    }
    std::string render(const std::string& id, bool title, bool transcript) {
        auto rendered = render_markdown(*db_, id, title, transcript);
        EXPECT_TRUE(rendered.ok()) << rendered.error().display();
        if (!rendered.ok()) return {};
        // The title is returned as stored, also when the document leaves it out or has to escape
        // it.
        EXPECT_EQ(rendered->title, must(db_->get_conversation(id)).title);
        return rendered->document;
    }
    test_support::EnvGuard zone_{"TZ", "UTC-3"};  // POSIX form: three hours east of UTC
};

TEST_F(Markdown, TitleAndDateOnlyWithoutLinesOrPage) {
    std::string id = meeting();
    // With no line to take a length from, the duration is 00:00.
    EXPECT_EQ(render(id, true, true), "# Weekly sync\n\n_2025-03-05 14:03 \u00b7 00:00_\n\n");
}

TEST_F(Markdown, NotesTrimmedThenTheTranscriptWithCleanedTextWhereThereIsSome) {
    std::string id = meeting();
    add_line(id, "hi there", 2000, "mic");
    // 3,909,000 ms are 3909 seconds, or 65 minutes and 9 seconds. Minutes run on past 59 instead
    // of turning into hours, and the last line's offset also gives the duration in the date line.
    std::string second = add_line(id, "so um yes", 3'909'000);
    exec("UPDATE transcript_lines SET clean_text = 'Yes.' WHERE id = '" + second + "'");
    // Blanks around the notes are dropped and the line break inside them stays.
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
    // Nothing but whitespace counts as no notes, so no extra blank lines appear between the date
    // line and the transcript.
    must(db_->save_page_content(id, " \n\t ", false));
    EXPECT_EQ(render(id, false, true), "_2025-03-05 14:03 \u00b7 00:01_\n\n## Transcript\n\n**Them** 00:01: x  \n");
}

// The text a CommonMark renderer (GitHub's cmark, plain and with its extensions) shows for an
// HTML fragment: entities decoded. `allowed_tags` are removed; any other tag is reported.
struct Rendered {
    std::string text;
    std::vector<std::string> foreign_tags;
};
Rendered rendered_text(std::string_view html, const std::vector<std::string>& allowed_tags) {
    Rendered out;
    for (std::size_t i = 0; i < html.size();) {
        // A tag adds no text. It is matched against the allowed ones by how it starts, so an empty
        // list reports every tag.
        if (html[i] == '<') {
            auto end = html.find('>', i);
            std::string tag(html.substr(i, end - i + 1));
            bool allowed = std::any_of(allowed_tags.begin(), allowed_tags.end(),
                                       [&](const std::string& a) { return tag.starts_with(a); });
            if (!allowed) out.foreign_tags.push_back(tag);
            i = end + 1;
            continue;
        }
        bool decoded = false;
        // Each entity is decoded once and the scan goes on behind it, so "&amp;lt;" gives "&lt;"
        // and not "<". Decoding twice would hide text that was escaped wrongly.
        for (auto [entity, ch] : {std::pair{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&#39;", '\''}}) {
            if (html.substr(i).starts_with(entity)) {
                out.text += ch;
                i += std::string_view(entity).size();
                decoded = true;
                break;
            }
        }
        if (!decoded) out.text += html[i++];
    }
    return out;
}

// The invisible word joiners the export puts before an address's "@" so that it stays plain text.
std::string without_word_joiners(std::string text) {
    // The joiner takes three bytes in UTF-8. The search resumes at the same position, so joiners
    // in a row are all removed.
    for (auto pos = text.find("\u2060"); pos != std::string::npos; pos = text.find("\u2060", pos)) text.erase(pos, 3);
    return text;
}

std::string run_cmark(const std::string& options, const std::filesystem::path& file) {
    std::string command = "cmark-gfm " + options + " " + file.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string html;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) html.append(buffer, n);
    // A non-zero status also covers a shell that could not find the program, which would otherwise
    // show up only as empty output.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return html;
}

// What people said, and the meeting's title, render as exactly those words: nothing becomes
// emphasis, code, a link, an image, an entity, raw HTML, a heading, a list or a table.
TEST_F(Markdown, HostileTextRendersAsTheWordsSpoken) {
    const std::string title = "Q3 *plan* <b>draft</b> [x](y) ~~old~~ # ann@example.com";
    // Each entry aims at some piece of Markdown, HTML or automatic linking. Entries with line
    // breaks try to start a new block in the middle of a spoken line, and the one with leading
    // blanks must keep them.
    const std::vector<std::string> lines = {
        "*star*", "_under_", "2*3*4", "__dunder__", "**bold**", "snake_case_name",
        "[link](https://example.com)", "![image](x.png)", "[ref][1] and [1]: https://example.com",
        "`code` and ``double``", "<script>alert(1)</script>", "<b>bold</b> <!-- comment -->",
        "<https://example.com> and <mail@example.com>", "&amp; &copy; &#169; &#x41;", "a\\b \\* ends with\\",
        "# not a heading", "~~struck~~ and ~one~", "| a | b |", "1. not a list", "- not a list", "> not a quote",
        "first line\nsecond line", "---\n===", "a\r\n# b", "    indented", "Привет, *мир* и _¿qué tal?_",
        "https://example.com/a_b_c and www.example.com/*x*", "WWW.EXAMPLE.COM/_y_ and ftp://x.org/~a~",
        "Q3 plan: draft/2.", "mail@example.com", "write to first.last+tag@mail.example.co.uk or a_b-c@x.org",
        "mailto:mail@example.com and MAILTO:Mail@Example.com", "xmpp:user@example.com/home and xmpp:a@b.cd",
        "@handle and a @ b and x@y", "mailto:@host.com and xmpp:@host.org and MAILTO:@Host.io",
    };
    std::string id = meeting(title);
    std::int64_t offset = 0;
    for (const auto& line : lines) add_line(id, line, offset += 1000);
    auto document = render(id, true, true);
    auto file = std::filesystem::path(::testing::TempDir()) / "hostile-meeting.md";
    // The temporary stream is closed at the end of this statement, so the whole document is on
    // disk before cmark-gfm opens it. Binary mode keeps the bytes as rendered.
    std::ofstream(file, std::ios::binary) << document;

    // The stored text with its line breaks as the single spaces they become.
    auto spoken = [](std::string text) {
        // Pairs go first, so that "\r\n" becomes one space and leaves no carriage return behind.
        for (auto pos = text.find("\r\n"); pos != std::string::npos; pos = text.find("\r\n")) text.replace(pos, 2, " ");
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    };
    struct Parser {
        const char* label;
        std::string options;
    };
    // The extensions give meaning to pipes, tildes, bare addresses and mail addresses that plain
    // CommonMark shows as text, so the same document has to hold under both.
    const Parser parsers[] = {
        {"CommonMark", "--to html"},
        {"GitHub", "--to html -e table -e strikethrough -e autolink -e tagfilter"},
    };
    for (const auto& parser : parsers) {
        SCOPED_TRACE(parser.label);
        std::string html = run_cmark(parser.options, file);
        auto heading_start = html.find("<h1>") + 4;
        auto heading = rendered_text(html.substr(heading_start, html.find("</h1>") - heading_start), {});
        EXPECT_EQ(without_word_joiners(heading.text), title);
        EXPECT_TRUE(heading.foreign_tags.empty()) << heading.foreign_tags.front();

        auto transcript_start = html.find("<h2>Transcript</h2>\n<p>");
        ASSERT_NE(transcript_start, std::string::npos) << html;
        transcript_start += std::string_view("<h2>Transcript</h2>\n<p>").size();
        std::string transcript = html.substr(transcript_start, html.find("</p>", transcript_start) - transcript_start);
        // The transcript must be a single paragraph. Any tag after its end means that a spoken
        // line opened a list, a heading or another block.
        EXPECT_EQ(html.find("<", html.find("</p>", transcript_start) + 4), std::string::npos) << "blocks after the transcript";
        std::vector<std::string> rendered_lines;
        // Each spoken line ends in a hard break, shown as "<br />" and a newline, seven characters
        // in all. The last line has no break, and its missing match ends the loop.
        for (std::size_t start = 0;;) {
            auto end = transcript.find("<br />\n", start);
            rendered_lines.push_back(transcript.substr(start, end == std::string::npos ? end : end - start));
            if (end == std::string::npos) break;
            start = end + 7;
        }
        // Checked before the loop because the pieces are paired with the spoken lines by index.
        ASSERT_EQ(rendered_lines.size(), lines.size()) << transcript;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Lines are one second apart, so the first is at 00:01. The fixed "00" minutes hold
            // only while the table has fewer than 60 entries.
            auto prefix = fmt::format("<strong>Them</strong> 00:{:02}: ", i + 1);
            ASSERT_TRUE(rendered_lines[i].starts_with(prefix)) << rendered_lines[i];
            auto shown = rendered_text(rendered_lines[i].substr(prefix.size()), {});
            // Word joiners are removed before the comparison, because they are in the document but
            // were never spoken.
            EXPECT_EQ(without_word_joiners(shown.text), spoken(lines[i])) << lines[i];
            EXPECT_TRUE(shown.foreign_tags.empty()) << lines[i] << " rendered " << shown.foreign_tags.front();
        }
    }
    // The notes are Markdown by design and stay so.
    must(db_->save_page_content(id, "## Summary\n*Done.*", false));
    // The asterisks come through unescaped, unlike those in the title and the transcript.
    EXPECT_NE(render(id, false, false).find("## Summary\n*Done.*\n\n"), std::string::npos);
}

TEST_F(Markdown, AnUnknownConversationIsNotFound) {
    // An unknown id gives an error rather than an empty document, so callers can tell it from a
    // meeting without content.
    auto rendered = render_markdown(*db_, "nope", true, true);
    ASSERT_FALSE(rendered.ok());
    EXPECT_EQ(rendered.error().kind(), AppError::Kind::NotFound);
}

}  // namespace
}  // namespace tolvarin::meeting::testing
