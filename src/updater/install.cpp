// Installing a release archive over the installed tree.

#include "updater/install.hpp"

#include "core/unicode.hpp"
#include "runtime/process.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;

// Checks a release archive, unpacks it into a staging folder and swaps that folder with the
// installed tree. survey_archive and unpack_archive each read the archive from the start through
// the same open_archive, next_entry and check_entry, so both hold it to the same rules. swap_tree
// works by renaming, so staging and tree must lie on one file system. The name it gives an old
// tree moved aside is what restore_interrupted_swap looks for after a stop and remove_leftovers
// clears away; with the tree missing, the restore has to come first.
bool writable(const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

// A relative path of plain names: no "..", no absolute start; "." parts are dropped.
std::optional<fs::path> safe_relative(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path out;
    std::size_t start = 0;
    // Goes part by part between slashes. "./bin//x/" gives "bin/x", since the "." and the empty
    // parts add nothing; "./" gives an empty path, which stands for the archive's root. "a/../b"
    // is refused although it would stay inside.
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

// An entry that passed the checks: where it goes and what it declares.
struct CheckedEntry {
    fs::path relative;  // empty: the archive's root ("./")
    bool directory = false;
    std::uint64_t size = 0;
    bool executable = false;
    std::string name;
};

// The same checks for the survey and the unpack: plain relative paths, regular files and folders
// only, no links, no sparse files (their declared size is not what their data says).
Result<CheckedEntry> check_entry(archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    CheckedEntry checked;
    // An entry without a name becomes the empty string, which safe_relative refuses.
    checked.name = raw_name ? raw_name : "";
    auto relative = safe_relative(checked.name);
    if (!relative) return AppError::message("the archive holds an unsafe path: " + checked.name);
    // Asked apart from the type, because a hard link in a tar can report itself as a regular file
    // and would pass the test below.
    if (archive_entry_hardlink(entry) != nullptr) return AppError::message("the archive holds a link: " + checked.name);
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) {
        return AppError::message("the archive holds an entry that is not a file or folder: " + checked.name);
    }
    if (archive_entry_sparse_count(entry) > 0) return AppError::message("the archive holds a sparse entry: " + checked.name);
    checked.relative = std::move(*relative);
    checked.directory = type == AE_IFDIR;
    // A folder keeps size 0 and so adds nothing to the byte totals.
    if (!checked.directory) {
        if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) {
            return AppError::message("the archive is damaged: no size for " + checked.name);
        }
        checked.size = static_cast<std::uint64_t>(archive_entry_size(entry));
        // One execute bit of the three is enough: 0744 is later written as 0755, 0640 as 0644. No
        // other mode bits of the archive are carried over.
        checked.executable = (archive_entry_perm(entry) & 0111) != 0;
    }
    return checked;
}

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

Result<Reader> open_archive(const fs::path& archive_path) {
    Reader reader(archive_read_new(), &archive_read_free);
    if (!reader) return AppError::other("cannot read archives");
    // Only gzip and the tar formats are switched on, so libarchive does not recognise other
    // containers. The unique_ptr frees the reader on the error returns too.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
        return AppError::message(std::string("the archive cannot be read: ") + archive_error_string(reader.get()));
    }
    return reader;
}

// The next entry; none at the end of the archive.
Result<archive_entry*> next_entry(archive* reader) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader, &entry);
    if (r == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
    // A warning from libarchive counts as damage as well, as only ARCHIVE_OK gets past here. The
    // entry returned belongs to the reader and holds only until the next header is read.
    if (r != ARCHIVE_OK) return AppError::message(std::string("the archive is damaged: ") + archive_error_string(reader));
    return entry;
}

AppError too_large() { return AppError::message("the archive unpacks to more than allowed"); }

// Writes one entry's data; it may not hold more than the entry declared.
Status write_entry(archive* reader, const fs::path& path, const CheckedEntry& checked) {
    // O_EXCL makes a second entry of the same path fail instead of overwriting the first, and a
    // link already standing at that name is not followed. The process's umask may narrow the mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, checked.executable ? 0755 : 0644);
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
        // Compared by subtraction, so no sum can wrap; the offset is tested first, which keeps the
        // subtraction from going below zero. With 100 bytes declared and an offset of 90, a block
        // of 10 passes and one of 11 is refused.
        if (offset < 0 || static_cast<std::uint64_t>(offset) > checked.size || size > checked.size - static_cast<std::uint64_t>(offset)) {
            result = AppError::message("the archive is damaged: " + checked.name + " holds more than it declares");
            break;
        }
        // Each block brings its own offset, so the position is set from it rather than taken to
        // follow on from the block before.
        if (::lseek(fd, offset, SEEK_SET) < 0) {
            result = AppError::io_errno(errno);
            break;
        }
        const char* bytes = static_cast<const char*>(block);
        // write may take fewer bytes than offered, so pointer and count move by what it took; an
        // interrupted call is repeated with both unchanged.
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
        // The break in the write loop leaves only that loop; this one ends the reading.
        if (!result.ok()) break;
    }
    // close can report a write error that came late, so it fails the entry too, unless an earlier
    // error is already held.
    if (::close(fd) != 0 && result.ok()) result = AppError::io_errno(errno);
    return result;
}

