#pragma once
// Strict JSON reading over nlohmann: a repeated key, trailing characters, a NUL byte, a number
// out of range or nesting deeper than kMaxDepth are errors, and every error carries the line and
// column of the fault. No library exception leaves the reader, and error texts are valid UTF-8.

#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace tolvarin::json {

using Value = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused ("recursion limit exceeded"); it holds
// for every JSON that comes from outside (IPC bodies, provider, server and service answers).
inline constexpr std::size_t kMaxDepth = 512;

struct ParseError {
    std::string message;  // without the position
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    // "message at line L column C"
    std::string text() const;
    AppError to_app_error() const { return AppError::json(message, line, column); }
};

// Parses a complete JSON text; the error, if any, says what and where.
std::variant<Value, ParseError> parse_strict(std::string_view text);
// The same as a Result carrying AppError::Json.
Result<Value> parse(std::string_view text);

// A peer's JSON read leniently (a repeated key keeps its last value) but within the same limits;
// none when the text is not one JSON value. For the many small chunks of a streamed answer.
std::optional<nlohmann::json> parse_lenient(std::string_view text);

// Line and column (both from 1) of a byte offset in a text; the column counts characters.
std::pair<std::uint64_t, std::uint64_t> position_of(std::string_view text, std::size_t offset);

// Deep equality where an integer and a float never match (1 and 1.0 differ),
// while signed and unsigned integers of the same value do.
bool values_equal(const Value& a, const Value& b);
bool values_equal(const nlohmann::json& a, const nlohmann::json& b);

// Compact text with floats in their shortest round-trip form.
std::string compact(const Value& value);
// Two-space indentation, no final newline.
std::string pretty(const Value& value);

}  // namespace tolvarin::json
