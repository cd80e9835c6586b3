// Notes and transcripts as Notion blocks. Pure functions.

#include "integrations/blocks.hpp"

#include "core/unicode.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tolvarin::integrations {
namespace blocks {
namespace {

json::Value segment(std::string_view content, bool bold) {
    json::Value seg = {{"type", "text"}, {"text", {{"content", std::string(content)}}}};
    if (bold) seg["annotations"] = {{"bold", true}};
    return seg;
}

// Appends the runs of at most kSegmentChars characters of `piece`.
void append_runs(std::vector<json::Value>& out, std::string_view piece, bool bold) {
    std::size_t start = 0;
    // An empty piece adds no run, so text that starts or ends with "**" yields no empty segment.
    while (start < piece.size()) {
        std::size_t at = start;
        std::size_t chars = 0;
        // Counts decoded characters, not bytes, so a cut never splits a multi-byte character. One
        // character over the limit gives two runs, the second holding that single character.
        while (at < piece.size() && chars < kSegmentChars) {
            unicode::decode_next(piece, at);
            ++chars;
        }
        out.push_back(segment(piece.substr(start, at - start), bold));
        start = at;
    }
}

// True for an empty text as well; the numbered-list test rules that out itself with dot > 0.
bool all_ascii_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

// Each "**" flips bold and is dropped from the output: "a **b** c" gives "a ", a bold "b" and "
// c". An unclosed mark leaves the rest of the text bold.
std::vector<json::Value> rich_text(std::string_view text) {
    std::vector<json::Value> out;
    bool bold = false;
    for (;;) {
        auto mark = text.find("**");
        append_runs(out, text.substr(0, mark), bold);
        // Has to leave before the prefix is removed: npos + 2 would wrap around to 1.
        if (mark == std::string_view::npos) break;
        text.remove_prefix(mark + 2);
        bold = !bold;
    }
    return out;
}

// The type is written twice, as the value of "type" and as the key of the object holding the
// content. The other builders rely on that key to add their own fields beside "rich_text".
json::Value text_block(std::string_view type, std::string_view text) {
    json::Value segments = json::Value::array();
    for (auto& seg : rich_text(text)) segments.push_back(std::move(seg));
    json::Value block = {{"object", "block"}, {"type", std::string(type)}};
    block[std::string(type)] = {{"rich_text", std::move(segments)}};
    return block;
}

json::Value to_do_block(std::string_view text, bool checked) {
    json::Value block = text_block("to_do", text);
    block["to_do"]["checked"] = checked;
    return block;
}

json::Value divider_block() {
    return {{"object", "block"}, {"type", "divider"}, {"divider", json::Value::object()}};
}

// The children go inside the "toggle" object, next to the title's segments, in the order given.
json::Value toggle_block(std::string_view title, std::vector<json::Value> children) {
    json::Value block = text_block("toggle", title);
    json::Value list = json::Value::array();
    for (auto& child : children) list.push_back(std::move(child));
    block["toggle"]["children"] = std::move(list);
    return block;
}

// Works line by line. Adjacent plain lines collect in paragraph and are joined with spaces until a
// blank line, another kind of block or the end flushes them: "a\nb\n\n- c" gives the paragraph "a
// b" and the bullet "c". Lines are trimmed, so indented list items come out at the top level.
std::vector<json::Value> markdown_to_blocks(std::string_view markdown) {
    std::vector<json::Value> out;
    std::vector<std::string> paragraph;
    auto flush = [&] {
        if (paragraph.empty()) return;
        out.push_back(text_block("paragraph", fmt::format("{}", fmt::join(paragraph, " "))));
        paragraph.clear();
    };
    auto emit = [&](json::Value block) {
        // The pending paragraph stood before this block, so it has to go out first to keep the
        // order.
        flush();
        out.push_back(std::move(block));
    };
    std::string_view rest = markdown;
    bool more = true;
    while (more) {
        // Asked before take_line shortens rest, so the last line is still handled when no line
        // break follows it.
        more = rest.find('\n') != std::string_view::npos;
        std::string line = unicode::trim(take_line(rest));
        // Views line, which may therefore be moved from only in the last branch, after the final
        // use of l.
        std::string_view l = line;
        if (l.empty()) {
            flush();
        } else if (l.starts_with("### ")) {
            emit(text_block("heading_3", l.substr(4)));
        } else if (l.starts_with("## ")) {
            emit(text_block("heading_2", l.substr(3)));
        } else if (l.starts_with("# ")) {
            emit(text_block("heading_1", l.substr(2)));
        } else if ((l.starts_with("- [") || l.starts_with("* [")) && l.substr(3).find("] ") != std::string_view::npos) {
            // Tested ahead of the plain bullet, whose prefix these lines share. "- [x] Buy" leaves
            // "x] Buy", the mark "x" and the text "Buy"; a mark other than x or X counts as
            // unchecked.
            std::string_view after = l.substr(3);
            auto close = after.find("] ");
            std::string_view mark = after.substr(0, close);
            emit(to_do_block(after.substr(close + 2), mark == "x" || mark == "X"));
        } else if (l.starts_with("- ") || l.starts_with("* ")) {
            emit(text_block("bulleted_list_item", l.substr(2)));
        } else if (auto dot = l.find(". "); dot != std::string_view::npos && dot > 0 && all_ascii_digits(l.substr(0, dot))) {
            // "12. Call" has its dot at 2 and keeps only "Call"; the number itself is dropped. In
            // "e.g. this" the part before ". " is not all digits, so the line stays paragraph
            // text.
            emit(text_block("numbered_list_item", l.substr(dot + 2)));
        } else if (l.starts_with("> ")) {
            emit(text_block("quote", l.substr(2)));
        } else if (l == "---" || l == "***") {
            emit(divider_block());
        } else {
            paragraph.push_back(std::move(line));
        }
    }
    // Text that ends in a plain line has no blank line to flush it.
    flush();
    return out;
}

// One paragraph per line, in order. Minutes are not carried into hours: 3725 seconds reads 62:05.
// The text passes through rich_text, so "**" in it switches bold here too.
std::vector<json::Value> transcript_paragraphs(const std::vector<PayloadLine>& lines) {
    std::vector<json::Value> out;
    out.reserve(lines.size());
    for (const auto& line : lines) {
        std::int64_t minutes = line.at_sec / 60;
        std::int64_t seconds = line.at_sec % 60;
        out.push_back(text_block("paragraph",
                                 fmt::format("{:02}:{:02} {}: {}", minutes, seconds, line.speaker, line.text)));
    }
    return out;
}

}  // namespace blocks

// A given lookup replaces the process environment entirely. The first variable with a non-empty
// first entry wins and is returned whole, such as "ru_RU.UTF-8"; transcript_title does the
// shortening.
std::optional<std::string> system_language(const EnvLookup& getenv) {
    auto read = [&](const char* name) -> std::optional<std::string> {
        if (getenv) return getenv(name);
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    // LANGUAGE is a colon-separated list; the others hold one locale name.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = read(name);
        if (!value) continue;
        std::string_view first = *value;
        first = first.substr(0, first.find(':'));
        // A variable that is set but empty, or starts with a colon, does not end the search; the
        // next name is tried.
        if (first.empty()) continue;
        return std::string(first);
    }
    return std::nullopt;
}

// Compares only the first two bytes, case-sensitively, so "ru_RU.UTF-8" counts as "ru". The
// environment is consulted for "system" alone, and codes without a translation get the English
// title.
std::string transcript_title(std::string_view language, const EnvLookup& getenv) {
    std::string code(language);
    if (language == "system") {
        auto system = system_language(getenv);
        if (!system) return "Transcript";
        code = *system;
    }
    // A third byte that continues a multi-byte character means the first two are no code.
    if (code.size() < 2 || (code.size() > 2 && (static_cast<unsigned char>(code[2]) & 0xC0) == 0x80)) {
        return "Transcript";
    }
    std::string_view two = std::string_view(code).substr(0, 2);
    if (two == "ru") return "Транскрипт";
    if (two == "es") return "Transcripción";
    return "Transcript";
}

}  // namespace tolvarin::integrations
