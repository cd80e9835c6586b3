#pragma once
// Checking the feed for a newer release and installing it.
//
// Every failure is a message error "update: …" with the reason; `update_install` answers only
// when it fails (success restarts the program into the new tree).

#include "core/error.hpp"
#include "core/json.hpp"
#include "runtime/cancel.hpp"
#include "updater/feed.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::updater {

inline constexpr const char* kLogTarget = "tolvarin_lib::updater";

struct UpdateInfo {
    std::string version;
    std::string current;
    std::optional<std::string> notes;

    json::Value to_json() const;  // {"version", "current", "notes"}
};

struct UpdaterConfig {
    std::optional<std::string> feed_url;  // none: no feed (every check fails)
    std::string public_key;               // the minisign public key file's text
    std::optional<std::filesystem::path> ca_file;  // trust exactly these certificates for feed and archive
    std::optional<std::filesystem::path> tree;     // none: the tree around the running program
    std::uint64_t max_download_bytes = 512ull << 20;
    std::chrono::milliseconds feed_timeout{30'000};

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

// Downloads the offer's archive beside the tree, verifies it, unpacks it into a staging folder
// and swaps it in. Answers the new tree's program; errors are "update: …".
Result<std::filesystem::path> download_and_install(const UpdaterConfig& config, const Offer& offer,
                                                   const runtime::CancelToken* cancel = nullptr);

// The whole installation: check ("no update available" when nothing is offered), log, download
// and install. One at a time per process: a second call meanwhile fails at once.
Result<std::filesystem::path> install_update(const UpdaterConfig& config, std::string_view current,
                                             const runtime::CancelToken* cancel = nullptr);

}  // namespace tolvarin::updater
