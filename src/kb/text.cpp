// The text rules of the import: Office XML runs, entities, HTML, page clean-up, UTF-8.

#include "kb/extract.hpp"
#include "kb/text_scan.hpp"

namespace tolvarin::kb::extract {
namespace {

// Turns raw document bytes into plain text. utf8_sequence judges one byte sequence at a time for
// is_valid_utf8 and lossy_utf8. replace_all does the entity decoding in unescape_xml, which
// xml_text and html_text both apply to text already separated from its markup. normalize_text
// works on decoded characters and calls none of the others. The functions share no state, and
// those that return text build a new string.
constexpr std::string_view npos_view;

// `at` must not exceed text.size(), or the subtraction wraps around. Only `text` is folded to
// lower case, so a prefix holding a capital letter could not match.
bool starts_with_ascii_ci(std::string_view text, std::size_t at, std::string_view lower_prefix) {
    if (text.size() - at < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_prefix[i]) return false;
    }
    return true;
}

// `from` must not be empty: an empty match would leave `start` where it is and the loop would not
// end. Inserted text is not searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t hit; (hit = text.find(from, start)) != std::string_view::npos; start = hit + from.size()) {
        out.append(text.substr(start, hit - start));
        out.append(to);
    }
    out.append(text.substr(start));
    return out;
}

// Length of the valid UTF-8 sequence at `at`, or 0 when it is invalid; `bad` is then the length
// of the maximal invalid prefix (one U+FFFD replaces it).
std::size_t utf8_sequence(std::string_view s, std::size_t at, std::size_t& bad) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(at);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) return 1;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // The narrowed bounds hold for the second byte alone: after E0 a byte below A0 would be an
        // overlong form, and after ED one above 9F would encode a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        // After F0 a byte below 90 is overlong again; after F4 one above 8F lies past U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (at + i >= s.size()) {
            bad = i;
            return 0;
        }
        unsigned char b = byte(at + i);
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            // The offending byte is not counted, since it may start a character itself: E2 82 41
            // gives bad = 2, and 41 is then read as "A".
            bad = i;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        std::size_t bad = 0;
        std::size_t n = utf8_sequence(bytes, at, bad);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t bad = 0;
        std::size_t n = utf8_sequence(bytes, at, bad);
        if (n > 0) {
            out.append(bytes.substr(at, n));
            at += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // `bad` is at least 1 whenever the length is 0, so the loop moves on after each
            // replacement.
            at += bad;
        }
    }
    return out;
}

std::string unescape_xml(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    std::string out = replace_all(text, "&lt;", "<");
    out = replace_all(out, "&gt;", ">");
    out = replace_all(out, "&quot;", "\"");
    out = replace_all(out, "&apos;", "'");
    // The ampersand comes last so that nothing is decoded twice: "&amp;lt;" becomes "&lt;" and
    // stays that way.
    return replace_all(out, "&amp;", "&");
}

