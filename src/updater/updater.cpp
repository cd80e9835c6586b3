// Checking the feed for a newer release and installing it.

#include "updater/updater.hpp"

#include "core/log.hpp"
#include "net/http.hpp"
#include "net/status.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;

// Puts "update: " before the text and turns the error into a plain message, dropping its kind.
// That is why download_and_install tests for cancellation before calling it.
AppError update_error(const AppError& error) { return AppError::message("update: " + error.display()); }

// One installation at a time per process; the removal of leftovers waits its turn the same way.
std::atomic<bool> g_installing{false};

// Claims g_installing for the lifetime of the object. It never blocks, so after constructing one
// the caller must ask held() and back off when it answers false.
class InstallingGuard {
public:
    // exchange sets the flag and returns its former value in one step, so of two threads arriving
    // together exactly one sees false and becomes the holder.
    InstallingGuard() : held_(!g_installing.exchange(true)) {}
    ~InstallingGuard() {
        // A guard that lost the race must leave the flag alone, or it would end the claim of the
        // installation still running.
        if (held_) g_installing = false;
    }
    bool held() const { return held_; }

private:
    bool held_;
};

// The updater's requests carry no user agent.
Result<net::HttpClient> client_for(const UpdaterConfig& config, std::optional<std::chrono::milliseconds> timeout,
                                   std::optional<std::chrono::milliseconds> idle = std::nullopt) {
    net::ClientOptions options;
    options.user_agent = "";
    options.ca_file = config.ca_file;
    // The feed passes a total timeout alone, 30 s by default. The archive download adds an idle
    // limit, by default 60 s within a total of 30 minutes.
    options.timeout = timeout;
    options.idle_timeout = idle;
    return net::HttpClient::create(options);
}

