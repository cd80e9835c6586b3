#pragma once
// The one holder of the user's settings for the life of the process.
//
// Load reads settings.json once; from then on `get` hands out private copies and `patch` /
// `patch_then` are the only way to change the settings: merge the patch into the current document,
// read the result back as Settings, save it (settings.json.tmp, flushed, renamed over settings.json,
// the folder flushed), then install it.
//
// Patches are queued and applied in the order they arrive by the store's own saving thread, so the
// file work (two fsyncs) never runs on the caller's thread unless it waits for it. Patches that
// queue up while a save is running are merged one after another and saved together: each caller
// still learns the outcome of its own patch only once a file holding it is on disk, and the newest
// value is the one that ends there. Readers never wait for file work.

#include "core/error.hpp"
#include "core/json.hpp"
#include "settings/settings.hpp"

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvarin::settings {

inline constexpr const char* kSettingsFileName = "settings.json";

// What a refused save says (translation keys too), followed by " (file: <path>)": what to do comes
// first, the file only as the detail. A full disk says what the database says of one.
inline constexpr const char* kSaveDiskFull = "The disk is full. Free some space, then try again.";
inline constexpr const char* kSaveReadOnly =
    "Tolvarin's settings cannot be saved: their disk or folder is read-only. Check the folder's permissions, then try again.";
inline constexpr const char* kSaveFolderInTheWay =
    "Tolvarin's settings cannot be saved: a folder has the settings file's name. Move it aside, then try again.";
inline constexpr const char* kSaveFailed = "Tolvarin's settings could not be saved.";
// No real settings come near this; a larger file is refused like a corrupt one, unread.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 4ull << 20;

class SettingsStore {
public:
    // Resolves the application data directory (paths::app_data_dir), creates it private (0700),
    // reads settings.json (defaults when it is missing, unreadable or refused; a refused file is
    // logged at Warn and kept) and applies the load upgrades. Writes nothing.
    // Fails with Shell "unknown path" without a home directory, or Io when the directory cannot be made.
    static Result<std::unique_ptr<SettingsStore>> load();
    // The same over an explicit data directory (tests, tools).
    static Result<std::unique_ptr<SettingsStore>> load_from(const std::filesystem::path& data_dir);

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;
    // Saves every patch still queued (each caller is told), then stops the saving thread.
    ~SettingsStore();

    // A deep copy of the current settings; never fails, never waits for a patch's file work.
    Settings get() const;

    // Merges a JSON patch (any value) into the current document and saves and installs the result.
    // Refused documents: AppError::Invalid "settings patch rejected: <reader's message>".
    // On any failure neither the memory nor settings.json changes. Waits for the save.
    Result<Settings> patch(json::Value patch);

    // The same without waiting: `done` gets the settings before this patch and the outcome, on the
    // saving thread, after the outcome is on disk and installed (or failed), in the order the
    // patches were queued. `done` must not wait for the thread that queued the patch.
    using PatchDone = std::function<void(Settings old, Result<Settings> now)>;
    void patch_then(json::Value patch, PatchDone done);

    const std::filesystem::path& path() const { return path_; }

private:
    SettingsStore(std::filesystem::path path, Settings settings, bool keep_refused_file);

    struct Queued {
        json::Value patch;
        PatchDone done;
    };

    // Merges the patches in order, saves the result once and tells each caller; holds patch_mutex_.
    void apply(std::deque<Queued> batch);
    void saving_thread(const std::atomic<bool>& orphaned);
    // Writes the settings to disk and installs them; apply() holds patch_mutex_ around it.
    Result<Settings> save(Settings settings);
    void install(Settings settings);

    const std::filesystem::path path_;
    mutable std::mutex settings_mutex_;  // guards current_ and nothing else, one copy at a time
    Settings current_;
    mutable bool poisoned_ = false;      // set when a holder failed with the lock held
    std::mutex patch_mutex_;             // one patch at a time, from its copy to its installation
    bool keep_refused_file_;             // settings.json was refused at load: back it up before the first save

    std::mutex queue_mutex_;             // guards the three below
    std::condition_variable queued_;
    std::deque<Queued> queue_;
    bool stopping_ = false;
    std::thread saver_;                  // started by the first patch
    // Set when the store went on its own saving thread; shared with that thread, which outlives it.
    std::shared_ptr<std::atomic<bool>> orphaned_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tolvarin::settings
