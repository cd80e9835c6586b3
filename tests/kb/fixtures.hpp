#pragma once
// Library test files made by real tools at test time: PDFs through cairo's PDF surface, DOCX and
// PPTX archives through libzip. Used by the C++ suites and, through tolvarin-kb-fixture, by the
// browser tests.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarin::kb::fixtures {

// One PDF page per entry; an empty entry is a page without any text. Long texts wrap into lines.
std::string pdf(const std::vector<std::string>& pages);
// A one-page PDF holding only a painted image: no text layer.
std::string image_only_pdf();
// `count` pages of about `chars` characters of varied prose each.
std::string long_pdf(std::size_t count, std::size_t chars);
// The start of a real PDF: loads as nothing.
std::string damaged_pdf();

using Entries = std::vector<std::pair<std::string, std::string>>;
// A deflated ZIP archive of the entries, in the given order.
std::string zip(const Entries& entries);
// A DOCX whose document.xml body is `body` (w:p elements).
std::string docx(const std::string& body);
// A DOCX of paragraphs of plain text.
std::string docx_paragraphs(const std::vector<std::string>& paragraphs);
// A PPTX whose slides are (entry name, slide text); the names are used as given.
std::string pptx(const Entries& slides);
// A DOCX whose document.xml is `bytes` blanks, deflated about 1,000 to 1.
std::string docx_bomb(std::size_t bytes);

// Standard Base64 with padding, as the page sends a picked file.
std::string base64(std::string_view bytes);

// Prose of about `chars` characters made of sentences (for chunking and benchmarks).
std::string prose(std::size_t chars, unsigned seed = 1);

}  // namespace tolvarin::kb::fixtures
