#include "kb/chunk.hpp"

#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvarin::kb::chunk {
namespace {

std::size_t chars(const std::string& text) { return unicode::length(text); }

// Words of the letter `fill` separated by single spaces, exactly `n` characters, no blank at
// either end ("aaaaaaaaa aaaaaaaaa ...").
std::string words(std::size_t n, char fill = 'a') {
    std::string out;
    while (out.size() < n) {
        if (out.size() % 10 == 9) out += ' ';
        else out += fill;
    }
    if (out.back() == ' ') out.back() = fill;
    return out;
}

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

std::vector<TextChunk> one_page(const std::string& text) { return chunk_pages({{text, std::nullopt}}); }

TEST(KbChunk, ParagraphSizesAroundTheLimit) {
    auto exact = one_page(words(1200));
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(chars(exact[0].text), 1200u);

    auto over = one_page(words(1201));
    EXPECT_EQ(over.size(), 2u);

    auto joined = one_page(words(600, 'a') + "\n\n" + words(598, 'b'));
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(chars(joined[0].text), 1200u);

    std::string first = words(600, 'a'), second = words(599, 'b');
    auto split = one_page(first + "\n\n" + second);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].text, first);
    EXPECT_EQ(split[1].text, overlap_tail(first) + "\n\n" + second);
    EXPECT_FALSE(overlap_tail(first).empty());
}

TEST(KbChunk, OverlapTail) {
    struct Case {
        std::string text;
        std::string want;
    };
    const std::string x150 = std::string(150, 'x');
    const std::vector<Case> cases = {
        {x150, x150},                                            // 150 or fewer: all of it
        {"short text", "short text"},
        {std::string(151, 'z'), std::string(150, 'z')},          // a window without white space
        {"w " + std::string(149, 'c'), std::string(149, 'c')},   // the window begins with the blank
        // the window's first word is dropped even when it starts exactly at the window
        {"q abc " + std::string(146, 'd'), std::string(146, 'd')},
        // a run of white space goes with it
        {std::string(10, 'k') + "ab \n \t" + std::string(140, 'f'), std::string(140, 'f')},
        // characters, not bytes: 151 Cyrillic letters and one space
        {"ж " + repeat("ж", 149), repeat("ж", 149)},
    };
    for (const auto& c : cases) EXPECT_EQ(overlap_tail(c.text), c.want) << c.text.size();
    // a window whose white space runs to its end carries nothing
    EXPECT_EQ(overlap_tail(std::string(151, 'y').replace(150, 1, "\n")), "");
}

TEST(KbChunk, LongParagraphCuts) {
    // a sentence end in the second half: the piece ends with it, the next words start the next
    auto tail_sentence = words(1000) + ". " + words(300, 'b');
    auto pieces = split_long_paragraph(tail_sentence);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], words(1000) + ".");
    EXPECT_EQ(pieces[1], words(300, 'b'));

    // only sentence end in the first half: cut at the word boundary before the overflowing word
    auto early = words(100) + ". " + words(1300, 'c');
    pieces = split_long_paragraph(early);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_LE(chars(pieces[0]), 1200u);
    EXPECT_EQ(pieces[0].substr(0, 102), words(100) + ". ");
    EXPECT_EQ(pieces[0] + " " + pieces[1], early);

    // the half is measured in bytes: 400 three-byte letters then '.' lie past half the bytes
    std::string cjk_words;
    for (int i = 0; i < 40; ++i) cjk_words += repeat("字", 9) + " ";
    auto mixed = cjk_words + "end. " + words(1000, 'd');
    pieces = split_long_paragraph(mixed);
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_TRUE(pieces[0].ends_with("end.")) << pieces[0].size();

    // the ideographic full stop is cut after its three bytes
    std::string ideographic;
    for (int i = 0; i < 100; ++i) ideographic += repeat("字", 9) + " ";
    ideographic += "字字字。 ";
    for (int i = 0; i < 40; ++i) ideographic += repeat("文", 9) + " ";
    pieces = split_long_paragraph(unicode::trim(ideographic));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_TRUE(pieces[0].ends_with("字字字。"));
    EXPECT_TRUE(pieces[1].starts_with("文"));

    // a word longer than the limit is never cut: it becomes a piece of its own
    std::string giant(1300, 'g');
    pieces = split_long_paragraph("lead " + giant + " trail");
    EXPECT_EQ(pieces, (std::vector<std::string>{"lead", giant, "trail"}));
}

TEST(KbChunk, PagesAndParagraphs) {
    // two short pages give two chunks, the second without overlap
    auto chunks = chunk_pages({{"first page", 1u}, {"second page", 2u}});
    EXPECT_EQ(chunks, (std::vector<TextChunk>{{"first page", 1u}, {"second page", 2u}}));

    // lines inside a paragraph survive; blank paragraphs are dropped; no chunk starts or ends blank
    chunks = one_page("line one\nline two\n\n \n\nnext");
    EXPECT_EQ(chunks, (std::vector<TextChunk>{{"line one\nline two\n\nnext", std::nullopt}}));

    // a short chunk before a long piece is carried whole into the next one
    std::string small = "tiny start";
    std::string big = words(1195, 'h');
    chunks = one_page(small + "\n\n" + big);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].text, small + "\n\n" + big);

    // a word over the limit stays whole in one chunk
    std::string giant(1500, 'g');
    chunks = one_page(giant);
    EXPECT_EQ(chunks, (std::vector<TextChunk>{{giant, std::nullopt}}));

    EXPECT_TRUE(chunk_pages({}).empty());
}

}  // namespace
}  // namespace tolvarin::kb::chunk
