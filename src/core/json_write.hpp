#pragma once
// Writing JSON text into a string the caller already holds.

#include "core/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvarin::json {

// Appends what compact(value) returns, without a string of its own: for hot paths that frame
// each value (an event line) and would otherwise copy it once more.
void append_compact(std::string& out, const Value& value);

// How many bytes append_compact writes for `value`, counted without writing them: what a large
// value would cost can be weighed before its text is made.
std::size_t compact_size(const Value& value);

// Appends `text` as a JSON string (quotes included), exactly as compact() writes a string value:
// the same escapes, invalid UTF-8 replaced. For messages written around a text without a tree.
void append_string(std::string& out, std::string_view text);

// The same for a text known to be valid UTF-8 (the caller has checked): escaped as it is.
void append_valid_string(std::string& out, std::string_view text);

}  // namespace tolvarin::json