// `prefix` and the six letters or digits mkstemp and mkdtemp put after it.
bool is_temp_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    auto suffix = name.substr(prefix.size());
    // The whole rest must be exactly six such characters: "a1B2c3" matches, "a1B2c" and "backup-1"
    // do not. remove_leftovers deletes by this test, so loosening it would put folders at risk
    // that merely share the prefix.
    return suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// What a swap names the tree it moves aside, before mkdtemp's six characters.
std::string old_tree_prefix(const fs::path& tree) { return "." + tree.filename().string() + "-old-"; }

}  // namespace

Status check_tree(const fs::path& tree) {
    std::error_code ec;
    if (!fs::is_regular_file(tree / kVersionMarker, ec)) {
        return AppError::message("Tolvarin is not running from an installed release (no " + std::string(kVersionMarker) +
                                 " in " + tree.string() + ")");
    }
    // The parent counts as much as the tree: the swap renames the tree itself, and that name is an
    // entry of the parent folder.
    if (!writable(tree) || !writable(tree.parent_path())) {
        return AppError::message("the installed release in " + tree.string() + " cannot be replaced (no write access)");
    }
    return {};
}

Result<fs::path> installed_tree(const fs::path& program) {
    auto bin = program.parent_path();
    // The program must lie directly in a folder named bin, and the tree is the folder above:
    // /opt/x/bin/y gives /opt/x. Only the path's text is looked at here, so links are not
    // resolved.
    if (bin.filename() != "bin") {
        return AppError::message("Tolvarin is not running from an installed release (" + program.string() + ")");
    }
    auto tree = bin.parent_path();
    TRY(check_tree(tree));
    return tree;
}

bool owned_by_package_manager(const fs::path& tree, runtime::TimerService& timers, const std::optional<fs::path>& admin_dir) {
    std::error_code ec;
    // dpkg-query compares path text, so links are resolved first; a path that cannot be resolved
    // is asked about as it stands.
    auto program = fs::weakly_canonical(tree / kProgramPath, ec);
    if (ec) program = tree / kProgramPath;
    // Found on PATH by run itself: no dpkg-query is a failed run, so not owned.
    runtime::Command command({"dpkg-query"});
    if (admin_dir) command.arg("--admindir=" + admin_dir->string());
    // "--" keeps a path that starts with a dash a path; dpkg matches paths, not the text we log.
    command.arg("--search").arg("--").arg(program.string());
    command.env("LC_ALL", "C");
    auto output = runtime::run(std::move(command), "", runtime::Deadline::after(std::chrono::seconds(10), timers));
    // Only the exit status matters: dpkg-query --search ends with non-zero when no package lists
    // the path.
    return output.ok() && output->status.success();
}

Result<DiskRoom> free_space_of(const fs::path& dir) {
    struct statvfs info {};
    if (::statvfs(dir.c_str(), &info) != 0) return AppError::io_errno(errno);
    DiskRoom room;
    // statvfs counts its blocks in f_frsize units. A file system that reports 0 there is taken to
    // use 4096.
    room.block_size = info.f_frsize > 0 ? static_cast<std::uint64_t>(info.f_frsize) : 4096;
    // f_bavail is what an unprivileged process may use; f_bfree would include the blocks kept back
    // for root.
    room.free_bytes = static_cast<std::uint64_t>(info.f_bavail) * room.block_size;
    // A file system that makes inodes as it goes (btrfs) reports none at all.
    if (info.f_files > 0) room.free_inodes = static_cast<std::uint64_t>(info.f_favail);
    return room;
}

Result<DiskRoom> room_in(const FreeSpace& free_space, const fs::path& dir) {
    // A given function takes the place of the statvfs measurement; an empty one falls back to it.
    return free_space ? free_space(dir) : free_space_of(dir);
}

