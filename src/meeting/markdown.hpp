#pragma once
// A meeting as one Markdown document: title, date and length, notes, transcript. The form in
// which a meeting leaves the program as text (export, clipboard, published page).

#include "core/error.hpp"
#include "db/db.hpp"

#include <string>
#include <string_view>

namespace tolvarin::meeting {

struct MarkdownDocument {
    std::string title;     // the conversation's title, whether or not the document shows it
    std::string document;
};

// User-given text (a title, a speaker, a transcript line) as Markdown that renders as exactly
// that text: CommonMark's and GitHub's special characters are backslash-escaped, so no emphasis,
// code, link, entity, raw HTML or bare-address link can start in it, and line breaks become
// spaces, so it cannot open a block of its own. The notes, which are Markdown by design, are not passed through it.
std::string escape_markdown_text(std::string_view text);

// Reads the conversation, its lines and its page; writes nothing. The first failed read is
// the answer (an unknown conversation is not found).
Result<MarkdownDocument> render_markdown(db::Db& db, std::string_view conversation_id, bool with_title,
                                         bool with_transcript);

}  // namespace tolvarin::meeting
