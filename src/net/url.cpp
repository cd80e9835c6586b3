// Percent-encoding of the parts of a URL that come from data.

#include "net/url.hpp"

namespace tolvarin::net {
namespace {

// Encodes data byte by byte for use in URLs, and decodes it again. The path and query encoders
// share one routine and this one set of plain bytes, so a value is escaped alike in both places.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string encode_unreserved(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, because a negative char from a non-ASCII byte would index outside `kHex`. "/" is
    // 0x2F and becomes "%2F".
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string encode_path_segment(std::string_view segment) { return encode_unreserved(segment); }

std::string encode_query_value(std::string_view value) { return encode_unreserved(value); }

std::string query_string(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        // Each pair adds at least "=", so `out` is non-empty after the first one even when its
        // name is empty.
        if (!out.empty()) out.push_back('&');
        out += encode_query_value(name);
        out.push_back('=');
        out += encode_query_value(value);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist: a trailing "%4" is copied as written.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Together with the loop's own step this passes all three characters. Decoded
                // output is not scanned again, so "%2541" gives "%41", not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace tolvarin::net
