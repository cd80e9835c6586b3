#pragma once
// Small text helpers shared by the tool runners.

#include "core/error.hpp"
#include "core/unicode.hpp"

#include <string>
#include <string_view>

namespace tolvarin::llm::cli {

inline bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t before = at;
        char32_t c = unicode::decode_next(text, at);
        // A real U+FFFD is three bytes (EF BF BD); a shorter step is a replaced invalid byte.
        if (c == 0xFFFD && !(at - before == 3 && text.substr(before, 3) == "\xEF\xBF\xBD")) return false;
    }
    return true;
}

// Invalid UTF-8 sequences replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) unicode::append_utf8(out, unicode::decode_next(bytes, at));
    return out;
}

// Trailing white space removed.
inline std::string trim_end(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = unicode::decode_next(text, at);
        if (!unicode::is_white_space(c)) end = at;
    }
    return std::string(text.substr(0, end));
}

// A child's error output as lines: each ends in "\n", a "\r" before it dropped.
inline std::string stderr_lines(std::string_view raw) {
    std::string text = lossy_utf8(raw);
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.append(line);
        out += '\n';
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// An error as told to the user: its text, or the full display where it has none.
inline std::string error_text(const AppError& error) {
    return error.text().empty() ? error.display() : error.text();
}

}  // namespace tolvarin::llm::cli
