#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;

bool writable(const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

// A relative path of plain names: no "..", no absolute start; "." parts are dropped.
std::optional<fs::path> safe_relative(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path out;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find('/', start);
        auto part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out /= std::string(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

Status write_entry(archive* reader, const fs::path& path, mode_t mode, std::uint64_t& total, std::uint64_t max_bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return AppError::io_message("cannot write " + path.filename().string() + ": " + std::strerror(errno));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    Status result;
    for (;;) {
        int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            result = AppError::message(std::string("the archive is damaged: ") + archive_error_string(reader));
            break;
        }
        total += size;
        if (total > max_bytes) {
            result = AppError::message("the archive unpacks to more than allowed");
            break;
        }
        if (::lseek(fd, offset, SEEK_SET) < 0) {
            result = AppError::io_errno(errno);
            break;
        }
        const char* bytes = static_cast<const char*>(block);
        while (size > 0) {
            ssize_t n = ::write(fd, bytes, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                result = AppError::io_errno(errno);
                break;
            }
            bytes += n;
            size -= static_cast<size_t>(n);
        }
        if (!result.ok()) break;
    }
    if (::close(fd) != 0 && result.ok()) result = AppError::io_errno(errno);
    return result;
}

}  // namespace

Status check_tree(const fs::path& tree) {
    std::error_code ec;
    if (!fs::is_regular_file(tree / kVersionMarker, ec)) {
        return AppError::message("Tolvarin is not running from an installed release (no " + std::string(kVersionMarker) +
                                 " in " + tree.string() + ")");
    }
    if (!writable(tree) || !writable(tree.parent_path())) {
        return AppError::message("the installed release in " + tree.string() + " cannot be replaced (no write access)");
    }
    return {};
}

Result<fs::path> installed_tree(const fs::path& program) {
    auto bin = program.parent_path();
    if (bin.filename() != "bin") {
        return AppError::message("Tolvarin is not running from an installed release (" + program.string() + ")");
    }
    auto tree = bin.parent_path();
    TRY(check_tree(tree));
    return tree;
}

Status unpack_archive(const fs::path& archive_path, const fs::path& staging, std::uint64_t max_bytes) {
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    if (!reader) return AppError::other("cannot read archives");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
        return AppError::message(std::string("the archive cannot be read: ") + archive_error_string(reader.get()));
    }
    std::uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            return AppError::message(std::string("the archive is damaged: ") + archive_error_string(reader.get()));
        }
        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        auto relative = safe_relative(name);
        if (!relative) return AppError::message("the archive holds an unsafe path: " + name);
        if (archive_entry_hardlink(entry) != nullptr) {
            return AppError::message("the archive holds a link: " + name);
        }
        auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR) {
            return AppError::message("the archive holds an entry that is not a file or folder: " + name);
        }
        if (relative->empty()) continue;  // "./"
        auto target = staging / *relative;
        std::error_code ec;
        // Parents are made here, inside the staging folder only; a parent that is a file fails.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return AppError::io(ec);
        if (type == AE_IFDIR) {
            fs::create_directory(target, ec);
            if (ec) return AppError::io(ec);
            continue;
        }
        mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        TRY(write_entry(reader.get(), target, mode, total, max_bytes));
    }
    std::error_code ec;
    auto program = staging / kProgramPath;
    if (!fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) {
        return AppError::message("the archive holds no runnable " + std::string(kProgramPath));
    }
    if (!fs::is_regular_file(staging / kVersionMarker, ec)) {
        return AppError::message("the archive holds no " + std::string(kVersionMarker));
    }
    return {};
}

Status swap_tree(const fs::path& staging, const fs::path& tree) {
    std::string old_template = (tree.parent_path() / ("." + tree.filename().string() + "-old-XXXXXX")).string();
    if (!::mkdtemp(old_template.data())) return AppError::io_errno(errno);
    fs::path old = old_template;
    // Renaming a folder over an empty one replaces it.
    if (::rename(tree.c_str(), old.c_str()) != 0) {
        int error = errno;
        ::rmdir(old.c_str());
        return AppError::io_message(std::string("cannot move the installed release aside: ") + std::strerror(error));
    }
    if (::rename(staging.c_str(), tree.c_str()) != 0) {
        int error = errno;
        ::rename(old.c_str(), tree.c_str());
        return AppError::io_message(std::string("cannot put the new release in place: ") + std::strerror(error));
    }
    std::error_code ignored;
    fs::remove_all(old, ignored);
    return {};
}

}  // namespace tolvarin::updater
