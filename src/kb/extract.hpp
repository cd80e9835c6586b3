#pragma once
// Importing one file into the library: size and kind checks, text extraction page by page (PDF
// through poppler, DOCX and PPTX through libzip, HTML and plain text), clean-up, chunking, and
// storage of the document with its chunks in one transaction. Every outcome is a KbImportResult.
//
//   auto result = kb::extract::import_file(db, "report.pdf", bytes);
//   if (result.error) show(result.name + ": " + *result.error);

#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"
#include "db/records.hpp"
#include "kb/chunk.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct zip;

namespace tolvarin::kb {

// The outcome of one import: exactly one of document and error is set.
struct KbImportResult {
    std::string name;
    std::optional<db::KbDocument> document;
    std::optional<std::string> error;

    // {name, document (object or null), error (text or null)}
    json::Value to_json() const;
};

namespace extract {

inline constexpr std::array<std::string_view, 14> SUPPORTED_EXTENSIONS = {
    "pdf", "docx", "pptx", "txt", "md", "markdown", "csv", "json", "log", "yaml", "yml", "xml", "html", "htm"};
inline constexpr std::int64_t MAX_FILE_BYTES = 52'428'800;
// What one Office part, and all parts of one document, may inflate to: a small archive can
// expand to gigabytes.
inline constexpr std::uint64_t MAX_PART_UNPACKED_BYTES = 256ull << 20;
inline constexpr std::uint64_t MAX_DOCUMENT_UNPACKED_BYTES = 512ull << 20;

// Never fails as a call; a failure is the result's error text and nothing is stored.
KbImportResult import_file(db::Db& db, std::string name, std::string_view bytes);
// The same with the bytes handed over: they are released as soon as the text is out of them
// (a valid UTF-8 text file becomes its page without a copy).
KbImportResult import_owned(db::Db& db, std::string name, std::string bytes);

// Reads the file at `path` (at most MAX_FILE_BYTES + 1 bytes, a larger regular file not at
// all) and imports it under the path's last component. A file that cannot be read gives the
// operating system's text as the error.
KbImportResult import_path(db::Db& db, const std::filesystem::path& path);
// The name a path is imported under: its last normal component (invalid UTF-8 as U+FFFD), else
// the whole path.
std::string name_of_path(const std::filesystem::path& path);

// The pages of the file by kind ("pdf", "docx"...), before clean-up.
Result<std::vector<ExtractedPage>> extract_pages(std::string_view name, std::string_view kind, std::string_view bytes);
// Steps after extraction: clean-up, the no-text check, chunking, and the transaction.
Result<db::KbDocument> store_pages(db::Db& db, std::string_view name, std::string_view kind, std::int64_t size,
                                   std::vector<ExtractedPage> pages);

// The text after the last '.', lower-cased in ASCII; "" when there is none.
std::string file_kind(std::string_view name);
// The text runs of an Office XML part, one "\n" per paragraph end.
std::string xml_text(std::string_view xml, std::string_view text_tag, std::string_view paragraph_tag);
// The five predefined entities, each replaced over the whole text in turn ("&amp;" last).
std::string unescape_xml(std::string_view text);
// (slide number, entry name) of the archive's ppt/slides/slideN.xml entries, in archive order.
std::vector<std::pair<std::uint32_t, std::string>> pptx_slides(struct ::zip* archive);
// The text outside tags, scripts and styles; line breaks for <br>, </p>, </div>, </li>.
std::string html_text(std::string_view text);
// Ligatures unfolded, words joined by one space, "\n" between lines, "\n\n" for blank lines.
std::string normalize_text(std::string_view text);

// The UTF-8 text of the bytes, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace extract
}  // namespace tolvarin::kb
