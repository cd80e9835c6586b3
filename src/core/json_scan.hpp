#pragma once
// A byte-level look at JSON text before nlohmann reads it.

#include <cstddef>
#include <optional>
#include <string_view>

namespace tolvarin::json {

// The offset of the first NUL byte outside a string. nlohmann's lexer takes such a byte for the
// end of the input, so `{"a":1}\0junk` would read as `{"a":1}`; inside a string it is refused
// on its own.
std::optional<std::size_t> nul_outside_string(std::string_view text);

}  // namespace tolvarin::json
