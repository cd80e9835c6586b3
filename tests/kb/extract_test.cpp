// The text rules of the import, as tables.

#include "kb/extract.hpp"

#include "tests/kb/fixtures.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

namespace tolvarin::kb::extract {
namespace {

// One row of a table. The loops check rows with EXPECT_EQ, so a failing row is reported with its
// input and the rows after it still run.
struct TextCase {
    std::string input;
    std::string want;
};

// The kind is what follows the last dot, so "archive.tar.gz" gives "gz" and ".bashrc" gives
// "bashrc". A name without a dot, or one that ends in a dot, has an empty kind.
TEST(KbExtract, FileKind) {
    const std::vector<TextCase> cases = {
        {"Report.PDF", "pdf"}, {"a.b.txt", "txt"}, {"NOTES.TXT", "txt"}, {"archive.tar.gz", "gz"},
        {"README", ""},        {"trailing.", ""},  {".bashrc", "bashrc"}, {"Заметки.MD", "md"},
        {"x.ДОК", "ДОК"},  // only ASCII is lower-cased
    };
    for (const auto& c : cases) EXPECT_EQ(file_kind(c.input), c.want) << c.input;
}

// Output of a replacement must not be scanned again: "&amp;lt;" turns into "&" followed by the
// plain letters "lt;". Replacing "&amp;" first and "&lt;" in a later pass would wrongly give "<".
TEST(KbExtract, UnescapeXml) {
    const std::vector<TextCase> cases = {
        {"a &lt;b&gt; &quot;c&quot; &apos;d&apos; &amp; e", "a <b> \"c\" 'd' & e"},
        {"&amp;lt;", "&lt;"},         // replaced once only
        {"&#38; &#x26;", "&#38; &#x26;"},  // numeric references stay
        {"&am;p &", "&am;p &"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unescape_xml(c.input), c.want) << c.input;
}

// Text bodies are joined with nothing between them, and each closing paragraph tag adds one
// newline. That is why "<w:p/><w:p></w:p><w:p></w:p>" gives two newlines, not three.
TEST(KbExtract, XmlText) {
    const std::vector<TextCase> cases = {
        {"<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t> world</w:t></w:r></w:p><w:p><w:r><w:t>Next</w:t></w:r></w:p>",
         "Hello world\nNext\n"},
        // attributes: the body keeps its leading space
        {R"(<w:p><w:t xml:space="preserve"> spaced</w:t></w:p>)", " spaced\n"},
        // w:tab and w:tbl only begin with w:t; a self-closing text element has no body
        {"<w:p><w:t>a</w:t><w:tab/><w:t>b</w:t></w:p>", "ab\n"},
        {"<w:tbl><w:tr><w:tc><w:p><w:t>cell</w:t></w:p></w:tc></w:tr></w:tbl>", "cell\n"},
        {"<w:p><w:t /><w:t>x</w:t></w:p>", "x\n"},
        {"<w:p><w:t>a &amp; b</w:t></w:p>", "a & b\n"},
        // empty paragraphs still end lines
        {"<w:p/><w:p></w:p><w:p></w:p>", "\n\n"},
        // unclosed text or tag ends the scan
        {"<w:p><w:t>open", ""},
        {"<w:p></w:p><w:t", "\n"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_text(c.input, "w:t", "w:p"), c.want) << c.input;
    EXPECT_EQ(xml_text("<a:p><a:r><a:t>Slide</a:t></a:r></a:p>", "a:t", "a:p"), "Slide\n");
}

TEST(KbExtract, XmlTextStaysLinearOnOneHugeParagraph) {
    // Many runs and no paragraph end, then the same with no text at all: both must finish at once.
    std::string runs;
    // Each run is 23 characters, so the input is about 4.6 million. A search for the paragraph end
    // that restarts at every run would reread most of that 200,000 times. No time limit is
    // asserted; such a regression shows as a very slow test.
    for (int i = 0; i < 200'000; ++i) runs += "<w:r><w:t>x</w:t></w:r>";
    EXPECT_EQ(xml_text("<w:p>" + runs, "w:t", "w:p"), std::string(200'000, 'x'));
    std::string ends;
    for (int i = 0; i < 200'000; ++i) ends += "</w:p>";
    EXPECT_EQ(xml_text(ends, "w:t", "w:p").size(), 200'000u);
}

// Tag names match in any case, and the bodies of script and style vanish, including the bare "<"
// in "a < b". Line ends come from <br> and from closing tags such as </p>, </div> and </li>, but
// the </ul> after </li> adds none.
TEST(KbExtract, HtmlText) {
    const std::vector<TextCase> cases = {
        {"<p>A</p><script>if (a < b) x();</script><p>B&amp;C&nbsp;D</p>", "A\nB&C D\n"},
        {"<STYLE>p { color: red }</STYLE>Text<BR>more", "Text\nmore"},
        {"<div>one</div><ul><li>two</li></ul>", "one\ntwo\n"},
        // prefixes match longer names too
        {"<scripts>hidden</script>shown", "shown"},
        {"a<break>b", "a\nb"},
        {"no tags &lt;here&gt;", "no tags <here>"},
        {"Привет <b>мир</b>", "Привет мир"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(html_text(c.input), c.want) << c.input;
}

// White space inside a line shrinks to one space, line ends are trimmed, and a run of blank lines
// becomes one. A line holding only spaces counts as blank, and U+2028 becomes a space, not a
// newline.
TEST(KbExtract, NormalizeText) {
    const std::vector<TextCase> cases = {
        {"a\r\nb\r\n\r\nc", "a\nb\n\nc"},
        {"  lead   and\ttabs  \n\n\n\n trail  ", "lead and tabs\n\ntrail"},
        {"\xEF\xAC\x81nance \xEF\xAC\x80 \xEF\xAC\x82 \xEF\xAC\x83 \xEF\xAC\x84 \xEF\xAC\x85\xEF\xAC\x86",
         "finance ff fl ffi ffl stst"},
        // Unicode white space: no-break space, ideographic space, line separator
        {"a\u00A0b\u3000c\u2028d", "a b c d"},
        {"   \n \t \n", ""},
        {"", ""},
        {"one\n \ntwo", "one\n\ntwo"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_text(c.input), c.want) << c.input;
}

// Slides are expected in archive order, unsorted, so 10 comes before 2, and slide2 and slide02
// both stay with number 2. The number must fit 32 bits: 4294967295 is kept, 4294967296 is dropped.
TEST(KbExtract, SlideNames) {
    auto archive_bytes = fixtures::zip({
        {"ppt/slides/slide10.xml", "x"},
        {"ppt/slides/slide2.xml", "x"},
        {"ppt/slides/slide1.xml", "x"},
        {"ppt/slides/slide02.xml", "x"},
        {"ppt/slides/slide+7.xml", "x"},
        {"ppt/slides/slideLayout1.xml", "x"},
        {"ppt/slides/_rels/slide1.xml.rels", "x"},
        {"ppt/slides/slide.xml", "x"},
        {"ppt/slides/slide+.xml", "x"},
        {"ppt/slides/slide-3.xml", "x"},
        {"ppt/slides/slide4294967295.xml", "x"},
        {"ppt/slides/slide4294967296.xml", "x"},
        {"ppt/slideLayouts/slideLayout1.xml", "x"},
    });
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It is borrowed, so archive_bytes must outlive the
    // archive.
    zip_source_t* source = zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr);
    std::vector<std::pair<std::uint32_t, std::string>> want = {
        {10, "ppt/slides/slide10.xml"}, {2, "ppt/slides/slide2.xml"},  {1, "ppt/slides/slide1.xml"},
        {2, "ppt/slides/slide02.xml"},  {7, "ppt/slides/slide+7.xml"}, {4294967295u, "ppt/slides/slide4294967295.xml"},
    };
    EXPECT_EQ(pptx_slides(archive), want);
    zip_discard(archive);
    zip_error_fini(&error);
}

TEST(KbExtract, LossyUtf8) {
    EXPECT_EQ(lossy_utf8("plain"), "plain");
    // The literal is split because "\xFFb" would take the b as another hex digit.
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\uFFFD" "b");
    EXPECT_EQ(lossy_utf8("\xE2\x82"), "\uFFFD");  // a cut sequence is one replacement
    // ED may only be followed by 80 to 9F, so A0 does not continue it and each byte is replaced
    // alone. E2 82 above is a valid start, hence a single replacement.
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogates are invalid
    EXPECT_TRUE(is_valid_utf8("Привет 字"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
}

}  // namespace
}  // namespace tolvarin::kb::extract