Status check_room(const DiskRoom& room, const fs::path& dir, std::uint64_t bytes, const char* what,
                  std::uint64_t entries) {
    const auto available = room.free_bytes;
    // The first test guards the second: below the reserve, the unsigned subtraction would wrap to
    // a huge number and pass. What is asked for must fit beside the reserve, not use it up.
    if (available < kFreeSpaceReserve || available - kFreeSpaceReserve < bytes) {
        constexpr std::uint64_t mib = 1 << 20;
        // The needed figure includes the reserve and is rounded up, the free one is rounded down,
        // so the message cannot show the two as equal: 10 MiB and one byte needed against 10 MiB
        // free reads as 11 and 10.
        return AppError::message(fmt::format("not enough free space for {} ({} MiB needed, {} MiB free in {})", what,
                                             (bytes + kFreeSpaceReserve + mib - 1) / mib, available / mib, dir.string()));
    }
    // Where the file system reports no inode count, free_inodes is empty and this limit does not
    // apply.
    if (room.free_inodes && *room.free_inodes < entries) {
        return AppError::message(fmt::format("not enough free inodes for {} ({} files and folders, {} inodes free in {})",
                                             what, entries, *room.free_inodes, dir.string()));
    }
    return {};
}

Status check_free_space(const FreeSpace& free_space, const fs::path& dir, std::uint64_t bytes, const char* what,
                        std::uint64_t entries) {
    auto room = TRY(room_in(free_space, dir));
    return check_room(room, dir, bytes, what, entries);
}

Result<ArchiveSurvey> survey_archive(const fs::path& archive_path, std::uint64_t max_bytes, std::uint64_t block_size) {
    // Keeps the division below from dividing by zero. With blocks of 1, a file counts its own size
    // and an empty file or a folder counts one byte.
    if (block_size == 0) block_size = 1;
    auto reader = TRY(open_archive(archive_path));
    ArchiveSurvey survey;
    bool has_program = false;
    bool has_version = false;
    for (;;) {
        auto* entry = TRY(next_entry(reader.get()));
        if (!entry) break;
        auto checked = TRY(check_entry(entry));
        // The total cannot pass max_bytes, because each size is tested against what is left before
        // it is added; that also keeps the subtraction from wrapping. With 100 allowed and 70
        // counted, 30 more passes and 31 is refused.
        if (checked.size > max_bytes - survey.declared_bytes) return too_large();
        survey.declared_bytes += checked.size;
        if (!checked.relative.empty()) {
            // The root entry creates nothing and is left out. On 4096-byte blocks a file of 5000
            // bytes counts as two, 8192 bytes, and a folder as one.
            ++survey.entries;
            // Whole blocks, one at least: a thousand one-byte files take a thousand blocks.
            survey.disk_bytes += std::max<std::uint64_t>(1, (checked.size + block_size - 1) / block_size) * block_size;
        }
        if (checked.directory) continue;
        // A program without an execute bit is treated like a missing one.
        if (checked.relative == kProgramPath) has_program = checked.executable;
        if (checked.relative == kVersionMarker) {
            // A version text is a few bytes; nothing larger is read.
            constexpr std::uint64_t kMaxVersionBytes = 256;
            if (checked.size > kMaxVersionBytes) return AppError::message("the archive's VERSION is not a version");
            std::string text(static_cast<std::size_t>(checked.size), '\0');
            auto n = archive_read_data(reader.get(), text.data(), text.size());
            if (n < 0 || static_cast<std::size_t>(n) != text.size()) {
                return AppError::message(std::string("the archive is damaged: ") + archive_error_string(reader.get()));
            }
            // Trimmed so that a line end in the file does not become part of the version.
            survey.version = unicode::trim(text);
            has_version = true;
        }
    }
    if (!has_program) return AppError::message("the archive holds no runnable " + std::string(kProgramPath));
    if (!has_version) return AppError::message("the archive holds no " + std::string(kVersionMarker));
    return survey;
}

Status unpack_archive(const fs::path& archive_path, const fs::path& staging, std::uint64_t max_bytes) {
    auto reader = TRY(open_archive(archive_path));
    // Counted afresh instead of taken from the survey: the file is opened again here, and the
    // limit has to hold for what is read this time.
    std::uint64_t total = 0;
    for (;;) {
        auto* entry = TRY(next_entry(reader.get()));
        if (!entry) break;
        auto checked = TRY(check_entry(entry));
        // Counted before a byte of it is written.
        if (checked.size > max_bytes - total) return too_large();
        total += checked.size;
        if (checked.relative.empty()) continue;  // "./"
        // This stays below staging only because check_entry let through no ".." and no absolute
        // path; joining an absolute path would replace staging altogether.
        auto target = staging / checked.relative;
        std::error_code ec;
        // Parents are made here, inside the staging folder only; a parent that is a file fails.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return AppError::io(ec);
        if (checked.directory) {
            // A folder that is already there is no error, so an archive may list a folder after
            // the files in it.
            fs::create_directory(target, ec);
            if (ec) return AppError::io(ec);
            continue;
        }
        // An error returns at once and leaves what was unpacked so far in staging, for the caller
        // to deal with.
        TRY(write_entry(reader.get(), target, checked));
    }
    std::error_code ec;
    auto program = staging / kProgramPath;
    // Asked of the disk rather than the headers: the umask or a mount that forbids execution can
    // make a file unrunnable that the archive marks as a program.
    if (!fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) {
        return AppError::message("the archive holds no runnable " + std::string(kProgramPath));
    }
    if (!fs::is_regular_file(staging / kVersionMarker, ec)) {
        return AppError::message("the archive holds no " + std::string(kVersionMarker));
    }
    return {};
}

