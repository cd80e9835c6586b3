#pragma once
// Opening the program's own files. Anyone who can write the data folder can leave a FIFO or a
// device where a file belongs; a plain open() of one blocks for ever (a FIFO without a writer)
// or reads without end. The open here never blocks, and only a regular file is accepted.

#include "core/error.hpp"

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace tolvarin {

// The sentence for a path that holds something other than a regular file.
std::string not_regular_file_text(const std::filesystem::path& path);

// open(2) with O_NONBLOCK and O_CLOEXEC added, then fstat: a descriptor (blocking again) for a
// regular file. Failures: the open's errno as AppError::io_errno (ENOENT for a missing file), and
// for anything that is not a regular file AppError::io_message with not_regular_file_text.
Result<int> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// The whole of a regular file, opened as open_regular_file does; a read failure is the errno's.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// Whether the error is open_regular_file's refusal of a file that is not regular.
bool is_not_regular_file(const AppError& error);

}  // namespace tolvarin
