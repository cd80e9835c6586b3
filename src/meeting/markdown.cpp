#include "meeting/markdown.hpp"

#include "core/time_format.hpp"
#include "core/unicode.hpp"

#include <fmt/format.h>

#include <iterator>

namespace tolvarin::meeting {
namespace {

// Minutes are not folded into hours: 1 h 5 min 9 s is 65:09.
std::string clock_text(std::int64_t offset_ms) {
    return fmt::format("{:02}:{:02}", offset_ms / 60'000, offset_ms / 1'000 % 60);
}

}  // namespace

Result<MarkdownDocument> render_markdown(db::Db& db, std::string_view conversation_id, bool with_title,
                                         bool with_transcript) {
    auto conversation = TRY(db.get_conversation(conversation_id));
    auto lines = TRY(db.transcript_lines(conversation_id));
    auto page = TRY(db.get_meeting_page(conversation_id));

    std::string date = format_local_time(conversation.created_at, "%Y-%m-%d %H:%M");
    std::string length = clock_text(lines.empty() ? 0 : lines.back().offset_ms);

    std::string out;
    auto add = std::back_inserter(out);
    if (with_title) fmt::format_to(add, "# {}\n\n", conversation.title);
    fmt::format_to(add, "_{} \u00b7 {}_\n\n", date, length);
    if (page) {
        std::string notes = unicode::trim(page->content_md);
        if (!notes.empty()) fmt::format_to(add, "{}\n\n", notes);
    }
    if (with_transcript && !lines.empty()) {
        out += "## Transcript\n\n";
        for (const auto& line : lines) {
            const std::string& text = line.clean_text ? *line.clean_text : line.text;
            fmt::format_to(add, "**{}** {}: {}  \n", line.speaker, clock_text(line.offset_ms), text);
        }
    }
    return MarkdownDocument{std::move(conversation.title), std::move(out)};
}

}  // namespace tolvarin::meeting
