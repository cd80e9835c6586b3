// The settings store: loading the file, patches applied in order, and saving on a thread of its
// own.
//
// In this file:
//   the file        size checks, capped reads, synced private writes, backups of refused files
//   loading         load, load_from, reading and installing the settings
//   patching        patch, patch_then and the saving thread that applies them in order
//   saving          writing settings.json, a file refused at load kept first

#include "settings/settings_store.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/regular_file.hpp"
#include "core/thread_role.hpp"
#include "core/value_limits.hpp"

#include <cerrno>
#include <cstdlib>
#include <future>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvarin::settings {
namespace {

constexpr const char* kLogTarget = "tolvarin_lib::settings";

// ---- the file ----

// A document the file could hold: no string over a setting's limit, and about the file's size in
// all (keys and strings by their length, every other value a few bytes) within the settings' limit.
Status check_sizes(const json::Value& document) {
    std::size_t total = 0;
    bool value_too_long = false;
    auto walk = [&](auto& self, const json::Value& value) -> void {
        if (value.is_string()) {
            const auto& text = value.get_ref<const std::string&>();
            value_too_long = value_too_long || text.size() > limits::kSettingValueBytes;
            total += text.size() + 4;
        } else if (value.is_object()) {
            for (const auto& [key, item] : value.items()) {
                total += key.size() + 4;
                self(self, item);
            }
        } else if (value.is_array()) {
            for (const auto& item : value) self(self, item);
        } else {
            total += 8;
        }
    };
    walk(walk, document);
    if (value_too_long) return AppError::message(limits::kSettingValueTooLong);
    if (total > limits::kSettingsBytes) return AppError::message(limits::kSettingsTooLarge);
    return {};
}

// settings.json as read at load: its text, or why there is none.
struct FileText {
    enum class Outcome { Unreadable, NotRegular, TooLarge, Read } outcome = Outcome::Unreadable;
    std::string text;
};

// The whole file up to `cap` bytes; a file above it is not read further. Unreadable for any
// other reason (missing, a folder, no permission). A FIFO or a device there is NotRegular.
FileText read_file(const std::filesystem::path& path, std::uint64_t cap) {
    auto opened = open_regular_file(path, O_RDONLY);
    if (!opened.ok()) {
        std::error_code ec;
        if (is_not_regular_file(opened.error()) && !std::filesystem::is_directory(path, ec))
            return {FileText::Outcome::NotRegular, {}};
        return {};
    }
    const int fd = *opened;
    FileText file;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) > cap) {
        ::close(fd);
        file.outcome = FileText::Outcome::TooLarge;
        return file;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return {};
        }
        if (static_cast<std::uint64_t>(n) > cap - file.text.size()) {  // it grew while read
            ::close(fd);
            file.text.clear();
            file.outcome = FileText::Outcome::TooLarge;
            return file;
        }
        file.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    file.outcome = FileText::Outcome::Read;
    return file;
}

// Copies `from` into a new private file `to` (which must not exist), flushed, without holding
// the file in memory.
Status copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto opened = open_regular_file(from, O_RDONLY);
    if (!opened.ok()) return std::move(opened).error();
    const int in = *opened;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return AppError::io_errno(error);
    }
    Status result;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = AppError::io_errno(errno);
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                result = AppError::io_errno(errno);
                break;
            }
            done += w;
        }
        if (!result.ok()) break;
    }
    if (result.ok() && ::fsync(out) != 0) result = AppError::io_errno(errno);
    ::close(in);
    if (::close(out) != 0 && result.ok()) result = AppError::io_errno(errno);
    if (!result.ok()) ::unlink(to.c_str());
    return result;
}

// Writes the whole text to a private file (0600) and flushes it to the disk before closing, so that
// a rename that follows can never leave an empty or partial settings.json after a crash.
// `exclusive`: the file must not exist yet (EEXIST otherwise), so nothing is ever overwritten.
Status write_file_synced(const std::filesystem::path& path, std::string_view text, bool exclusive = false) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return AppError::io_errno(errno);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return AppError::io_errno(error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return AppError::io_errno(error);
    }
    if (::close(fd) != 0) return AppError::io_errno(errno);
    return {};
}

// Makes a rename in the directory durable; a failure here loses nothing that is already renamed.
void sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Backups of refused files: settings.json.bak, then settings.json.bak.1 … .bak.9.
constexpr int kBackupSlots = 10;

// Keeps the file at `settings_path` in the first free backup slot, as a second name for it where
// the file system allows (instant, whatever its size), else as a copy; an existing backup is never
// replaced. None when every slot is taken or the file is gone.
Result<std::optional<std::filesystem::path>> keep_backup(const std::filesystem::path& settings_path) {
    for (int slot = 0; slot < kBackupSlots; ++slot) {
        auto backup = settings_path;
        backup += slot == 0 ? std::string(".bak") : ".bak." + std::to_string(slot);
        struct stat info {};
        if (::lstat(settings_path.c_str(), &info) != 0) return std::optional<std::filesystem::path>();  // gone
        if (S_ISREG(info.st_mode)) {
            if (::link(settings_path.c_str(), backup.c_str()) == 0) {
                // The file keeps only the backup's name once the save renames over settings.json.
                ::chmod(backup.c_str(), 0600);
                sync_directory(settings_path.parent_path());
                return std::optional(backup);
            }
            if (errno == EEXIST) continue;  // taken
        }
        auto copied = copy_file_exclusive(settings_path, backup);
        if (copied.ok()) return std::optional(backup);
        if (std::filesystem::exists(std::filesystem::symlink_status(backup))) continue;  // taken
        return std::move(copied).error();
    }
    return std::optional<std::filesystem::path>();
}