Status swap_tree(const fs::path& staging, const fs::path& tree, const SwapStepHook& after_step, SwapWay way) {
    auto step = [&](SwapStep done) {
        if (after_step) after_step(done);
    };
    std::error_code ignored;
    // One step where the file system can exchange two names: either tree is always in place.
    if (way == SwapWay::Exchange) {
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, tree.c_str(), RENAME_EXCHANGE) == 0) {
            step(SwapStep::Exchanged);
            // The new release already stands in place, so trouble with removing the old one does
            // not fail the swap.
            fs::remove_all(staging, ignored);  // the old tree now
            step(SwapStep::OldRemoved);
            return {};
        }
        // These three say that the kernel or the file system cannot exchange names, and the two
        // renames are tried instead. Other errors end here, with both trees still under their own
        // names.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return AppError::io_message(std::string("cannot put the new release in place: ") + std::strerror(errno));
        }
    }
    // Two renames; a stop between them is mended by restore_interrupted_swap at the next start.
    std::string old_template = (tree.parent_path() / (old_tree_prefix(tree) + "XXXXXX")).string();
    // Made beside the tree, so that moving the tree there is a plain rename within one folder.
    // mkdtemp writes the chosen characters into old_template itself, and creating the folder
    // reserves the name.
    if (!::mkdtemp(old_template.data())) return AppError::io_errno(errno);
    fs::path old = old_template;
    // Renaming a folder over an empty one replaces it.
    if (::rename(tree.c_str(), old.c_str()) != 0) {
        // Kept before the clean-up call, which may set errno anew.
        int error = errno;
        ::rmdir(old.c_str());
        return AppError::io_message(std::string("cannot move the installed release aside: ") + std::strerror(error));
    }
    step(SwapStep::OldMovedAside);
    if (::rename(staging.c_str(), tree.c_str()) != 0) {
        // Saved first, since the next rename, which moves the old tree back to its name, may
        // change errno.
        int error = errno;
        ::rename(old.c_str(), tree.c_str());
        return AppError::io_message(std::string("cannot put the new release in place: ") + std::strerror(error));
    }
    step(SwapStep::NewInPlace);
    fs::remove_all(old, ignored);
    step(SwapStep::OldRemoved);
    return {};
}

Result<bool> restore_interrupted_swap(const fs::path& tree) {
    std::error_code ec;
    // The link itself is looked at, not its target, so even a dangling link counts as something in
    // place. A status that cannot be read is not not_found either, and nothing is moved.
    if (fs::symlink_status(tree, ec).type() != fs::file_type::not_found) return false;
    const std::string old_prefix = old_tree_prefix(tree);
    std::vector<fs::path> complete;
    for (fs::directory_iterator it(tree.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_temp_name(it->path().filename().string(), old_prefix)) continue;
        std::error_code failed;
        // Both files have to be there. That passes over the empty folder mkdtemp makes before the
        // first rename, and an old tree whose removal had already taken one of them.
        if (it->is_directory(failed) && !it->is_symlink(failed) && fs::is_regular_file(it->path() / kVersionMarker, failed) &&
            fs::is_regular_file(it->path() / kProgramPath, failed)) {
            complete.push_back(it->path());
        }
    }
    // A listing that broke off may have missed a candidate, so the count below would prove
    // nothing.
    if (ec) return AppError::io(ec);
    // Two candidates: which one was installed last is not known, so neither is guessed at.
    if (complete.size() != 1) return false;
    if (::rename(complete.front().c_str(), tree.c_str()) != 0) {
        return AppError::io_message("cannot put the installed release back in " + tree.string() + ": " + std::strerror(errno));
    }
    return true;
}

std::size_t remove_leftovers(const fs::path& tree) {
    std::error_code missing;
    // While the tree is missing, a folder moved aside may be the only installed release left, so
    // nothing is removed.
    if (!fs::is_directory(tree, missing)) return 0;
    const std::string old_prefix = old_tree_prefix(tree);
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(tree.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        bool ours = false;
        for (std::string_view prefix : {std::string_view(kDownloadPrefix), std::string_view(kStagingPrefix),
                                        std::string_view(old_prefix)}) {
            if (is_temp_name(name, prefix)) ours = true;
        }
        if (!ours) continue;
        std::error_code failed;
        // remove_all does not follow links: a link of that name goes, not what it points at.
        fs::remove_all(it->path(), failed);
        // An entry that cannot be removed completely is not counted and does not stop the rest.
        if (!failed) ++removed;
    }
    return removed;
}

}  // namespace tolvarin::updater
