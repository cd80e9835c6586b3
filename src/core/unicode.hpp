#pragma once
// Unicode helpers over UTF-8 text, with the character properties of ICU.

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvarin::unicode {

// Removes leading and trailing characters with the White_Space property.
std::string trim(std::string_view text);
bool is_blank(std::string_view text);
// Number of code points (invalid bytes count one each).
std::size_t length(std::string_view text);
// Full Unicode lower-casing (root locale).
std::string to_lower(std::string_view text);
// The first `count` code points.
std::string prefix(std::string_view text, std::size_t count);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);
// The shortest suffix start at or after `from` that lies on a character boundary.
std::size_t next_boundary(std::string_view text, std::size_t from);

bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// The text with each invalid UTF-8 sequence replaced by U+FFFD, so it can go into JSON or a log.
std::string to_valid_utf8(std::string_view text);

// Text fit to show a person, made from bytes another program sent (an error page, a message):
// invalid UTF-8 replaced by U+FFFD, control and bidirectional-override characters dropped, line
// breaks, tabs and runs of spaces made one space, at most `max_chars` code points. Bytes that are
// mostly not text (a compressed or binary body) give "".
std::string printable(std::string_view bytes, std::size_t max_chars);

// Decodes the code point at `offset`, advancing it; invalid bytes decode as U+FFFD.
char32_t decode_next(std::string_view text, std::size_t& offset);
void append_utf8(std::string& out, char32_t c);

}  // namespace tolvarin::unicode
