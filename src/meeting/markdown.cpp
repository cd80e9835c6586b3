// A meeting as one Markdown document: title, date and length, notes, transcript.

#include "meeting/markdown.hpp"

#include "core/time_format.hpp"
#include "core/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace tolvarin::meeting {
namespace {

// Minutes are not folded into hours: 1 h 5 min 9 s is 65:09.
std::string clock_text(std::int64_t offset_ms) {
    return fmt::format("{:02}:{:02}", offset_ms / 60'000, offset_ms / 1'000 % 60);
}

// A character GitHub takes as part of an e-mail address's local part.
bool is_address_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '.' || c == '+' ||
           c == '-' || c == '_';
}

}  // namespace

std::string escape_markdown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '\\': case '`': case '*': case '_': case '[': case ']': case '<': case '>':
            case '&': case '#': case '|': case '~':
                out += '\\';
                out += c;
                break;
            case ':':
            case '.': {
                // GitHub links bare addresses ("https://…", "www.…") by their raw characters, escapes
                // included; an escaped colon or dot there keeps them plain text.
                auto before = out.size() >= 3 ? std::string_view(out).substr(out.size() - 3) : std::string_view();
                bool www = before.size() == 3 && std::all_of(before.begin(), before.end(), [](char b) {
                    return b == 'w' || b == 'W';
                });
                if (c == ':' ? text.substr(i + 1).starts_with("//") : www) out += '\\';
                out += c;
                break;
            }
            case '@':
                // GitHub's e-mail autolinks ("a@b.c", "mailto:a@b.c", "xmpp:a@b.c") are found in the
                // rendered text, where escapes are already gone; only a character outside the address
                // keeps them plain. An invisible word joiner before the "@" is one. "mailto:@host" and
                // "xmpp:@host" are linked with no local part at all.
                if (i > 0 && (is_address_char(text[i - 1]) || text[i - 1] == ':')) out += "\u2060";
                out += c;
                break;
            case '\r':
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
                [[fallthrough]];
            case '\n':
                out += ' ';  // a break would end the line and let the next begin a block of its own
                break;
            default:
                out += c;
        }
    }
    return out;
}

Result<MarkdownDocument> render_markdown(db::Db& db, std::string_view conversation_id, bool with_title,
                                         bool with_transcript) {
    auto conversation = TRY(db.get_conversation(conversation_id));
    auto lines = TRY(db.transcript_lines(conversation_id));
    auto page = TRY(db.get_meeting_page(conversation_id));

    std::string date = format_local_time(conversation.created_at, "%Y-%m-%d %H:%M");
    std::string length = clock_text(lines.empty() ? 0 : lines.back().offset_ms);

    std::string out;
    auto add = std::back_inserter(out);
    if (with_title) fmt::format_to(add, "# {}\n\n", escape_markdown_text(conversation.title));
    fmt::format_to(add, "_{} \u00b7 {}_\n\n", date, length);
    if (page) {
        std::string notes = unicode::trim(page->content_md);
        if (!notes.empty()) fmt::format_to(add, "{}\n\n", notes);
    }
    if (with_transcript && !lines.empty()) {
        out += "## Transcript\n\n";
        for (const auto& line : lines) {
            const std::string& text = line.clean_text ? *line.clean_text : line.text;
            fmt::format_to(add, "**{}** {}: {}  \n", escape_markdown_text(line.speaker), clock_text(line.offset_ms),
                           escape_markdown_text(text));
        }
    }
    return MarkdownDocument{std::move(conversation.title), std::move(out)};
}

}  // namespace tolvarin::meeting
