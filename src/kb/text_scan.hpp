#pragma once
// Small UTF-8 scanning helpers shared by the extractor and the chunker, with an ASCII fast path
// (documents are mostly ASCII and these run over every byte of a 50 MB file).

#include "core/unicode.hpp"

#include <cstddef>
#include <string_view>

namespace tolvarin::kb::detail {

inline bool is_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return unicode::is_white_space(c);
}

// The code point at `at`, advancing it.
inline char32_t next_char(std::string_view text, std::size_t& at) {
    unsigned char b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
        ++at;
        return b;
    }
    return unicode::decode_next(text, at);
}

// Code points in the text (an invalid byte counts one).
inline std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char b : text) n += (b & 0xC0) != 0x80;
    return n;
}

// The byte offset of the first non-space character at or after `from`.
inline std::size_t skip_space(std::string_view text, std::size_t from) {
    while (from < text.size()) {
        std::size_t next = from;
        if (!is_space(next_char(text, next))) break;
        from = next;
    }
    return from;
}

// The text without white space at either end.
inline std::string_view trim_view(std::string_view text) {
    std::size_t start = skip_space(text, 0);
    std::size_t end = start;
    for (std::size_t at = start; at < text.size();) {
        if (!is_space(next_char(text, at))) end = at;
    }
    return text.substr(start, end - start);
}

}  // namespace tolvarin::kb::detail
