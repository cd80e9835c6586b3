// Cutting a document's cleaned pages into the passages the library stores and searches.

#include "kb/chunk.hpp"

#include "kb/text_scan.hpp"

#include <deque>

namespace tolvarin::kb::chunk {
namespace {

using detail::count_chars;
using detail::is_space;
using detail::next_char;
using detail::trim_view;

// Turns pages of text into overlapping TextChunks. For each page chunk_pages splits the text at
// blank lines, lets paragraph_pieces break up paragraphs over the limit through
// split_long_paragraph, and then joins the pieces again until the next would pass MAX_CHUNK_CHARS.
// A finished chunk passes its overlap_tail to the start of the next one on that page. Limits are
// counted in code points, while positions in the text are byte offsets.
constexpr std::string_view kParagraphBreak = "\n\n";

// The byte just after the last sentence end ('.', '!', '?', U+3002) of the buffer, or npos.
std::size_t after_last_sentence_end(std::string_view buffer) {
    for (std::size_t i = buffer.size(); i > 0; --i) {
        char c = buffer[i - 1];
        // No byte of a multi-byte UTF-8 character equals an ASCII one, so a plain byte comparison
        // is enough here.
        if (c == '.' || c == '!' || c == '?') return i;
        // U+3002 is E3 80 82 in UTF-8.
        if (c == '\x82' && i >= 3 && buffer[i - 3] == '\xE3' && buffer[i - 2] == '\x80') return i;
    }
    return std::string_view::npos;
}

// Appends one paragraph's pieces to `out`: views of the page text, or of `storage` for the
// pieces of a long paragraph (a deque keeps them in place as it grows).
void paragraph_pieces(std::string_view paragraph, std::vector<std::string_view>& out, std::deque<std::string>& storage) {
    if (count_chars(paragraph) < MAX_CHUNK_CHARS + 1) {
        out.push_back(paragraph);
        return;
    }
    for (auto& piece : split_long_paragraph(paragraph)) out.push_back(storage.emplace_back(std::move(piece)));
}

}  // namespace

std::vector<std::string> split_long_paragraph(std::string_view paragraph) {
    std::vector<std::string> out;
    std::string buffer;
    std::size_t buffer_chars = 0;
    std::size_t start = 0;
    while (start < paragraph.size()) {
        std::size_t end = paragraph.find_first_of(" \n", start);
        // The separator stays with its word, so appended words rebuild the text exactly.
        end = end == std::string_view::npos ? paragraph.size() : end + 1;
        std::string_view word = paragraph.substr(start, end - start);
        start = end;
        std::size_t word_chars = count_chars(word);
        // An empty buffer takes a word of any length, which is why a word over the limit comes out
        // whole.
        if (!buffer.empty() && buffer_chars + word_chars > MAX_CHUNK_CHARS) {
            std::size_t cut = after_last_sentence_end(buffer);
            // The byte offset of the sentence end itself is cut - its length; compare that.
            std::size_t mark = cut == std::string_view::npos ? cut : cut - (buffer[cut - 1] == '\x82' ? 3 : 1);
            // In a buffer of 1,190 ASCII bytes a last period at offset 899 is past 595, so the
            // first 900 bytes go out and the rest stays. With the last one at 400 the whole buffer
            // goes out, which avoids a short piece.
            if (cut != std::string_view::npos && mark > buffer.size() / 2) {
                std::string_view head(buffer.data(), cut);
                out.emplace_back(trim_view(head));
                std::string rest(std::string_view(buffer).substr(detail::skip_space(buffer, cut)));
                buffer = std::move(rest);
                buffer_chars = count_chars(buffer);
            } else {
                std::string_view whole = trim_view(buffer);
                if (!whole.empty()) out.emplace_back(whole);
                buffer.clear();
                buffer_chars = 0;
            }
        }
        buffer.append(word);
        buffer_chars += word_chars;
    }
    std::string_view last = trim_view(buffer);
    if (!last.empty()) out.emplace_back(last);
    return out;
}

std::string overlap_tail(std::string_view chunk_text) {
    std::size_t n = count_chars(chunk_text);
    if (n <= OVERLAP_CHARS) return std::string(chunk_text);
    // The byte where the last 150 characters begin.
    std::size_t skip = n - OVERLAP_CHARS;
    std::size_t at = 0;
    while (skip > 0) {
        // Steps over one lead byte, then over its continuation bytes (10xxxxxx), so `at` stops at
        // the start of a character.
        ++at;
        while (at < chunk_text.size() && (static_cast<unsigned char>(chunk_text[at]) & 0xC0) == 0x80) ++at;
        --skip;
    }
    std::string_view window = chunk_text.substr(at);
    for (std::size_t i = 0; i < window.size();) {
        std::size_t before = i;
        // The window may open inside a word, so text up to the first space is dropped: "ice is
        // high" gives "is high". Without a space the whole window is kept; with one only at its
        // end the result is empty.
        if (is_space(next_char(window, i))) return std::string(window.substr(detail::skip_space(window, before)));
    }
    return std::string(window);
}

std::vector<TextChunk> chunk_pages(const std::vector<ExtractedPage>& pages) {
    std::vector<TextChunk> chunks;
    std::vector<std::string_view> pieces;
    std::deque<std::string> storage;
    for (const auto& page : pages) {
        // `pieces` holds views into the previous page's text and into `storage`, so the two are
        // cleared together.
        pieces.clear();
        storage.clear();
        std::string_view text = page.text;
        for (std::size_t start = 0; start <= text.size();) {
            std::size_t end = text.find(kParagraphBreak, start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view paragraph = trim_view(text.substr(start, end - start));
            if (!paragraph.empty()) paragraph_pieces(paragraph, pieces, storage);
            start = end + kParagraphBreak.size();
        }

        // Starts empty on every page, so no overlap crosses from one page to the next.
        std::string current;
        std::size_t current_chars = 0;
        for (std::string_view piece : pieces) {
            std::size_t piece_chars = count_chars(piece);
            if (current.empty()) {
                current = piece;
                current_chars = piece_chars;
            } else if (current_chars + 2 + piece_chars > MAX_CHUNK_CHARS) {
                // Taken before `current` is moved away. The tail is not weighed against the limit:
                // with 150 characters of it, a break and a piece of 1,200 the new chunk has 1,352.
                std::string tail = overlap_tail(current);
                chunks.push_back({std::move(current), page.page});
                current = std::move(tail);
                current_chars = count_chars(current);
                // An empty tail must not leave a break at the head of the chunk.
                if (!current.empty()) {
                    current += kParagraphBreak;
                    current_chars += 2;
                }
                current += piece;
                current_chars += piece_chars;
            } else {
                current += kParagraphBreak;
                current += piece;
                current_chars += 2 + piece_chars;
            }
        }
        if (!trim_view(current).empty()) chunks.push_back({std::move(current), page.page});
    }
    return chunks;
}

}  // namespace tolvarin::kb::chunk
