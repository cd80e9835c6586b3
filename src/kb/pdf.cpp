// PDF text through poppler-cpp, from the bytes in memory.

#include "core/log.hpp"
#include "kb/office.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

namespace tolvarin::kb::extract {
namespace {

constexpr const char* kTarget = "tolvarin_lib::kb";

// Poppler prints its complaints about damaged files to stderr unless told otherwise.
void route_poppler_messages() {
    static std::once_flag once;
    std::call_once(once, [] {
        poppler::set_debug_error_function(
            [](const std::string& message, void*) { log::debug(kTarget, "poppler: {}", message); }, nullptr);
    });
}

}  // namespace

Result<std::vector<ExtractedPage>> pdf_pages(std::string_view bytes) {
    route_poppler_messages();
    auto unreadable = [](const char* why) { return AppError::invalid(std::string("the PDF could not be read: ") + why); };
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return unreadable("the file is too large");
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) return unreadable("the file is damaged or not a PDF");
    // A locked document loads, but every page reads as empty: that is not a missing text layer.
    if (document->is_locked()) return unreadable("the file is protected by a password");
    std::vector<ExtractedPage> pages;
    int count = document->pages();
    pages.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        std::string text;
        if (page) {
            auto utf8 = page->text().to_utf8();
            text.assign(utf8.begin(), utf8.end());
        }
        pages.push_back({std::move(text), static_cast<std::uint32_t>(i + 1)});
    }
    return pages;
}

}  // namespace tolvarin::kb::extract
