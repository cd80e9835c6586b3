// Text recognition with Tesseract (LSTM engine) through its C interface; images are read by
// Leptonica. Both are loaded by the first recognition (see shared_library.hpp): their headers
// give the functions' types, the libraries themselves are not linked.

#include "platform/text_recognition.hpp"

#include "core/unicode.hpp"
#include "platform/shared_library.hpp"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/capi.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>

namespace tolvarin::platform {
namespace {

AppError recognition_error(const std::string& detail) { return AppError::message("text recognition: " + detail); }

// The functions used, from Tesseract and the Leptonica it was built with.
struct Api {
    decltype(&::pixReadMem) pixReadMem;
    decltype(&::pixDestroy) pixDestroy;
    decltype(&::pixGetDepth) pixGetDepth;
    decltype(&::pixGetSpp) pixGetSpp;
    decltype(&::pixGetColormap) pixGetColormap;
    decltype(&::pixGetWidth) pixGetWidth;
    decltype(&::pixGetHeight) pixGetHeight;
    decltype(&::pixGetWpl) pixGetWpl;
    decltype(&::pixGetData) pixGetData;
    decltype(&::pixGetRGBComponent) pixGetRGBComponent;
    decltype(&::setMsgSeverity) setMsgSeverity;
    decltype(&::TessBaseAPICreate) create;
    decltype(&::TessBaseAPIDelete) destroy;
    decltype(&::TessBaseAPIInit2) init;
    decltype(&::TessBaseAPISetPageSegMode) setPageSegMode;
    decltype(&::TessBaseAPISetImage2) setImage;
    decltype(&::TessBaseAPISetSourceResolution) setSourceResolution;
    decltype(&::TessBaseAPIRecognize) recognize;
    decltype(&::TessBaseAPIGetIterator) getIterator;
    decltype(&::TessBaseAPIClear) clear;
    decltype(&::TessResultIteratorGetUTF8Text) lineText;
    decltype(&::TessResultIteratorNext) next;
    decltype(&::TessResultIteratorDelete) deleteIterator;
    decltype(&::TessDeleteText) deleteText;
    // A Tesseract built without OpenMP has none.
    decltype(&::omp_set_max_active_levels) ompSetMaxActiveLevels = nullptr;
};

Result<Api> load_api() {
    const auto tesseract = TRY(SharedLibrary::open(TOLVARIN_TESSERACT_SONAME));
    const auto leptonica = TRY(SharedLibrary::open(TOLVARIN_LEPTONICA_SONAME));
    Api api;
#define TOLVARIN_LOAD(library, field, name) \
    api.field = TRY(library.function<std::remove_pointer_t<decltype(api.field)>>(#name))
    TOLVARIN_LOAD(leptonica, pixReadMem, pixReadMem);
    TOLVARIN_LOAD(leptonica, pixDestroy, pixDestroy);
    TOLVARIN_LOAD(leptonica, pixGetDepth, pixGetDepth);
    TOLVARIN_LOAD(leptonica, pixGetSpp, pixGetSpp);
    TOLVARIN_LOAD(leptonica, pixGetColormap, pixGetColormap);
    TOLVARIN_LOAD(leptonica, pixGetWidth, pixGetWidth);
    TOLVARIN_LOAD(leptonica, pixGetHeight, pixGetHeight);
    TOLVARIN_LOAD(leptonica, pixGetWpl, pixGetWpl);
    TOLVARIN_LOAD(leptonica, pixGetData, pixGetData);
    TOLVARIN_LOAD(leptonica, pixGetRGBComponent, pixGetRGBComponent);
    TOLVARIN_LOAD(leptonica, setMsgSeverity, setMsgSeverity);
    TOLVARIN_LOAD(tesseract, create, TessBaseAPICreate);
    TOLVARIN_LOAD(tesseract, destroy, TessBaseAPIDelete);
    TOLVARIN_LOAD(tesseract, init, TessBaseAPIInit2);
    TOLVARIN_LOAD(tesseract, setPageSegMode, TessBaseAPISetPageSegMode);
    TOLVARIN_LOAD(tesseract, setImage, TessBaseAPISetImage2);
    TOLVARIN_LOAD(tesseract, setSourceResolution, TessBaseAPISetSourceResolution);
    TOLVARIN_LOAD(tesseract, recognize, TessBaseAPIRecognize);
    TOLVARIN_LOAD(tesseract, getIterator, TessBaseAPIGetIterator);
    TOLVARIN_LOAD(tesseract, clear, TessBaseAPIClear);
    TOLVARIN_LOAD(tesseract, lineText, TessResultIteratorGetUTF8Text);
    TOLVARIN_LOAD(tesseract, next, TessResultIteratorNext);
    TOLVARIN_LOAD(tesseract, deleteIterator, TessResultIteratorDelete);
    TOLVARIN_LOAD(tesseract, deleteText, TessDeleteText);
#undef TOLVARIN_LOAD
    // Looked up through Tesseract's own dependencies, where its OpenMP runtime is.
    auto omp = tesseract.function<std::remove_pointer_t<decltype(api.ompSetMaxActiveLevels)>>("omp_set_max_active_levels");
    if (omp.ok()) api.ompSetMaxActiveLevels = *omp;
    return api;
}

// The process's one copy, loaded by the first call that gets it; a failed load is tried again
// at the next call (the libraries may have been installed since).
Result<const Api*> shared_api() {
    static std::mutex mutex;
    static std::optional<Api> api;
    std::lock_guard lock(mutex);
    if (!api) {
        auto loaded = load_api();
        if (!loaded.ok()) return recognition_error(loaded.error().display());
        api = *loaded;
    }
    return &*api;
}

struct PixDestroyer {
    const Api* api;
    void operator()(Pix* pix) const { api->pixDestroy(&pix); }
};

// Lines of the recognised page in the engine's order.
std::string page_lines(const Api& api, TessBaseAPI* engine) {
    std::string text;
    TessResultIterator* it = api.getIterator(engine);
    if (!it) return text;
    // A page whose first element holds no text line (none at all, or an image) reads as empty.
    for (bool first = true;; first = false) {
        char* line = api.lineText(it, tesseract::RIL_TEXTLINE);
        if (!line && first) break;
        if (line) {
            auto trimmed = unicode::trim(line);
            if (!trimmed.empty()) {
                if (!text.empty()) text += '\n';
                text += trimmed;
            }
            api.deleteText(line);
        }
        if (!api.next(it, tesseract::RIL_TEXTLINE)) break;
    }
    api.deleteIterator(it);
    return text;
}

// A screen with no colour at all (a JPEG of grey pixels decodes with equal channels) goes to
// Tesseract as one grey channel. It reads the same: its per-channel thresholds are all one, and
// the grey it makes of each scaled colour line is that channel exactly. What it saves is the work
// on three channels, most of all the lossless copy it keeps of every line image per try.
Pix* grey_if_achromatic(const Api& api, Pix* pix) {
    // Four channels: Tesseract blends the alpha away first, which one channel would not show.
    if (api.pixGetDepth(pix) != 32 || api.pixGetSpp(pix) != 3 || api.pixGetColormap(pix)) return nullptr;
    const l_int32 width = api.pixGetWidth(pix), height = api.pixGetHeight(pix), wpl = api.pixGetWpl(pix);
    const l_uint32* data = api.pixGetData(pix);
    for (l_int32 y = 0; y < height; ++y) {
        const l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
        for (l_int32 x = 0; x < width; ++x) {
            const l_uint32 px = line[x];
            const l_uint32 red = (px >> L_RED_SHIFT) & 0xff;
            if (((px >> L_GREEN_SHIFT) & 0xff) != red || ((px >> L_BLUE_SHIFT) & 0xff) != red) return nullptr;
        }
    }
    return api.pixGetRGBComponent(pix, COLOR_RED);
}

}  // namespace

struct TextEngine::Impl {
    std::optional<std::string> datapath;
    std::mutex mutex;  // the engine is not thread-safe: one recognition at a time
    const Api* api = nullptr;
    TessBaseAPI* engine = nullptr;

    ~Impl() {
        if (engine) api->destroy(engine);
    }

    Status set_up() {
        api = TRY(shared_api());
        // Leptonica reports unreadable images on stderr; the caller gets the error instead.
        api->setMsgSeverity(L_SEVERITY_NONE);
        TessBaseAPI* made = api->create();
        if (api->init(made, datapath ? datapath->c_str() : nullptr, kTextLanguages, tesseract::OEM_LSTM_ONLY) != 0) {
            api->destroy(made);
            return recognition_error(std::string("the language data for ") + kTextLanguages + " could not be loaded");
        }
        api->setPageSegMode(made, tesseract::PSM_AUTO);
        engine = made;
        return {};
    }
};

TextEngine::TextEngine(std::optional<std::string> datapath) : impl_(std::make_unique<Impl>()) {
    impl_->datapath = std::move(datapath);
}

TextEngine::~TextEngine() = default;

TextEngine& TextEngine::shared() {
    static TextEngine* engine = new TextEngine();  // the loaded models live as long as the process
    return *engine;
}

Result<std::string> TextEngine::recognize(std::span<const std::uint8_t> encoded) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->engine) TRY(impl_->set_up());
    const Api& api = *impl_->api;
    std::unique_ptr<Pix, PixDestroyer> pix(api.pixReadMem(encoded.data(), encoded.size()), PixDestroyer{&api});
    if (!pix) return recognition_error("the image could not be read");
    if (Pix* grey = grey_if_achromatic(api, pix.get())) pix.reset(grey);

    TessBaseAPI* engine = impl_->engine;
    // Tesseract's OpenMP loops would start a team of spinning threads for no gain in time; this
    // setting belongs to the calling thread, so it is made before every recognition.
    if (api.ompSetMaxActiveLevels) api.ompSetMaxActiveLevels(0);
    api.setImage(engine, pix.get());
    // Screens carry no resolution; without one Tesseract warns on every pass and guesses.
    api.setSourceResolution(engine, 96);
    if (api.recognize(engine, nullptr) != 0) {
        api.clear(engine);
        return recognition_error("Tesseract could not recognise the image");
    }
    std::string text = page_lines(api, engine);
    api.clear(engine);
    return text;
}

Result<std::string> recognize_image_text(std::span<const std::uint8_t> encoded) {
    return TextEngine::shared().recognize(encoded);
}

}  // namespace tolvarin::platform
