#pragma once
// The one holder of the user's settings for the life of the process.
//
// Load reads settings.json once; from then on `get` hands out private copies and `patch` is the
// only way to change the settings: merge the patch into the current document, read the result back
// as Settings, save it (settings.json.tmp, flushed, renamed over settings.json), then install it.
// Patches are serialised by their own lock, held from the copy to the installation, so two
// overlapping patches never lose a change or mix their files. Readers never wait for file work.

#include "core/error.hpp"
#include "core/json.hpp"
#include "settings/settings.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

namespace tolvarin::settings {

inline constexpr const char* kSettingsFileName = "settings.json";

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

    // A deep copy of the current settings; never fails, never waits for a patch's file work.
    Settings get() const;

    // Merges a JSON patch (any value) into the current document and saves and installs the result.
    // Refused documents: AppError::Invalid "settings patch rejected: <reader's message>".
    // On any failure neither the memory nor settings.json changes.
    Result<Settings> patch(json::Value patch);

    const std::filesystem::path& path() const { return path_; }

private:
    SettingsStore(std::filesystem::path path, Settings settings, bool keep_refused_file);

    // Writes the settings to disk and installs them; patch() holds patch_mutex_ around it.
    Result<Settings> save(Settings settings);
    void install(Settings settings);

    const std::filesystem::path path_;
    mutable std::mutex settings_mutex_;  // guards current_ and nothing else, one copy at a time
    Settings current_;
    mutable bool poisoned_ = false;      // set when a holder failed with the lock held
    std::mutex patch_mutex_;             // one patch at a time, from its copy to its installation
    bool keep_refused_file_;             // settings.json was refused at load: back it up before the first save
};

}  // namespace tolvarin::settings