// Whether an Io error says the place cannot be written: a read-only file system, or no permission.
bool cannot_write(const AppError& error) {
    if (error.kind() != AppError::Kind::Io) return false;
    const std::string text = error.display();
    for (int number : {EROFS, EACCES, EPERM}) {
        if (text.ends_with("(os error " + std::to_string(number) + ")")) return true;
    }
    return false;
}

// A refused save as a user reads it: the sentence of what to do, then the file at fault (and the
// system's words only when no sentence fits them).
AppError save_refused(const std::filesystem::path& file, const AppError& error) {
    const std::string text = error.display();
    auto said = [&text](int number) { return text.ends_with("(os error " + std::to_string(number) + ")"); };
    std::string detail = file.string();
    const char* sentence = kSaveFailed;
    if (said(ENOSPC) || said(EDQUOT)) sentence = kSaveDiskFull;
    else if (cannot_write(error)) sentence = kSaveReadOnly;
    else if (said(EISDIR) || said(ENOTEMPTY) || said(EEXIST)) sentence = kSaveFolderInTheWay;
    else detail += ": " + text;
    return AppError::io_message(std::string(sentence) + " (file: " + detail + ")");
}

// A UTF-8 byte-order mark some editors put first is not part of the document.
std::string_view without_bom(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

[[noreturn]] void abandoned_lock() {
    log::error(kLogTarget, "settings mutex");
    std::abort();
}

}  // namespace

// ---- loading ----

SettingsStore::SettingsStore(std::filesystem::path path, Settings settings, bool keep_refused_file)
    : path_(std::move(path)), current_(std::move(settings)), keep_refused_file_(keep_refused_file) {}

Result<std::unique_ptr<SettingsStore>> SettingsStore::load() {
    auto dir = TRY(paths::app_data_dir());
    return load_from(dir);
}

Result<std::unique_ptr<SettingsStore>> SettingsStore::load_from(const std::filesystem::path& data_dir) {
    auto path = data_dir / kSettingsFileName;
    if (auto made = paths::ensure_private_dir(data_dir); !made.ok()) {
        // A folder that cannot be written is still read: the database's window says why nothing
        // can be saved, instead of the start ending here.
        if (!cannot_write(made.error())) return std::move(made).error();
        log::warn(kLogTarget, "the data folder {} cannot be written ({}); settings cannot be saved", data_dir.string(),
                  made.error().display());
    }

    Settings settings;  // the default document
    bool refused = false;
    // A file that cannot be read at all (missing, no permission) is not worth a log line.
    auto file = read_file(path, kMaxSettingsFileBytes);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        // Nothing can be saved over a folder: said now rather than at the first change.
        log::warn(kLogTarget, "{} is a folder, not a file: starting from defaults, and settings cannot be saved "
                              "until it is moved aside", path.string());
    } else if (file.outcome == FileText::Outcome::NotRegular) {
        // Nothing in it to keep: the first save puts a regular file in its place.
        log::warn(kLogTarget, "settings.json unreadable (not a regular file), starting from defaults");
    } else if (file.outcome == FileText::Outcome::TooLarge) {
        log::warn(kLogTarget, "settings.json unreadable (larger than {} MiB), starting from defaults",
                  kMaxSettingsFileBytes >> 20);
        refused = true;
    } else if (file.outcome == FileText::Outcome::Read) {
        auto parsed = Settings::from_text(without_bom(file.text));
        if (parsed) {
            settings = std::move(parsed).value();
        } else {
            log::warn(kLogTarget, "settings.json unreadable ({}), starting from defaults", parsed.error().display());
            refused = true;
        }
    }
    apply_load_upgrades(settings);
    return std::unique_ptr<SettingsStore>(new SettingsStore(std::move(path), std::move(settings), refused));
}

