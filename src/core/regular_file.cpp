// Opening the program's own files without blocking on a FIFO or a device left where a file belongs.

#include "core/regular_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvarin {
namespace {
// Written by not_regular_file_text and matched by is_not_regular_file: it has to stay last in the
// message for the match to work.
constexpr std::string_view kNotRegularTail = " is not a regular file, so it cannot be used.";
}

std::string not_regular_file_text(const std::filesystem::path& path) {
    return fmt::format("{}{}", path.string(), kNotRegularTail);
}

Result<int> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
    // O_NONBLOCK lets the open of a FIFO return at once, and O_NOCTTY keeps a terminal found there
    // from becoming the process's controlling one.
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) {
        // A FIFO without a reader refuses a writer (ENXIO), a folder any writer (EISDIR).
        const int error = errno;
        struct stat info {};
        if (error != ENOENT && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return AppError::io_message(not_regular_file_text(path));
        return AppError::io_errno(error);
    }
    struct stat info {};
    // The type is read from the descriptor, not the path, so it describes the very file that was
    // opened.
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return AppError::io_errno(error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return AppError::io_message(not_regular_file_text(path));
    }
    // Only the open needed O_NONBLOCK; the other status flags, such as a caller's O_APPEND, are
    // kept.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return AppError::io_errno(error);
    }
    return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
    const int fd = TRY(open_regular_file(path, O_RDONLY));
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read delivered nothing, so it is tried again; other failures drop the
        // text read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return AppError::io_errno(error);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// file_sink in the log depends on this answer: true makes it give up on the file instead of
// retrying at later lines.
bool is_not_regular_file(const AppError& error) {
    return error.kind() == AppError::Kind::Io && error.display().ends_with(kNotRegularTail);
}

}  // namespace tolvarin
