#include "core/json.hpp"

#include <unordered_set>
#include <vector>

namespace tolvarin::json {
namespace {

struct DuplicateKey {
    std::string key;
};

// nlohmann's messages carry a "[json.exception...] parse error at line L, column C: " prefix;
// we keep only the description and give the position our own way.
std::string description_of(const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    auto colon = what.find(": ");
    if (what.rfind("[json.exception", 0) == 0 && colon != std::string::npos) what = what.substr(colon + 2);
    return what;
}

bool only_whitespace(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

template <class J>
bool equal_impl(const J& a, const J& b) {
    using T = nlohmann::detail::value_t;
    const bool a_int = a.type() == T::number_integer || a.type() == T::number_unsigned;
    const bool b_int = b.type() == T::number_integer || b.type() == T::number_unsigned;
    if (a_int && b_int) {
        if (a.type() == b.type()) return a == b;
        // one signed, one unsigned: equal only when the signed one is non-negative and matches
        const auto& s = a.type() == T::number_integer ? a : b;
        const auto& u = a.type() == T::number_integer ? b : a;
        auto sv = s.template get<std::int64_t>();
        return sv >= 0 && static_cast<std::uint64_t>(sv) == u.template get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !equal_impl(it.value(), *other)) return false;
            }
            return true;
        }
        case T::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!equal_impl(a[i], b[i])) return false;
            }
            return true;
        }
        default: return a == b;
    }
}

}  // namespace

std::string ParseError::text() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::pair<std::uint64_t, std::uint64_t> position_of(std::string_view text, std::size_t offset) {
    std::uint64_t line = 1, column = 0;
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 0;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return {line, column};
}

std::variant<Value, ParseError> parse_strict(std::string_view text) {
    if (only_whitespace(text)) {
        auto [line, column] = position_of(text, text.size());
        return ParseError{"EOF while parsing a value", line, column};
    }
    // One set of seen keys per open object, to refuse a repeated key.
    std::vector<std::unordered_set<std::string>> seen;
    auto callback = [&seen](int, nlohmann::json::parse_event_t event, Value& parsed) {
        switch (event) {
            case nlohmann::json::parse_event_t::object_start: seen.emplace_back(); break;
            case nlohmann::json::parse_event_t::object_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case nlohmann::json::parse_event_t::key: {
                auto key = parsed.get<std::string>();
                if (!seen.empty() && !seen.back().insert(key).second) throw DuplicateKey{key};
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        return Value::parse(text.begin(), text.end(), callback, true, false);
    } catch (const DuplicateKey& d) {
        // The parser's exact position is not exposed at a callback; find the repeated key's
        // second occurrence by re-scanning with a position-reporting pass.
        std::size_t offset = text.size();
        std::string needle = nlohmann::json(d.key).dump();
        std::size_t first = text.find(needle);
        if (first != std::string_view::npos) {
            std::size_t second = text.find(needle, first + needle.size());
            if (second != std::string_view::npos) offset = second + needle.size();
        }
        auto [line, column] = position_of(text, offset);
        return ParseError{"duplicate key `" + d.key + "`", line, column};
    } catch (const nlohmann::json::parse_error& e) {
        std::size_t offset = e.byte == 0 ? 0 : e.byte - 1;
        std::string message = description_of(e);
        if (message.find("expected end of input") != std::string::npos) {
            message = "trailing characters";
        } else if (e.byte >= text.size() && message.find("unexpected end of input") != std::string::npos) {
            message = "EOF while parsing a value";
        }
        auto [line, column] = position_of(text, offset + 1);
        return ParseError{message, line, column};
    }
}

Result<Value> parse(std::string_view text) {
    auto parsed = parse_strict(text);
    if (auto* error = std::get_if<ParseError>(&parsed)) return error->to_app_error();
    return std::move(std::get<Value>(parsed));
}

bool values_equal(const Value& a, const Value& b) { return equal_impl(a, b); }
bool values_equal(const nlohmann::json& a, const nlohmann::json& b) { return equal_impl(a, b); }

std::string compact(const Value& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string pretty(const Value& value) { return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace tolvarin::json
