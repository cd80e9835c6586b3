#pragma once
// Percent-encoding of the parts of a URL that come from data (ids, slugs, user input).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarin::net {

// One path segment: every byte except the unreserved ones (A-Z a-z 0-9 - . _ ~) becomes %XX,
// so "/", "?", "#" and ".." tricks cannot change which resource is addressed.
std::string encode_path_segment(std::string_view segment);

// One query name or value: the same set as a path segment (a space is %20, "+" is %2B).
std::string encode_query_value(std::string_view value);

// "name=value&name=value" with both sides encoded, in the given order; no leading "?".
std::string query_string(const std::vector<std::pair<std::string, std::string>>& params);

// Decodes %XX sequences (invalid ones are kept as written); "+" stays "+".
std::string percent_decode(std::string_view text);

}  // namespace tolvarin::net
