#pragma once
// Notes and transcripts as Notion blocks (Notion's public block format). Pure functions.

#include "core/json.hpp"
#include "integrations/payload.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::integrations {

namespace blocks {

// Characters (Unicode scalar values) a rich-text segment holds at most.
inline constexpr std::size_t kSegmentChars = 2000;

// "**" toggles bold; each piece is cut into runs of at most kSegmentChars characters.
std::vector<json::Value> rich_text(std::string_view text);
// {object: "block", type: K, K: {rich_text: [...]}}.
json::Value text_block(std::string_view type, std::string_view text);
json::Value to_do_block(std::string_view text, bool checked);
json::Value divider_block();
json::Value toggle_block(std::string_view title, std::vector<json::Value> children);
std::vector<json::Value> markdown_to_blocks(std::string_view markdown);
// "mm:ss Speaker: text" paragraphs, one per line.
std::vector<json::Value> transcript_paragraphs(const std::vector<PayloadLine>& lines);

}  // namespace blocks

// The system's first preferred language (GLib's order: LANGUAGE, LC_ALL, LC_MESSAGES, LANG),
// or none. `getenv` is injectable for tests.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> system_language(const EnvLookup& getenv = {});

// The title of the transcript toggle for `appearance.language`.
std::string transcript_title(std::string_view language, const EnvLookup& getenv = {});

}  // namespace tolvarin::integrations
