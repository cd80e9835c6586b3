// Files written whole, so that a reader never sees half of one.

#include "core/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace tolvarin {

// Fills a uniquely named temporary file and renames it over the target, so readers find either the
// old content or the new.
Status write_file_whole(const std::filesystem::path& path, std::string_view bytes) {
    // Same directory means same file system, which rename needs.
    std::string temp = path.string() + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return AppError::io_errno(errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, since close and unlink may change errno.
            int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return AppError::io_errno(error);
        }
        written += static_cast<std::size_t>(n);
    }
    // A failed close can report a late write error, so it stops the rename.
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return AppError::io_errno(error);
    }
    return {};
}

}  // namespace tolvarin