std::string xml_text(std::string_view xml, std::string_view text_tag, std::string_view paragraph_tag) {
    // Left without the closing bracket so that a tag with attributes matches too. Longer names
    // that begin alike also match and are sorted out once the bracket is found.
    const std::string open = "<" + std::string(text_tag);
    const std::string close = "</" + std::string(text_tag) + ">";
    const std::string paragraph_end = "</" + std::string(paragraph_tag) + ">";
    constexpr auto npos = std::string_view::npos;
    std::string out;
    std::size_t cursor = 0;
    // The first hits at or after the cursor, kept between rounds while the cursor has not passed
    // them: re-searching from the cursor every round is quadratic on a long paragraph.
    std::size_t next_open = xml.find(open);
    std::size_t next_end = xml.find(paragraph_end);
    for (;;) {
        if (next_open != npos && next_open < cursor) next_open = xml.find(open, cursor);
        if (next_end != npos && next_end < cursor) next_end = xml.find(paragraph_end, cursor);
        // The nearer of the two hits is handled first, which keeps line breaks in document order.
        // Paragraph ends after the last text tag still add their line breaks.
        if (next_end != npos && (next_open == npos || next_end < next_open)) {
            out += '\n';
            cursor = next_end + paragraph_end.size();
            continue;
        }
        if (next_open == npos) break;
        std::size_t after = next_open + open.size();
        std::size_t gt = xml.find('>', after);
        if (gt == npos) break;
        std::size_t body;
        // With w:t as the tag, a bare w:t, or one followed by a space and attributes, has a body
        // to read. w:tab, w:tbl and a self-closed w:t are stepped over.
        if (gt == after) {
            body = gt + 1;
        } else if (xml[after] == ' ' && xml[gt - 1] != '/') {
            body = gt + 1;
        } else {
            cursor = gt + 1;
            continue;
        }
        std::size_t close_at = xml.find(close, body);
        // A text element without its closing tag ends the scan; what was gathered before it is
        // still returned.
        if (close_at == npos) break;
        out += unescape_xml(xml.substr(body, close_at - body));
        cursor = close_at + close.size();
    }
    return out;
}

std::string html_text(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    bool in_tag = false;
    std::string_view skip_until = npos_view;
    // Byte by byte: every byte of a multi-byte character takes the same path as its first one,
    // since only ASCII bytes change the state.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!skip_until.empty()) {
            // This matches at the first character of the closing tag. in_tag is still true from
            // the opening tag, so the rest of the closing tag is dropped too.
            if (starts_with_ascii_ci(text, i, skip_until)) skip_until = npos_view;
            continue;
        }
        if (c == '<') {
            if (starts_with_ascii_ci(text, i, "<script")) {
                skip_until = "</script>";
            } else if (starts_with_ascii_ci(text, i, "<style")) {
                skip_until = "</style>";
            } else if (starts_with_ascii_ci(text, i, "<br") || starts_with_ascii_ci(text, i, "</p") ||
                       starts_with_ascii_ci(text, i, "</div") || starts_with_ascii_ci(text, i, "</li")) {
                kept += '\n';
            }
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            kept += c;
        }
    }
    // Entities are decoded only once the tags are gone; decoded earlier, an escaped less-than sign
    // would be taken for the start of a tag.
    return replace_all(unescape_xml(kept), "&nbsp;", " ");
}

// Separators are written only when the next word arrives, so none is left at either end: "  a  b
// \n\n\n c " becomes "a b\n\nc".
std::string normalize_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool line_started = false;  // a word of this line is in the output
    bool need_space = false;    // white space since the line's last word
    bool blank_seen = false;    // an empty line since the last line that was appended
    for (std::size_t at = 0; at < text.size();) {
        std::size_t start = at;
        char32_t c = detail::next_char(text, at);
        if (c == '\n') {
            // The newline that ends a line with words does not count as blank; a further one does,
            // even with spaces between them.
            if (!line_started) blank_seen = true;
            line_started = false;
            need_space = false;
            continue;
        }
        if (detail::is_space(c)) {
            // White space before a line's first word sets nothing, which drops indentation.
            need_space = line_started;
            continue;
        }
        if (!line_started) {
            if (!out.empty()) out += blank_seen ? "\n\n" : "\n";
            blank_seen = false;
            line_started = true;
        } else if (need_space) {
            out += ' ';
        }
        need_space = false;
        switch (c) {
            // Typographic ligatures become separate letters, so that a word set with one compares
            // equal to the same word typed normally.
            case 0xFB00: out += "ff"; break;
            case 0xFB01: out += "fi"; break;
            case 0xFB02: out += "fl"; break;
            case 0xFB03: out += "ffi"; break;
            case 0xFB04: out += "ffl"; break;
            case 0xFB05:
            case 0xFB06: out += "st"; break;
            // next_char has already moved `at` past the character, so this copies its original
            // bytes.
            default: out.append(text.substr(start, at - start));
        }
    }
    return out;
}

}  // namespace tolvarin::kb::extract
