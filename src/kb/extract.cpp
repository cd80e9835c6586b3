// Importing one file into the library: checks, text extraction by kind, clean-up, chunking and
// storing.

#include "kb/extract.hpp"

#include <fmt/format.h>

#include "core/json_record.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "core/value_limits.hpp"
#include "kb/office.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolvarin::kb {

// Turns one file into a stored library document and reports the outcome as a KbImportResult.
// Paths, borrowed bytes and handed-over bytes all reach run_import, which checks the size, takes
// the kind from the file name, gets pages from extract_pages and passes them to store_pages. There
// the text is cleaned, cut into chunks and inserted with its document. Inner steps return a
// Result, which run_import folds into the final outcome. Buffers are moved or released between
// steps, so the order of those steps matters.
template <class F>
void fields(const KbImportResult& r, F&& f) {
    f("name", r.name);
    f("document", r.document);
    f("error", r.error);
}

json::Value KbImportResult::to_json() const { return json::record_object(*this); }

namespace extract {
namespace {

std::string supported_list() {
    std::string out;
    for (auto kind : SUPPORTED_EXTENSIONS) {
        if (!out.empty()) out += ", ";
        out += kind;
    }
    return out;
}

AppError too_large(std::string_view name) { return AppError::invalid(std::string(name) + " is larger than 50 MB"); }

// Compares exactly, so the kind must already be lower-cased, as file_kind does. html and htm are
// absent because their markup has to be stripped first.
bool is_plain_text(std::string_view kind) {
    for (auto k : {"txt", "md", "markdown", "csv", "json", "log", "yaml", "yml", "xml"}) {
        if (kind == k) return true;
    }
    return false;
}

// Reads at most `limit` bytes; more than that means the file is too large. `expected` (the
// size of a regular file) sizes the buffer once.
Result<std::string> read_capped(int fd, std::size_t limit, std::size_t expected) {
    constexpr std::size_t kStep = 64 * 1024;
    // One byte beyond the expected size lets the end be seen without growing: for 100,000 bytes
    // the buffer is 100,001, a full first read leaves one byte free and the next read returns 0.
    // With an expected size of 0 it starts at 64 KiB.
    std::string data(std::min(limit, std::max(expected + 1, kStep)), '\0');
    std::size_t used = 0;
    while (used < limit) {
        // A full buffer must grow before the next read, since a read of length 0 returns 0 and
        // would pass for the end of the file.
        if (used == data.size()) data.resize(std::min(limit, data.size() * 2));
        ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return AppError::io_errno(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    data.resize(used);
    return data;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// "Report.PDF" gives "pdf" and "a.tar.gz" gives "gz". "notes." gives an empty kind, just like a
// name without a dot, and extract_pages refuses it.
std::string file_kind(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string kind(name.substr(dot + 1));
    for (char& c : kind) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return kind;
}

Result<std::vector<ExtractedPage>> extract_pages(std::string_view name, std::string_view kind, std::string_view bytes) {
    std::vector<ExtractedPage> pages;
    if (kind == "pdf") return pdf_pages(bytes);
    if (kind == "docx") return docx_pages(name, bytes);
    if (kind == "pptx") return pptx_pages(name, bytes);
    if (kind == "html" || kind == "htm") {
        pages.push_back({html_text(lossy_utf8(bytes)), std::nullopt});
        return pages;
    }
    if (is_plain_text(kind)) {
        pages.push_back({lossy_utf8(bytes), std::nullopt});
        return pages;
    }
    return AppError::invalid(
        fmt::format("{}: .{} files are not supported yet. Supported: {}", name, kind, supported_list()));
}

Result<db::KbDocument> store_pages(db::Db& db, std::string_view name, std::string_view kind, std::int64_t size,
                                   std::vector<ExtractedPage> pages) {
    std::vector<ExtractedPage> kept;
    kept.reserve(pages.size());
    std::size_t text_bytes = 0;
    for (auto& page : pages) {
        std::string text = normalize_text(page.text);
        page.text.clear();
        page.text.shrink_to_fit();
        // Adds up the cleaned text of the pages so far, so the limit applies to what would be
        // stored rather than to the file size, and an oversize document stops early.
        text_bytes += text.size();
        if (text_bytes > limits::kLibraryTextBytes) {
            return AppError::invalid(std::string(name) + " holds more than 8 MB of text");
        }
        if (!text.empty()) kept.push_back({std::move(text), page.page});
    }
    pages.clear();
    if (kept.empty()) {
        if (kind == "pdf") {
            // Formatted rather than appended: an appended literal is copied in 16-byte pieces, which
            // a release binary's constant pool lays side by side with others into misspelt words.
            return AppError::invalid(
                fmt::format("{} has no text layer (a scan?). Text recognition for scans comes later.", name));
        }
        return AppError::invalid(std::string(name) + " contains no text");
    }
    auto chunks = chunk::chunk_pages(kept);
    kept.clear();

    db::KbDocument doc;
    doc.id = new_uuid_v4();
    doc.name = std::string(name);
    doc.kind = std::string(kind);
    doc.size = size;
    for (const auto& c : chunks) {
        // Keeps the highest page number among the chunks, not a count of pages: chunks from pages
        // 1, 2 and 5 give 5. It stays unset when no chunk has a page.
        if (c.page && (!doc.pages || *c.page > *doc.pages)) doc.pages = *c.page;
        doc.char_count += static_cast<std::int64_t>(unicode::length(c.text));
    }
    doc.chunk_count = static_cast<std::int64_t>(chunks.size());
    doc.created_at = db.now_ms();
    std::vector<db::KbChunkView> rows;
    rows.reserve(chunks.size());
    for (auto& c : chunks) {
        std::optional<std::int64_t> page;
        if (c.page) page = *c.page;
        rows.push_back(db::KbChunkView{page, std::move(c.text)});
    }
    chunks.clear();
    TRY(db.insert_kb_document(doc, rows));
    return doc;
}

namespace {

// `owned`, when given, holds `bytes` and may be taken or released once they are parsed.
KbImportResult run_import(db::Db& db, std::string name, std::string_view bytes, std::string* owned) {
    // A lambda, so that every early return ends up in one Result that is converted below. It
    // refers to name, which is therefore moved into the result only after run() has returned.
    auto run = [&]() -> Result<db::KbDocument> {
        if (bytes.size() > static_cast<std::size_t>(MAX_FILE_BYTES)) return too_large(name);
        std::string kind = file_kind(name);
        // Taken now because the document records the original length, while the buffer behind
        // bytes may be gone by the time store_pages runs.
        auto size = static_cast<std::int64_t>(bytes.size());
        std::vector<ExtractedPage> pages;
        // Invalid UTF-8 takes the other branch, where lossy_utf8 replaces the bad sequences. After
        // the move below, bytes must not be read again.
        if (owned && is_plain_text(kind) && is_valid_utf8(*owned)) {
            pages.push_back({std::move(*owned), std::nullopt});
        } else {
            pages = TRY(extract_pages(name, kind, bytes));
        }
        // Swapping with an empty temporary gives the memory back, which clear() need not do. The
        // pages hold their own text by now.
        if (owned) std::string().swap(*owned);
        return store_pages(db, name, kind, size, std::move(pages));
    };
    auto outcome = run();
    KbImportResult result;
    result.name = std::move(name);
    if (outcome.ok()) {
        result.document = std::move(outcome).value();
    } else {
        result.error = outcome.error().display();
    }
    return result;
}

}  // namespace

KbImportResult import_file(db::Db& db, std::string name, std::string_view bytes) {
    return run_import(db, std::move(name), bytes, nullptr);
}

KbImportResult import_owned(db::Db& db, std::string name, std::string bytes) {
    std::string_view view = bytes;
    return run_import(db, std::move(name), view, &bytes);
}

std::string name_of_path(const std::filesystem::path& path) {
    // Trailing separators and "." components name the folder before them, as in "Docs/".
    std::string_view text = path.native();
    // "Docs/./" loses "/", then "/.", which leaves "Docs". The size checks keep "/" and "/." from
    // being cut down to nothing.
    for (;;) {
        if (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
        else if (text.size() > 2 && text.ends_with("/.")) text.remove_suffix(2);
        else break;
    }
    std::size_t slash = text.rfind('/');
    std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return lossy_utf8(path.native());
    return lossy_utf8(last);
}

KbImportResult import_path(db::Db& db, const std::filesystem::path& path) {
    std::string name = name_of_path(path);
    // Moves name out, so it may run only once; each call is part of a return. An argument such as
    // too_large(name) is built before that move.
    auto failed = [&](AppError error) {
        KbImportResult result;
        result.name = std::move(name);
        result.error = error.display();
        return result;
    };
    // Non-blocking so that a named pipe without a writer cannot hold the job.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) return failed(AppError::io_errno(errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return failed(AppError::io_errno(errno));
    // A regular file's size is known before reading: an oversize drop is refused unread.
    if (S_ISREG(info.st_mode) && info.st_size > MAX_FILE_BYTES) return failed(too_large(name));
    // Past the limit by one byte is enough to know (a growing file, a device).
    std::size_t expected = S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0;
    auto bytes = read_capped(file.fd, static_cast<std::size_t>(MAX_FILE_BYTES) + 1, expected);
    if (!bytes.ok()) return failed(std::move(bytes).error());
    return import_owned(db, std::move(name), std::move(bytes).value());
}

}  // namespace extract
}  // namespace tolvarin::kb