// Answers none for a header that is absent, empty or not purely digits. Callers treat that as an
// unknown length and rely on counting the bytes that arrive.
std::optional<std::uint64_t> content_length(const net::ResponseHead& head) {
    auto value = head.header("Content-Length");
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the
    // multiplication loop cannot overflow. A longer value counts as unknown.
    if (!value || value->empty() || value->size() > 19) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

// The feed's body, refused above the cap without holding more than the cap in memory.
Result<std::string> fetch_feed(const UpdaterConfig& config, const runtime::CancelToken* cancel) {
    auto client = TRY(client_for(config, config.feed_timeout));
    std::string body;
    auto too_large = [&] {
        return AppError::message(fmt::format("the update feed is larger than {} KiB", config.max_feed_bytes / 1024));
    };
    net::StreamHandler handler;
    handler.on_head = [&](const net::ResponseHead& head) -> Status {
        if (!head.is_success()) return AppError::message("the update feed answered " + net::status_text(head.status));
        // Refuses early when the server states its length. The check in on_body still has to
        // stand, since the header may be missing or too small.
        if (auto length = content_length(head); length && *length > config.max_feed_bytes) return too_large();
        return {};
    };
    handler.on_body = [&](std::string_view bytes) -> Result<bool> {
        // body never grows past the cap, so the subtraction cannot wrap. With a cap of 1048576 and
        // 1048000 bytes held, a chunk of 576 is taken and one of 577 is refused.
        if (bytes.size() > config.max_feed_bytes - body.size()) return too_large();
        body.append(bytes);
        return true;
    };
    TRY(client.stream(net::Request::get(*config.feed_url), handler, cancel));
    return body;
}

// The key from the configuration: the key file's text, or its base64 (as the application
// configuration carries it).
Result<PublicKey> configured_key(const std::string& text) {
    // A key file's text has the comment words or a line break; a single line with neither is tried
    // as base64. When decoding does not yield a key file, the original text goes to
    // PublicKey::parse, which then decides.
    if (text.find("untrusted comment") == std::string::npos && text.find('\n') == std::string::npos) {
        // Four characters decode to three bytes; the extra three leave room for a length that is
        // not a multiple of four.
        std::vector<unsigned char> decoded(text.size() / 4 * 3 + 3);
        // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives n = 3 with 'A' and two NULs.
        // The NULs are stripped from the end below before the text is parsed. Input that is not
        // base64 gives -1.
        int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
        if (n > 0) {
            std::string file(reinterpret_cast<const char*>(decoded.data()), static_cast<std::size_t>(n));
            while (!file.empty() && file.back() == '\0') file.pop_back();
            if (file.find("untrusted comment") != std::string::npos) return PublicKey::parse(file);
        }
    }
    return PublicKey::parse(text);
}

// The tree around the running program, unchecked; none when the program is not in a "bin" folder.
std::optional<fs::path> tree_around_program() {
    std::error_code ec;
    auto program = fs::read_symlink("/proc/self/exe", ec);
    if (ec || program.parent_path().filename() != "bin") return std::nullopt;
    return program.parent_path().parent_path();
}

// The checked counterpart of release_tree, used where files beside the tree are about to be
// changed. A configured tree must pass check_tree; otherwise the running program's path goes
// through installed_tree, which may fail too.
Result<fs::path> tree_of(const UpdaterConfig& config) {
    if (config.tree) {
        TRY(check_tree(*config.tree));
        return *config.tree;
    }
    std::error_code ec;
    auto program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return AppError::io(ec);
    return installed_tree(program);
}

// A file of its own beside the tree, removed when it goes out of scope.
class TempPath {
public:
    // Takes over a path that already exists. The callers construct it right after mkstemp or
    // mkdtemp succeeds, so each later early return cleans up.
    explicit TempPath(fs::path path) : path_(std::move(path)) {}
    ~TempPath() {
        std::error_code ignored;
        // remove_all handles both the archive file and the staging folder with its contents.
        // Errors are dropped because a destructor has no way to report them.
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    // An empty path tells the destructor that there is nothing to remove.
    void release() { path_.clear(); }

private:
    fs::path path_;
};

// Streams the archive into `fd`, which stays open: closing it is the caller's task, on failure as
// well. `beside` is the folder whose free space is checked.
Status download(const UpdaterConfig& config, const std::string& url, int fd, const fs::path& beside,
                const runtime::CancelToken* cancel) {
    auto client = TRY(client_for(config, config.download_timeout, config.download_idle_timeout));
    std::uint64_t received = 0;
    net::StreamHandler handler;
    handler.on_head = [&](const net::ResponseHead& head) -> Status {
        if (!head.is_success()) {
            return AppError::message("Download request failed with status: " + net::status_text(head.status));
        }
        // The archive's length, when the server says it, must fit before a byte is written.
        auto length = content_length(head);
        if (length && *length > config.max_download_bytes) return AppError::message("the update archive is too large");
        // With no stated length this asks for zero bytes, and the per-chunk check in on_body takes
        // over as the data arrives.
        return check_free_space(config.free_space, beside, length.value_or(0), "the download");
    };
    handler.on_body = [&](std::string_view bytes) -> Result<bool> {
        received += bytes.size();
        // Counts what really arrived, so the cap holds even when Content-Length was absent or
        // understated. The chunk that crosses it is not written.
        if (received > config.max_download_bytes) return AppError::message("the update archive is too large");
        // A body of no stated length (or a longer one than stated) stops at the reserve too.
        TRY(check_free_space(config.free_space, beside, bytes.size(), "the download"));
        // write may take fewer bytes than offered, so the view is advanced by what was accepted
        // until it is empty. An interrupted call is repeated with the same bytes.
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return AppError::io_errno(errno);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    TRY(client.stream(net::Request::get(url), handler, cancel));
    return {};
}

}  // namespace

json::Value UpdateInfo::to_json() const {
    json::Value value = json::Value::object();
    value["version"] = version;
    value["current"] = current;
    // The key is present even without notes, as null, whereas packageManaged is left out unless
    // true.
    value["notes"] = notes ? json::Value(*notes) : json::Value(nullptr);
    if (package_managed) value["packageManaged"] = true;
    return value;
}

UpdaterConfig UpdaterConfig::from_context(const json::Value& settings) {
    UpdaterConfig config;
    if (!settings.is_object()) return config;
    // Takes the first endpoint and ignores the others. Missing or wrongly typed settings are not
    // an error here: feed_url stays empty and find_update reports it later.
    if (auto endpoints = settings.find("endpoints"); endpoints != settings.end() && endpoints->is_array() &&
                                                    !endpoints->empty() && (*endpoints)[0].is_string()) {
        config.feed_url = (*endpoints)[0].get<std::string>();
    }
    if (auto key = settings.find("pubkey"); key != settings.end() && key->is_string()) {
        config.public_key = key->get<std::string>();
    }
    return config;
}

// Has three outcomes: an error, an empty optional when there is nothing to install, or an offer.
// Errors get their "update: " prefix here, so callers pass them on unchanged.
Result<std::optional<Offer>> find_update(const UpdaterConfig& config, std::string_view current,
                                         const runtime::CancelToken* cancel) {
    if (!config.feed_url) return AppError::message("update: no update feed is configured");
    auto body = fetch_feed(config, cancel);
    if (!body.ok()) return update_error(body.error());
    auto entry = parse_feed(*body, platform_key());
    if (!entry.ok()) return update_error(entry.error());
    // No entry for this platform, an equal or older version, and a version that does not parse all
    // count as no update.
    if (!entry.value() || !is_newer(entry.value()->version, current)) return std::optional<Offer>();
    Offer offer;
    offer.entry = std::move(*entry.value());
    // Reads from offer.entry because the parsed entry was moved out on the line before.
    offer.info = UpdateInfo{offer.entry.version, std::string(current), offer.entry.notes, is_package_managed(config)};
    return std::optional<Offer>(std::move(offer));
}

std::optional<fs::path> release_tree(const UpdaterConfig& config) {
    if (config.tree) return *config.tree;
    return tree_around_program();
}

// Needs a tree that contains the version marker; without one the answer is false. With no timers
// the package manager cannot be asked and the answer is true, which also keeps the pointer from
// being dereferenced when null.
bool is_package_managed(const UpdaterConfig& config) {
    auto tree = release_tree(config);
    std::error_code ec;
    return tree && fs::is_regular_file(*tree / kVersionMarker, ec) && (!config.timers ||  // unable to ask: leave the tree alone
            owned_by_package_manager(*tree, *config.timers, config.dpkg_admin_dir));
}

std::size_t remove_update_leftovers(const UpdaterConfig& config) {
    if (auto place = release_tree(config)) {
        // This guard ends with the block, before the second one below is made. Were it still
        // alive, the second would find the flag set and the function would return 0 without
        // removing anything.
        InstallingGuard guard;
        if (!guard.held()) return 0;
        // Comes before is_package_managed, which looks for the marker inside the tree and could
        // not find it while the tree is moved aside. A failure is logged and does not stop the
        // start.
        auto restored = restore_interrupted_swap(*place);
        if (!restored.ok()) {
            log::warn(kLogTarget, "update: {}", restored.error().display());
        } else if (restored.value()) {
            log::info(kLogTarget, "update: put back the installed release an interrupted update had moved aside");
        }
    }
    if (is_package_managed(config)) return 0;  // dpkg's files are dpkg's
    auto tree = tree_of(config);
    if (!tree.ok()) return 0;
    InstallingGuard guard;
    if (!guard.held()) return 0;  // the running installation owns what is beside the tree
    auto removed = remove_leftovers(*tree);
    if (removed > 0) log::info(kLogTarget, "update: removed {} leftovers of an interrupted update", removed);
    return removed;
}

// download_and_install compares this text exactly, so a change in spacing or order makes it refuse
// releases signed with the former wording.
std::string expected_trusted_comment(std::string_view version) {
    return "tolvarin " + std::string(version) + " " + platform_key();
}

Result<std::optional<UpdateInfo>> check_for_update(const UpdaterConfig& config, std::string_view current,
                                                   const runtime::CancelToken* cancel) {
    auto offer = TRY(find_update(config, current, cancel));
    if (!offer) return std::optional<UpdateInfo>();
    return std::optional<UpdateInfo>(std::move(offer->info));
}

// Takes no InstallingGuard itself; install_update holds one around the call. The work sits in a
// lambda so that its failures leave through one place, where the prefix is added.
Result<fs::path> download_and_install(const UpdaterConfig& config, const Offer& offer,
                                      const runtime::CancelToken* cancel) {
    auto run = [&]() -> Result<fs::path> {
        auto key = TRY(configured_key(config.public_key));
        auto signature = TRY(Signature::parse(offer.entry.signature));
        // The signature names the release it was made for: an older signed archive offered under
        // a newer version is refused here, before anything is fetched.
        TRY(verify_trusted_comment(signature, key));
        auto expected = expected_trusted_comment(offer.info.version);
        if (signature.trusted_comment != expected) {
            return AppError::message("the signature is for another release (\"" + signature.trusted_comment +
                                     "\", expected \"" + expected + "\")");
        }
        // The offer comes from the caller, so its versions are compared again here. An equal
        // version is refused as well.
        if (!is_newer(offer.info.version, offer.info.current)) {
            return AppError::message(offer.info.version + " is not newer than the running " + offer.info.current);
        }
        auto tree = TRY(tree_of(config));
        // Whoever runs this, dpkg's files are changed by dpkg only.
        if (!config.timers) return AppError::message("the installer has no timers");
        if (owned_by_package_manager(tree, *config.timers, config.dpkg_admin_dir)) return AppError::message(kPackageManagedText);
        // Archive and staging folder both go into the tree's parent, so the free space measured
        // there applies to both.
        auto beside = tree.parent_path();
        // Must run before this installation creates its own temporary files in the same folder.
        remove_leftovers(tree);

        std::string archive_name = (beside / (std::string(kDownloadPrefix) + "XXXXXX")).string();
        // mkstemp replaces the XXXXXX in place, so archive_name holds the real file name
        // afterwards.
        int fd = ::mkstemp(archive_name.data());
        if (fd < 0) return AppError::io_errno(errno);
        TempPath archive(archive_name);
        auto fetched = download(config, offer.entry.url, fd, beside, cancel);
        // close comes first in the condition so the descriptor is closed on either outcome. Its
        // error, which can reveal a late write failure, is kept only when the download itself
        // succeeded.
        if (::close(fd) != 0 && fetched.ok()) fetched = AppError::io_errno(errno);
        TRY(fetched);

        // Nothing is unpacked before both signatures verify, the archive says it is the offered
        // version and what it declares fits the limit and the disk.
        TRY(verify_file(archive.path(), signature, key));
        // Measured after the download, so the space the archive takes is already accounted for.
        auto room = TRY(room_in(config.free_space, beside));
        auto survey = TRY(survey_archive(archive.path(), config.max_unpack_bytes, room.block_size));
        if (survey.version != offer.info.version) {
            return AppError::message("the archive holds version " + survey.version + ", not the offered " +
                                     offer.info.version);
        }
        TRY(check_room(room, beside, survey.disk_bytes, "unpacking the update", survey.entries));

        std::string staging_name = (beside / (std::string(kStagingPrefix) + "XXXXXX")).string();
        // mkdtemp creates the folder with mode 0700; it is widened to 0755 before it becomes the
        // installed tree, so that other users can enter it.
        if (!::mkdtemp(staging_name.data())) return AppError::io_errno(errno);
        TempPath staging(staging_name);
        TRY(unpack_archive(archive.path(), staging.path(), config.max_unpack_bytes));
        ::chmod(staging.path().c_str(), 0755);
        TRY(swap_tree(staging.path(), tree));
        // After a successful swap the staging path is no longer this object's to delete. When
        // unpacking or swapping fails, the destructor still clears it.
        staging.release();
        return tree / kProgramPath;
    };
    auto installed = run();
    if (!installed.ok()) {
        // Cancellation passes through unchanged so that callers can still recognise it with
        // is_cancelled().
        if (installed.error().is_cancelled()) return std::move(installed).error();
        return update_error(installed.error());
    }
    return installed;
}

Result<fs::path> install_update(const UpdaterConfig& config, std::string_view current,
                                const runtime::CancelToken* cancel) {
    // Held until the function returns, through check, download and swap. A second caller is
    // refused rather than queued.
    InstallingGuard guard;
    if (!guard.held()) return AppError::message("update: an update is already being installed");
    auto offer = TRY(find_update(config, current, cancel));
    if (!offer) return AppError::message("no update available");
    // Returned without the "update: " prefix, because the text serves as a translation key.
    // Stopping here also avoids a pointless download.
    if (offer->info.package_managed) return AppError::message(kPackageManagedText);
    log::info(kLogTarget, "installing update {}", offer->info.version);
    return download_and_install(config, *offer, cancel);
}

}  // namespace tolvarin::updater
