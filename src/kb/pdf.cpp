// PDF text through poppler-cpp, from the bytes in memory. Poppler is loaded by the first PDF read
// rather than linked (see platform/shared_library.hpp): a start that imports nothing does not pay
// for it and the libraries it brings.
//
// Its interface is C++ only. Its functions are found by their exported (mangled) names; a member
// function is called as a plain function taking the object first, which is how the C++ ABI of
// this platform (Itanium, x86-64 and AArch64 alike) passes `this`. The names and the library's SONAME
// are fixed for one ABI of the library; a library without them gives an error, not a crash.

#include "core/log.hpp"
#include "kb/office.hpp"
#include "platform/shared_library.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

namespace tolvarin::kb::extract {
namespace {

constexpr const char* kTarget = "tolvarin_lib::kb";

struct Poppler {
    // poppler::set_debug_error_function(debug_func, void*)
    void (*set_debug_error_function)(poppler::debug_func, void*);
    // poppler::document::load_from_raw_data(const char*, int, const std::string&, const std::string&)
    poppler::document* (*load_from_raw_data)(const char*, int, const std::string&, const std::string&);
    // poppler::document::~document(), is_locked() const, pages() const, create_page(int) const
    void (*document_destroy)(poppler::document*);
    bool (*is_locked)(const poppler::document*);
    int (*pages)(const poppler::document*);
    poppler::page* (*create_page)(const poppler::document*, int);
    // poppler::page::~page(), text(const rectf&) const
    void (*page_destroy)(poppler::page*);
    poppler::ustring (*text)(const poppler::page*, const poppler::rectf&);
    // poppler::ustring::to_utf8() const, ~ustring()
    poppler::byte_array (*to_utf8)(const poppler::ustring*);
    void (*ustring_destroy)(poppler::ustring*);
};

Result<Poppler> load_poppler() {
    const auto library = TRY(platform::SharedLibrary::open(TOLVARIN_POPPLER_CPP_SONAME));
    Poppler p;
#define TOLVARIN_LOAD(field, name) p.field = TRY(library.function<std::remove_pointer_t<decltype(p.field)>>(name))
    TOLVARIN_LOAD(set_debug_error_function,
                  "_ZN7poppler24set_debug_error_functionEPFvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPvES8_");
    TOLVARIN_LOAD(load_from_raw_data,
                  "_ZN7poppler8document18load_from_raw_dataEPKciRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESA_");
    TOLVARIN_LOAD(document_destroy, "_ZN7poppler8documentD1Ev");
    TOLVARIN_LOAD(is_locked, "_ZNK7poppler8document9is_lockedEv");
    TOLVARIN_LOAD(pages, "_ZNK7poppler8document5pagesEv");
    TOLVARIN_LOAD(create_page, "_ZNK7poppler8document11create_pageEi");
    TOLVARIN_LOAD(page_destroy, "_ZN7poppler4pageD1Ev");
    TOLVARIN_LOAD(text, "_ZNK7poppler4page4textERKNS_9rectangleIdEE");
    TOLVARIN_LOAD(to_utf8, "_ZNK7poppler7ustring7to_utf8Ev");
    TOLVARIN_LOAD(ustring_destroy, "_ZN7poppler7ustringD1Ev");
#undef TOLVARIN_LOAD
    // Poppler prints its complaints about damaged files to stderr unless told otherwise.
    p.set_debug_error_function(
        [](const std::string& message, void*) { log::debug(kTarget, "poppler: {}", message); }, nullptr);
    return p;
}

// Loaded once; a failed load is tried again by the next PDF (the library may have been installed).
Result<const Poppler*> poppler_api() {
    static std::mutex mutex;
    static std::optional<Poppler> loaded;
    std::lock_guard lock(mutex);
    if (!loaded) {
        auto made = load_poppler();
        if (!made.ok()) return AppError::message("the PDF could not be read: " + made.error().display());
        loaded = *made;
    }
    return &*loaded;
}

}  // namespace

Result<std::vector<ExtractedPage>> pdf_pages(std::string_view bytes) {
    auto unreadable = [](const char* why) { return AppError::invalid(std::string("the PDF could not be read: ") + why); };
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return unreadable("the file is too large");
    const Poppler& p = *TRY(poppler_api());
    // The objects were made by the library's operator new; its destructors run here, then the
    // memory goes back the same way.
    auto drop_document = [&p](poppler::document* d) {
        p.document_destroy(d);
        ::operator delete(d);
    };
    auto drop_page = [&p](poppler::page* page) {
        p.page_destroy(page);
        ::operator delete(page);
    };
    std::unique_ptr<poppler::document, decltype(drop_document)> document(
        p.load_from_raw_data(bytes.data(), static_cast<int>(bytes.size()), std::string(), std::string()), drop_document);
    if (!document) return unreadable("the file is damaged or not a PDF");
    // A locked document loads, but every page reads as empty: that is not a missing text layer.
    if (p.is_locked(document.get())) return unreadable("the file is protected by a password");
    std::vector<ExtractedPage> pages;
    int count = p.pages(document.get());
    pages.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<poppler::page, decltype(drop_page)> page(p.create_page(document.get(), i), drop_page);
        std::string text;
        if (page) {
            // The string is made in place and ended by the library's own destructor (the class has
            // no inline one to call).
            alignas(poppler::ustring) unsigned char storage[sizeof(poppler::ustring)];
            auto drop_line = [&p](poppler::ustring* line) { p.ustring_destroy(line); };
            std::unique_ptr<poppler::ustring, decltype(drop_line)> line(
                new (storage) poppler::ustring(p.text(page.get(), poppler::rectf())), drop_line);
            auto utf8 = p.to_utf8(line.get());
            text.assign(utf8.begin(), utf8.end());
        }
        pages.push_back({std::move(text), static_cast<std::uint32_t>(i + 1)});
    }
    return pages;
}

}  // namespace tolvarin::kb::extract
