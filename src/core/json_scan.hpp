#pragma once
// A byte-level look at JSON text before nlohmann reads it.

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvarin::json {

// The offset of the first NUL byte outside a string. nlohmann's lexer takes such a byte for the
// end of the input, so `{"a":1}\0junk` would read as `{"a":1}`; inside a string it is refused
// on its own.
std::optional<std::size_t> nul_outside_string(std::string_view text);

// An input iterator over the text that records how far nlohmann's lexer has read, so that our own
// refusals and the reader's events can be given a position.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    const char** furthest = nullptr;

    reference operator*() const { return *at; }
    CountingIterator& operator++() {
        *furthest = ++at;
        return *this;
    }
    CountingIterator operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(const CountingIterator& other) const { return at == other.at; }
    bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

// The value types nlohmann's SAX interface hands a handler: our handlers derive from this.
struct SaxTypes {
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;
};

}  // namespace tolvarin::json
