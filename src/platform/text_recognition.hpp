#pragma once
// Reading the text of an image (JPEG or PNG bytes) with Tesseract's LSTM engine in Russian,
// English and Spanish, dictionaries on.
//
// The engine is set up once, at the first recognition, and reused by every later one; it is not
// thread-safe, so recognitions run one at a time. Each runs on the calling thread only: Debian's
// Tesseract would otherwise start OpenMP threads that spin for no gain.

#include "core/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tolvarin::platform {

inline constexpr const char* kTextLanguages = "rus+eng+spa";

class TextEngine {
public:
    // `datapath`: the folder holding the .traineddata files; none: Tesseract's own choice
    // (TESSDATA_PREFIX, else the system's folder).
    explicit TextEngine(std::optional<std::string> datapath = std::nullopt);
    ~TextEngine();
    TextEngine(const TextEngine&) = delete;
    TextEngine& operator=(const TextEngine&) = delete;

    // The recognised lines in Tesseract's order, each trimmed, empty ones left out, joined with
    // "\n". Errors read "text recognition: {}" (language data missing, an image it cannot read).
    // A failed set-up is tried again at the next call (the data may have been installed since).
    Result<std::string> recognize(std::span<const std::uint8_t> encoded);

    // The process's engine, kept for its whole life.
    static TextEngine& shared();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// TextEngine::shared().recognize(encoded).
Result<std::string> recognize_image_text(std::span<const std::uint8_t> encoded);


}  // namespace tolvarin::platform
