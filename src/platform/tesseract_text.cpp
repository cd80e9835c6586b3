// Text recognition with Tesseract (LSTM engine) through its C++ API; images are read by Leptonica.

#include "platform/text_recognition.hpp"

#include "core/unicode.hpp"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cstddef>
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

// A screen with no colour at all (a JPEG of grey pixels decodes with equal channels) goes to
// Tesseract as one grey channel. It reads the same: its per-channel thresholds are all one, and
// the grey it makes of each scaled colour line is that channel exactly. What it saves is the work
// on three channels, most of all the lossless copy it keeps of every line image per try.
Pix* grey_if_achromatic(Pix* pix) {
    // Four channels: Tesseract blends the alpha away first, which one channel would not show.
    if (pixGetDepth(pix) != 32 || pixGetSpp(pix) != 3 || pixGetColormap(pix)) return nullptr;
    const l_int32 width = pixGetWidth(pix), height = pixGetHeight(pix), wpl = pixGetWpl(pix);
    const l_uint32* data = pixGetData(pix);
    for (l_int32 y = 0; y < height; ++y) {
        const l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
        for (l_int32 x = 0; x < width; ++x) {
            const l_uint32 px = line[x];
            const l_uint32 red = (px >> L_RED_SHIFT) & 0xff;
            if (((px >> L_GREEN_SHIFT) & 0xff) != red || ((px >> L_BLUE_SHIFT) & 0xff) != red) return nullptr;
        }
    }
    return pixGetRGBComponent(pix, COLOR_RED);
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
    if (Pix* grey = grey_if_achromatic(pix.get())) pix.reset(grey);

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
