#pragma once
// Texts that name an HTTP answer and the maker's server's base address.

#include <string>
#include <string_view>

namespace tolvarin::net {

// "404 Not Found"; a code without a standard reason phrase: "599 <unknown status code>".
std::string status_text(int status);

// The base address with every trailing "/" removed, so "base/api/..." never holds "//".
std::string trim_base_url(std::string_view url);

}  // namespace tolvarin::net
