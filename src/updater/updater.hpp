#pragma once
// Checking the feed for a newer release and installing it.
//
// Every failure is a message error "update: …" with the reason; `update_install` answers only
// when it fails (success restarts the program into the new tree).

#include "core/error.hpp"
#include "core/json.hpp"
#include "runtime/cancel.hpp"
#include "updater/feed.hpp"
#include "updater/install.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::updater {

inline constexpr const char* kLogTarget = "tolvarin_lib::updater";
// What a copy that cannot replace itself says instead of installing (a UI translation key).
inline constexpr const char* kPackageManagedText = "Updates for this copy come from your package manager.";

struct UpdateInfo {
    std::string version;
    std::string current;
    std::optional<std::string> notes;
    bool package_managed = false;  // the installed tree is not ours to replace

    json::Value to_json() const;  // {"version", "current", "notes"}, then "packageManaged": true when so
};

struct UpdaterConfig {
    std::optional<std::string> feed_url;  // none: no feed (every check fails)
    std::string public_key;               // the minisign public key file's text
    std::optional<std::filesystem::path> ca_file;  // trust exactly these certificates for feed and archive
    std::optional<std::filesystem::path> tree;     // none: the tree around the running program
    std::uint64_t max_download_bytes = 512ull << 20;
    std::uint64_t max_feed_bytes = 1ull << 20;  // a feed is a few hundred bytes
    std::uint64_t max_unpack_bytes = kMaxUnpackBytes;
    std::chrono::milliseconds feed_timeout{30'000};
    std::chrono::milliseconds download_timeout{30 * 60'000};
    std::chrono::milliseconds download_idle_timeout{60'000};
    FreeSpace free_space;  // none: the file system's own figure
    std::optional<std::filesystem::path> dpkg_admin_dir;  // none: dpkg's own database
    // The runtime's timers, which bound the package manager's answer; required wherever the
    // installed tree is looked at (set by whoever builds the configuration).
    runtime::TimerService* timers = nullptr;

    // The application configuration's updater settings: {"endpoints": [URL], "pubkey": base64 of the key file}.
    static UpdaterConfig from_context(const json::Value& settings);
};

struct Offer {
    UpdateInfo info;
    FeedEntry entry;
};

// The feed's release when it is newer than `current`; errors are "update: …".
Result<std::optional<Offer>> find_update(const UpdaterConfig& config, std::string_view current,
                                         const runtime::CancelToken* cancel = nullptr);
Result<std::optional<UpdateInfo>> check_for_update(const UpdaterConfig& config, std::string_view current,
                                                   const runtime::CancelToken* cancel = nullptr);

// The release tree this copy runs from (the configured one, else the one around the program), if any.
std::optional<std::filesystem::path> release_tree(const UpdaterConfig& config);
// A release tree the package manager owns (dpkg lists its program): its updates come from there.
bool is_package_managed(const UpdaterConfig& config);

// At start: puts back the installed tree a swap stopped half-way left beside its place, then
// removes what an interrupted update left beside the installed tree (nothing while an
// installation runs, nothing outside an installed tree this user can replace).
std::size_t remove_update_leftovers(const UpdaterConfig& config);

// The trusted comment a release's signature carries: "tolvarin <version> linux-<machine>".
std::string expected_trusted_comment(std::string_view version);

// Binds the signature to the offer (its trusted comment names the offered version and this
// platform, the offer is newer than the running version), downloads the archive beside the tree,
// verifies it, checks that its VERSION is the offered one, unpacks it into a staging folder and
// swaps it in. Answers the new tree's program; errors are "update: …".
Result<std::filesystem::path> download_and_install(const UpdaterConfig& config, const Offer& offer,
                                                   const runtime::CancelToken* cancel = nullptr);

// The whole installation: check ("no update available" when nothing is offered; the
// package-manager text for a copy that cannot replace itself), log, download and install. One at a time per process: a second call meanwhile fails at once.
Result<std::filesystem::path> install_update(const UpdaterConfig& config, std::string_view current,
                                             const runtime::CancelToken* cancel = nullptr);

}  // namespace tolvarin::updater