Settings SettingsStore::get() const {
    std::lock_guard lock(settings_mutex_);
    if (poisoned_) abandoned_lock();
    try {
        return current_;
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

void SettingsStore::install(Settings settings) {
    std::lock_guard lock(settings_mutex_);
    if (poisoned_) abandoned_lock();
    current_ = std::move(settings);  // a move: nothing here can fail part-way
}

SettingsStore::~SettingsStore() {
    std::deque<Queued> left;
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
        if (saver_.joinable() && saver_.get_id() == std::this_thread::get_id()) {
            // The last owner went in a caller's `done` on the saving thread: save what is still
            // queued now, while the store exists, and tell the thread to touch nothing afterwards.
            left.swap(queue_);
            *orphaned_ = true;
        }
    }
    queued_.notify_one();
    if (!saver_.joinable()) return;
    if (*orphaned_) {
        apply(std::move(left));
        saver_.detach();
    } else {
        saver_.join();
    }
}

// ---- patching ----

Result<Settings> SettingsStore::patch(json::Value patch) {
    std::promise<Result<Settings>> outcome;
    auto future = outcome.get_future();
    PatchDone done = [&outcome](Settings, Result<Settings> now) { outcome.set_value(std::move(now)); };
    if (saver_.joinable() && saver_.get_id() == std::this_thread::get_id()) {
        // From a `done` on the saving thread: waiting for the queue would wait for itself.
        std::deque<Queued> one;
        one.push_back({std::move(patch), std::move(done)});
        apply(std::move(one));
    } else {
        patch_then(std::move(patch), std::move(done));
    }
    return future.get();
}

void SettingsStore::patch_then(json::Value patch, PatchDone done) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back({std::move(patch), std::move(done)});
        if (!saver_.joinable()) saver_ = std::thread([this, orphaned = orphaned_] { saving_thread(*orphaned); });
    }
    queued_.notify_one();
}

void SettingsStore::saving_thread(const std::atomic<bool>& orphaned) {
    threads::set_role(threads::Role::System);
    for (;;) {
        std::deque<Queued> batch;
        {
            std::unique_lock lock(queue_mutex_);
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and everything queued is saved
            batch.swap(queue_);
        }
        apply(std::move(batch));
        // A `done` in that batch may have dropped the store's last owner: `this` is gone then.
        if (orphaned) return;
    }
}

void SettingsStore::apply(std::deque<Queued> batch) {
    struct Step {
        Settings old;
        std::optional<Result<Settings>> now;  // none: merged, waiting for the save
    };
    std::vector<Step> steps;
    steps.reserve(batch.size());
    {
        // One batch at a time from its copy to its installation: an overlapping patch starts from
        // this one's result instead of losing it, and the two never write the temporary file together.
        std::lock_guard patching(patch_mutex_);
        Settings working = get();
        bool merged_any = false;
        for (auto& queued : batch) {
            json::Value document = working.to_value();
            merge_json(document, std::move(queued.patch));
            if (auto fits = check_sizes(document); !fits.ok()) {
                steps.push_back({working, fits.error()});
                continue;
            }
            auto merged = Settings::from_value(document);
            if (!merged) {
                steps.push_back({working, AppError::invalid("settings patch rejected: " + merged.error().display())});
                continue;
            }
            steps.push_back({std::exchange(working, std::move(merged).value()), std::nullopt});
            merged_any = true;
        }
        if (merged_any) {
            // Each accepted patch answers with the settings as they were right after it; a failed
            // save fails them all and installs none.
            auto saved = save(working);
            for (std::size_t i = 0; i < steps.size(); ++i) {
                if (steps[i].now) continue;
                if (!saved.ok()) {
                    steps[i].now = saved.error();
                } else {
                    // What the next step started from is what this one made.
                    steps[i].now = i + 1 < steps.size() ? steps[i + 1].old : working;
                }
            }
        }
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (batch[i].done) batch[i].done(std::move(steps[i].old), std::move(*steps[i].now));
    }
}

// ---- saving ----

Result<Settings> SettingsStore::save(Settings settings) {
    const std::string text = TRY(settings.to_pretty_text());

    // A file refused at load would otherwise vanish under the first save, and with it every
    // provider, webhook and quick action it held (say, one value written by a newer version).
    if (keep_refused_file_ && std::filesystem::exists(std::filesystem::symlink_status(path_))) {
        if (auto backup = TRY(keep_backup(path_))) {
            log::warn(kLogTarget, "settings.json was refused at load; its former content is kept in {}",
                      backup->filename().string());
        } else {
            log::warn(kLogTarget, "settings.json was refused at load; every backup slot is taken, so it is "
                                  "replaced without a copy");
        }
    }

    auto temporary = path_;
    temporary.replace_extension("json.tmp");
    // The system's words go to the log; the caller gets what to do about it.
    auto refused = [](const std::filesystem::path& file, const AppError& error) {
        log::warn(kLogTarget, "settings not saved: {}: {}", file.string(), error.display());
        return save_refused(file, error);
    };
    if (auto written = write_file_synced(temporary, text); !written.ok()) {
        // A partial file of a full disk is not left behind.
        if (!std::filesystem::is_directory(temporary)) ::unlink(temporary.c_str());
        // The temporary file's trouble is the settings file's as far as a user can tell, unless a
        // folder stands in its place.
        return refused(std::filesystem::is_directory(temporary) ? temporary : path_, written.error());
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path_, ec);
    if (ec) return refused(path_, AppError::io(ec));  // the temporary file keeps the change meanwhile
    sync_directory(path_.parent_path());
    keep_refused_file_ = false;

    install(settings);
    return settings;
}

}  // namespace tolvarin::settings
