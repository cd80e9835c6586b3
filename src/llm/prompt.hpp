#pragma once
// The system text of an answer, and the small text tools around it.

#include "core/error.hpp"
#include "db/db.hpp"
#include "settings/settings.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::llm {

inline constexpr std::string_view kFallbackPromptId = "builtin-general";
inline constexpr std::string_view kOmittedMarker = "[earlier part of the conversation omitted]\n";

// The given id (even empty), else `ai.selectedPromptId` (even empty), else "builtin-general".
std::string effective_prompt_id(const settings::Settings& settings, const std::optional<std::string>& prompt_id);

// The prompt's content, a blank line, then the length, language and closing lines. A prompt
// that cannot be read falls back to "builtin-general"; only when that fails too is it an error.
Result<std::string> system_prompt(db::Db& db, const settings::Settings& settings,
                                  const std::optional<std::string>& prompt_id);

// The words of a text: split at Unicode white space, empty pieces dropped; views into `text`.
std::vector<std::string_view> split_words(std::string_view text);

// A text of at most `limit` bytes unchanged; else the marker line and the tail of at most
// `limit` bytes, starting after the tail's first line break when it has one.
std::string keep_tail(std::string_view text, std::size_t limit);

}  // namespace tolvarin::llm
