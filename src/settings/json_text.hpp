#pragma once
// The settings document's JSON text: the writer (pretty and compact forms, floats in their shortest
// round-trip digits) and, for the load path, a value tree read with nlohmann's parser that keeps
// every key in file order (repeats included) and the byte offset of every value, so that the
// document reader can refuse a value with its line and column.

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvarin::settings::text {

// Shortest digits that read back to the same double: decimal notation from 1e-5 to below 1e16
// ("0.96", "15.0"), exponent notation otherwise ("1e16", "1.5e-7"); "null" when not finite.
std::string format_float(double value);

// The whole value as JSON text; none when a string or key is not valid UTF-8.
std::optional<std::string> write(const json::Value& value, bool pretty);

struct Member;

struct Node {
    enum class Type : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double number = 0;
    std::string string;
    std::vector<Node> items;      // Array
    std::vector<Member> members;  // Object, in file order, repeated keys kept
    std::size_t offset = 0;       // first byte of the value
    std::size_t end_offset = 0;   // closing bracket of an array or object
};

struct Member {
    std::string key;
    std::size_t key_offset = 0;
    Node value;
};

struct SyntaxError {
    std::string message;
    std::size_t offset = 0;  // byte offset of the fault
};

// Nesting deeper than this many arrays and objects is refused ("recursion limit exceeded").
inline constexpr std::size_t kMaxDepth = 127;

// Reads a complete JSON text: only JSON whitespace may follow the value ("trailing characters"),
// a leading byte-order mark is refused ("expected value").
std::variant<Node, SyntaxError> parse_tree(std::string_view text);

// Line and column (both from 1) of the byte at `offset`.
std::pair<std::uint64_t, std::uint64_t> line_column(std::string_view text, std::size_t offset);

}  // namespace tolvarin::settings::text
