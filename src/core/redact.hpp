#pragma once
// Masks secrets in texts that reach the log or an error message: the known secrets given, API
// keys by their shape ("sk-…"), "Bearer …" credentials and the values of token and key query
// parameters ("token=…", "access_token=…", "api_key=…", "key=…").

#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvarin {

inline constexpr std::string_view kRedacted = "[redacted]";

std::string redact(std::string_view text, std::initializer_list<std::string_view> secrets = {});

}  // namespace tolvarin
