#pragma once
// Files written whole: a reader never sees half of one (a crash report, a mark, a marker).

#include "core/error.hpp"

#include <filesystem>
#include <string_view>

namespace tolvarin {

// Writes a temporary file beside `path` (0600), then renames it over `path`.
Status write_file_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tolvarin
