#pragma once
// Writing JSON text into a string the caller already holds.

#include "core/json.hpp"

#include <string>

namespace tolvarin::json {

// Appends what compact(value) returns, without a string of its own: for hot paths that frame
// each value (an event line) and would otherwise copy it once more.
void append_compact(std::string& out, const Value& value);

}  // namespace tolvarin::json
