// Text recognition with Tesseract (LSTM engine) through its C++ API; images are read by Leptonica.

#include "platform/text_recognition.hpp"

#include "core/unicode.hpp"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <mutex>

namespace tolvarin::platform {
namespace {

AppError recognition_error(const std::string& detail) { return AppError::message("text recognition: " + detail); }

struct PixDestroyer {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};

// Lines of the recognised page in the engine's order.
std::string page_lines(tesseract::TessBaseAPI& api) {
    std::string text;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it || it->Empty(tesseract::RIL_TEXTLINE)) return text;
    do {
        std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!line) continue;
        auto trimmed = unicode::trim(line.get());
        if (trimmed.empty()) continue;
        if (!text.empty()) text += '\n';
        text += trimmed;
    } while (it->Next(tesseract::RIL_TEXTLINE));
    return text;
}

}  // namespace

struct TextEngine::Impl {
    std::optional<std::string> datapath;
    std::mutex mutex;  // the engine is not thread-safe: one recognition at a time
    std::unique_ptr<tesseract::TessBaseAPI> api;

    Status set_up() {
        // Leptonica reports unreadable images on stderr; the caller gets the error instead.
        setMsgSeverity(L_SEVERITY_NONE);
        auto made = std::make_unique<tesseract::TessBaseAPI>();
        if (made->Init(datapath ? datapath->c_str() : nullptr, kTextLanguages, tesseract::OEM_LSTM_ONLY) != 0) {
            return recognition_error(std::string("the language data for ") + kTextLanguages + " could not be loaded");
        }
        made->SetPageSegMode(tesseract::PSM_AUTO);
        api = std::move(made);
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
    if (!impl_->api) TRY(impl_->set_up());
    std::unique_ptr<Pix, PixDestroyer> pix(pixReadMem(encoded.data(), encoded.size()));
    if (!pix) return recognition_error("the image could not be read");

    auto& api = *impl_->api;
    // Tesseract's OpenMP loops would start a team of spinning threads for no gain in time; this
    // setting belongs to the calling thread, so it is made before every recognition.
    omp_set_max_active_levels(0);
    api.SetImage(pix.get());
    // Screens carry no resolution; without one Tesseract warns on every pass and guesses.
    api.SetSourceResolution(96);
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        return recognition_error("Tesseract could not recognise the image");
    }
    std::string text = page_lines(api);
    api.Clear();
    return text;
}

Result<std::string> recognize_image_text(std::span<const std::uint8_t> encoded) {
    return TextEngine::shared().recognize(encoded);
}

}  // namespace tolvarin::platform
