// Masking secrets in texts bound for the log or an error message.

#include "core/redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tolvarin {
namespace {

// Characters of a token, key or query value.
bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' ||
           c == '/' || c == '=' || c == '%';
}

std::size_t token_end(std::string_view text, std::size_t from) {
    while (from < text.size() && is_token_char(text[from])) ++from;
    return from;
}

// `word` must be given in lower case, as only the text's side is lowered.
bool iequal_at(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
}

void mask_secret(std::string& text, std::string_view secret) {
    // This also keeps out an empty secret, which find would match again and again without end.
    if (secret.size() < 4) return;  // too short to tell from ordinary words
    // The search resumes behind the marker: a secret such as "redact" would otherwise be found
    // inside its own replacement for ever.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
        text.replace(at, secret.size(), kRedacted);
}

}  // namespace

// Known secrets go first, on a copy; one pass from left to right then looks for shapes. A rule
// that matches writes the marker and jumps past the credential, anything else is copied a
// character at a time.
std::string redact(std::string_view input, std::initializer_list<std::string_view> secrets) {
    std::string text(input);
    for (auto secret : secrets) mask_secret(text, secret);

    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // "Bearer <credential>", in any letter case.
        if (iequal_at(text, i, "bearer ") && (i == 0 || !is_token_char(text[i - 1]))) {
            std::size_t start = i + 7;
            while (start < text.size() && text[start] == ' ') ++start;
            std::size_t end = token_end(text, start);
            // With no token character after the spaces this rule masks nothing. That is also the
            // case for a "Bearer [redacted]" left by the first step, as '[' is no token character.
            if (end > start) {
                out.append(text, i, start - i);
                out += kRedacted;
                i = end;
                continue;
            }
        }
        // API keys by their shape: "sk-" and at least 8 more token characters.
        if (iequal_at(text, i, "sk-") && (i == 0 || !is_token_char(text[i - 1]))) {
            std::size_t end = token_end(text, i);
            // The length includes the prefix, so 3 + 8 = 11: "sk-abcdefgh" is masked and
            // "sk-abcdefg" stays.
            if (end - i >= 11) {
                out += kRedacted;
                i = end;
                continue;
            }
        }
        // Query values of secrets: token=, access_token=, device_token=, api_key=, key=.
        if (text[i] == '=' && i > 0) {
            // Walks back over the name, which has already been copied to `out`; in
            // "a=1&api_key=xyz" it stops at '&' and yields "api_key".
            std::size_t name_start = i;
            while (name_start > 0 && (std::isalnum(static_cast<unsigned char>(text[name_start - 1])) ||
                                      text[name_start - 1] == '_' || text[name_start - 1] == '-'))
                --name_start;
            std::string name;
            for (std::size_t k = name_start; k < i; ++k)
                name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[k]))));
            // "key" must match in full so that "monkey=" is left alone, while the endings cover
            // names such as "device_token".
            const bool secret_name = name == "key" || name.ends_with("token") || name.ends_with("api_key") ||
                                     name.ends_with("apikey") || name == "secret" || name == "password";
            std::size_t end = i + 1;
            while (end < text.size() && is_token_char(text[end]) && text[end] != '&') ++end;
            if (secret_name && end > i + 1) {
                out += '=';
                out += kRedacted;
                i = end;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

}  // namespace tolvarin
