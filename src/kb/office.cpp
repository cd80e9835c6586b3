// DOCX and PPTX: the archive is read from memory with libzip; every part is inflated under a
// byte cap so that a small archive cannot expand without bound.

#include "kb/office.hpp"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace tolvarin::kb::extract {
namespace {

// Reads the text of DOCX and PPTX files out of their zip archives. Both readers open the bytes in
// memory, inflate the XML parts they need through read_part and hand the result to xml_text. A
// DOCX gives one page without a number, a PPTX one numbered page per slide. Each reader keeps a
// running total of inflated bytes that read_part adds to, so the document cap spans all of its
// parts.
constexpr std::string_view kSlidePrefix = "ppt/slides/slide";
constexpr std::string_view kSlideSuffix = ".xml";

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

std::string archive_error_text(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// Opens the bytes as an archive; the error is libzip's text.
Result<Archive> open_archive(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip reads from it directly, so the bytes must
    // outlive the returned archive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return AppError::message(text);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        // The archive takes over the source only when opening succeeds, so here it still has to be
        // freed. The error text is copied before zip_error_fini releases it.
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return AppError::message(text);
    }
    zip_error_fini(&error);
    return Archive(archive);
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::string>> pptx_slides(zip_t* archive) {
    std::vector<std::pair<std::uint32_t, std::string>> slides;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!raw) continue;
        std::string_view name = raw;
        // 21 is the 16-byte prefix, at least one digit and the 4-byte suffix. The length check
        // also keeps the subtraction below from wrapping when prefix and suffix would overlap.
        if (name.size() < 21 || !name.starts_with(kSlidePrefix) || !name.ends_with(kSlideSuffix)) continue;
        std::string_view digits = name.substr(kSlidePrefix.size(), name.size() - kSlidePrefix.size() - kSlideSuffix.size());
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty()) continue;
        std::uint32_t number = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // The whole middle part must be a number that fits 32 bits: "slide12.xml" gives 12, while
        // "slide1a.xml" stops at the "a" and is skipped, as is a number above 4,294,967,295.
        if (ec != std::errc() || end != digits.data() + digits.size()) continue;
        slides.emplace_back(number, std::string(name));
    }
    return slides;
}

// Reads one named part as UTF-8 text under the caps.
// Open failure: `open_error(libzip's text)`; read failure or invalid UTF-8: an I/O error;
// too large once inflated: the invalid-input error naming the document.
template <class OpenError>
Result<std::string> read_part(zip_t* archive, const std::string& entry, std::string_view document_name,
                              std::uint64_t& inflated_total, OpenError open_error) {
    Entry file(zip_fopen(archive, entry.c_str(), 0));
    if (!file) return open_error(archive_error_text(archive));
    std::string text;
    // The declared size may lie; it only sizes the buffer, the count below is the guard.
    zip_stat_t stat;
    if (zip_stat(archive, entry.c_str(), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
        // An entry that claims 4 GiB reserves 256 MiB at most.
        text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stat.size, MAX_PART_UNPACKED_BYTES)));
    }
    char buffer[64 * 1024];
    for (;;) {
        zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0) return AppError::io_message(zip_file_strerror(file.get()));
        if (n == 0) break;
        // Counted before the append, so text never grows past the part cap. The total carries over
        // between calls: with three slides of 200 MiB each, the third is refused once the sum
        // passes 512 MiB, though each is under its own cap.
        inflated_total += static_cast<std::uint64_t>(n);
        if (text.size() + static_cast<std::size_t>(n) > MAX_PART_UNPACKED_BYTES ||
            inflated_total > MAX_DOCUMENT_UNPACKED_BYTES) {
            return AppError::invalid(std::string(document_name) + " is too large once unpacked");
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Checked on the complete text because a multi-byte character may be split between two 64 KiB
    // reads.
    if (!is_valid_utf8(text)) return AppError::io_message("stream did not contain valid UTF-8");
    return text;
}

Result<std::vector<ExtractedPage>> docx_pages(std::string_view name, std::string_view bytes) {
    auto archive = open_archive(bytes);
    if (!archive.ok()) return AppError::invalid("not an Office file: " + archive.error().text());
    std::uint64_t inflated = 0;
    const std::string entry = "word/document.xml";
    auto xml = TRY(read_part(archive->get(), entry, name, inflated,
                             [&](const std::string& text) { return AppError::invalid(entry + ": " + text); }));
    std::vector<ExtractedPage> pages;
    pages.push_back({xml_text(xml, "w:t", "w:p"), std::nullopt});
    return pages;
}

Result<std::vector<ExtractedPage>> pptx_pages(std::string_view name, std::string_view bytes) {
    auto archive = open_archive(bytes);
    if (!archive.ok()) return AppError::invalid("not a pptx: " + archive.error().text());
    auto slides = pptx_slides(archive->get());
    // Sorts by number first, so slide 2 comes before slide 10, which neither archive order nor a
    // sort by name would ensure. An archive without slides gives no pages, which store_pages
    // reports as containing no text.
    std::sort(slides.begin(), slides.end());
    std::uint64_t inflated = 0;
    std::vector<ExtractedPage> pages;
    for (const auto& [number, entry] : slides) {
        auto xml = TRY(read_part(archive->get(), entry, name, inflated,
                                 [](const std::string& text) { return AppError::invalid(text); }));
        pages.push_back({xml_text(xml, "a:t", "a:p"), number});
    }
    return pages;
}

}  // namespace tolvarin::kb::extract
