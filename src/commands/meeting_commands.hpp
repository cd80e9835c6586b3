#pragma once
// meeting_page_versions, meeting_page_generate, meeting_export, meeting_markdown,
// meeting_transcript_clean: the meeting page's notes versions, notes and clean-up on request,
// and the meeting as Markdown (answered, or written to the Downloads folder).

#include "commands/command.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvarin::commands {

// How many names the export tries before giving up.
inline constexpr int kExportNameTries = 10'000;
inline constexpr const char* kNoFreeExportNameText =
    "There is no free file name for this meeting in the Downloads folder.";

// The export's file name for a title: letters, digits, blank, comma, hyphen, period and
// underscore kept, anything else a hyphen; blanks then periods trimmed; "Meeting" when nothing
// is left; at most 80 characters; ".md".
std::string export_file_name(std::string_view title);

// Writes the document as a new file in `dir` named after the title: "T.md", else "T -2-.md",
// "T -3-.md"... Never replaces or follows anything already there (a link included). Answers the
// path written.
Result<std::filesystem::path> write_export(const std::filesystem::path& dir, std::string_view title,
                                           std::string_view document);

Reply meeting_page_versions(Call& call);
Reply meeting_page_generate(Call& call);
Reply meeting_export(Call& call);
Reply meeting_markdown(Call& call);
Reply meeting_transcript_clean(Call& call);

}  // namespace tolvarin::commands
