#pragma once
// Cutting a document's cleaned pages into the passages the library stores and searches: about
// 1,200 characters each, along paragraph ends where possible, with the end of each passage
// repeated at the start of the next one so that a sentence cut in two is still found whole.
// Every count is in code points; nothing here fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::kb {

// One page of extracted text: a PDF page or a PPTX slide carries its number, other kinds none.
struct ExtractedPage {
    std::string text;
    std::optional<std::uint32_t> page;
    bool operator==(const ExtractedPage&) const = default;
};

struct TextChunk {
    std::string text;
    std::optional<std::uint32_t> page;
    bool operator==(const TextChunk&) const = default;
};

namespace chunk {

inline constexpr std::size_t MAX_CHUNK_CHARS = 1200;
inline constexpr std::size_t OVERLAP_CHARS = 150;

// The chunks of the pages, in document order; a chunk never spans two pages.
std::vector<TextChunk> chunk_pages(const std::vector<ExtractedPage>& pages);
// The pieces of one paragraph of 1,201 characters or more, cut at a sentence end in the second
// half of a full buffer, else at a word boundary; a word longer than the limit is never cut.
std::vector<std::string> split_long_paragraph(std::string_view paragraph);
// What a finished chunk carries into the next: its last 150 characters from the first word
// boundary on (all of it when the chunk is 150 characters or shorter).
std::string overlap_tail(std::string_view chunk_text);

}  // namespace chunk
}  // namespace tolvarin::kb
