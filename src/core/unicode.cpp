// Unicode helpers over UTF-8 text, with ICU's character properties.

#include "core/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tolvarin::unicode {

// Walks UTF-8 text one code point at a time and builds trimming, counting, cutting and cleaning on
// that step. decode_next is the shared step: it moves the caller's offset past what it read and
// gives U+FFFD for an ill-formed sequence, so a loop over it moves on even through broken bytes.
// It needs an offset below the text's size. A real U+FFFD in the text decodes to the same value,
// so to_valid_utf8 and printable look at the source bytes to tell the two apart.
char32_t decode_next(std::string_view text, std::size_t& offset) {
    int32_t i = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    offset = static_cast<std::size_t>(i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// A value UTF-8 cannot encode, such as a surrogate or one above U+10FFFF, sets `error` and leaves
// `out` as it was.
void append_utf8(std::string& out, char32_t c) {
    uint8_t buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto size = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < size) {
        // ASCII bytes skip the decoder, as each is a whole character by itself.
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(bytes, i, size, c);
        if (c < 0) return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        char32_t c = decode_next(text, i);
        // The three bytes EF BF BD are a genuine U+FFFD and are copied like other characters; any
        // other source of U+FFFD was an ill-formed sequence.
        if (c == U'\uFFFD' && !(i - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

namespace {

bool breaks_words(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

// Characters a reader cannot see or that steer how the rest is drawn: controls, direction
// overrides, zero-width and invisible formatting characters, the byte-order mark, soft hyphens,
// tag characters and noncharacters. Joiners are judged apart: they matter inside emoji and words.
bool never_shown(char32_t c) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool direction =
        (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
    const bool invisible = c == 0x00AD || c == 0x200B || (c >= 0x2060 && c <= 0x2064) || c == 0x180E || c == 0xFEFF;
    const bool tag = c >= 0xE0000 && c <= 0xE007F;
    const bool noncharacter = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
    return control || direction || invisible || tag || noncharacter;
}

bool joiner(char32_t c) { return c == 0x200C || c == 0x200D; }

}  // namespace

// One pass that drops, joins or copies each code point. `kept` counts what was written and `seen`
// what was read; the loop goes on after the limit is reached because the final test needs counts
// for the whole input.
std::string printable(std::string_view bytes, std::size_t max_chars) {
    std::string out;
    std::size_t kept = 0;
    std::size_t undecodable = 0;
    std::size_t seen = 0;
    bool space_pending = false;
    bool after_shown = false;  // the last character looked at was kept
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        const char32_t c = decode_next(bytes, i);
        ++seen;
        const bool invalid = c == U'\uFFFD' && bytes.substr(start, i - start) != "\xEF\xBF\xBD";
        if (invalid || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) ++undecodable;
        if (breaks_words(c)) {
            // The space is only noted here and written before the next shown character, so a run
            // gives one space and leading or trailing ones give none.
            space_pending = kept > 0;
            after_shown = false;
            continue;
        }
        if (never_shown(c)) {
            after_shown = false;
            continue;
        }
        if (joiner(c)) {
            // Only one that joins two shown characters stays.
            std::size_t ahead = i;
            const char32_t next = ahead < bytes.size() ? decode_next(bytes, ahead) : U' ';
            // In "a", U+200D, U+200D, "b" the first joiner is dropped because another follows; the
            // second still has `after_shown` set and is kept. At the end of the text `next` is a
            // space, so a final joiner goes too.
            if (!after_shown || breaks_words(next) || never_shown(next) || joiner(next)) continue;
        }
        after_shown = true;
        if (kept >= max_chars) continue;  // still counted, to judge the whole
        if (space_pending) {
            space_pending = false;
            // The space and the character after it need two places. With a limit of 5, "abcd ef"
            // stops at "abcd", and setting `kept` to the limit keeps later characters from filling
            // the free place.
            if (kept + 2 > max_chars) {  // a space with nothing after it
                kept = max_chars;
                continue;
            }
            out += ' ';
            ++kept;
        }
        if (invalid) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, i - start));
        }
        ++kept;
    }
    // More than a quarter undecodable rejects the whole: 2 of 8 passes, 3 of 8 gives "". Empty
    // input has both counts at zero and gives "" as well.
    if (undecodable * 4 > seen) return {};
    return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t c) {
    auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    return type != U_NT_NONE;
}
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_white_space(decode_next(text, next))) break;
        start = next;
    }
    // `end` moves to just after each character that is not white space, so it finishes after the
    // last one. For blank text it stays at `start` and the result is empty.
    std::size_t end = start, i = start;
    while (i < text.size()) {
        char32_t c = decode_next(text, i);
        if (!is_white_space(c)) end = i;
    }
    return std::string(text.substr(start, end - start));
}

bool is_blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_white_space(decode_next(text, i))) return false;
    }
    return true;
}

std::size_t length(std::string_view text) {
    std::size_t count = 0, i = 0;
    while (i < text.size()) {
        decode_next(text, i);
        ++count;
    }
    return count;
}

std::string to_lower(std::string_view text) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same whatever the user's locale; Turkish rules, for
    // one, would lower "I" to a dotless i.
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string prefix(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    while (i < text.size() && count > 0) {
        decode_next(text, i);
        --count;
    }
    return std::string(text.substr(0, i));
}

// Continuation bytes have the form 10xxxxxx, so skipping them reaches the next lead byte. A `from`
// past the end gives the text's size.
std::size_t next_boundary(std::string_view text, std::size_t from) {
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    return std::min(from, text.size());
}

// The result is a view into `text` and lives no longer than its bytes. If the byte at the cut
// continues a character, the cut moves back to that character's start: "é" cut to 1 byte gives an
// empty view.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace tolvarin::unicode
