#include "updater/updater.hpp"

#include "core/log.hpp"
#include "net/http.hpp"
#include "net/status.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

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

AppError update_error(const AppError& error) { return AppError::message("update: " + error.display()); }

// The updater's requests carry no user agent.
Result<net::HttpClient> client_for(const UpdaterConfig& config, std::optional<std::chrono::milliseconds> timeout) {
    net::ClientOptions options;
    options.user_agent = "";
    options.ca_file = config.ca_file;
    options.timeout = timeout;
    return net::HttpClient::create(options);
}

// The key from the configuration: the key file's text, or its base64 (as the application
// configuration carries it).
Result<PublicKey> configured_key(const std::string& text) {
    if (text.find("untrusted comment") == std::string::npos && text.find('\n') == std::string::npos) {
        std::vector<unsigned char> decoded(text.size() / 4 * 3 + 3);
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
    explicit TempPath(fs::path path) : path_(std::move(path)) {}
    ~TempPath() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

Status download(const UpdaterConfig& config, const std::string& url, int fd, const runtime::CancelToken* cancel) {
    auto client = TRY(client_for(config, std::nullopt));
    std::uint64_t received = 0;
    net::StreamHandler handler;
    handler.on_head = [](const net::ResponseHead& head) -> Status {
        if (!head.is_success()) {
            return AppError::message("Download request failed with status: " + net::status_text(head.status));
        }
        return {};
    };
    handler.on_body = [&](std::string_view bytes) -> Result<bool> {
        received += bytes.size();
        if (received > config.max_download_bytes) return AppError::message("the update archive is too large");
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
    value["notes"] = notes ? json::Value(*notes) : json::Value(nullptr);
    return value;
}

UpdaterConfig UpdaterConfig::from_context(const json::Value& settings) {
    UpdaterConfig config;
    if (!settings.is_object()) return config;
    if (auto endpoints = settings.find("endpoints"); endpoints != settings.end() && endpoints->is_array() &&
                                                    !endpoints->empty() && (*endpoints)[0].is_string()) {
        config.feed_url = (*endpoints)[0].get<std::string>();
    }
    if (auto key = settings.find("pubkey"); key != settings.end() && key->is_string()) {
        config.public_key = key->get<std::string>();
    }
    return config;
}

Result<std::optional<Offer>> find_update(const UpdaterConfig& config, std::string_view current,
                                         const runtime::CancelToken* cancel) {
    if (!config.feed_url) return AppError::message("update: no update feed is configured");
    auto client = client_for(config, config.feed_timeout);
    if (!client.ok()) return update_error(client.error());
    auto response = client->send(net::Request::get(*config.feed_url), cancel);
    if (!response.ok()) return update_error(response.error());
    if (!response->is_success()) {
        return AppError::message("update: the update feed answered " + net::status_text(response->status));
    }
    auto entry = parse_feed(response->body, platform_key());
    if (!entry.ok()) return update_error(entry.error());
    if (!entry.value() || !is_newer(entry.value()->version, current)) return std::optional<Offer>();
    Offer offer;
    offer.entry = std::move(*entry.value());
    offer.info = UpdateInfo{offer.entry.version, std::string(current), offer.entry.notes};
    return std::optional<Offer>(std::move(offer));
}

Result<std::optional<UpdateInfo>> check_for_update(const UpdaterConfig& config, std::string_view current,
                                                   const runtime::CancelToken* cancel) {
    auto offer = TRY(find_update(config, current, cancel));
    if (!offer) return std::optional<UpdateInfo>();
    return std::optional<UpdateInfo>(std::move(offer->info));
}

Result<fs::path> download_and_install(const UpdaterConfig& config, const Offer& offer,
                                      const runtime::CancelToken* cancel) {
    auto run = [&]() -> Result<fs::path> {
        auto key = TRY(configured_key(config.public_key));
        auto signature = TRY(Signature::parse(offer.entry.signature));
        auto tree = TRY(tree_of(config));
        auto beside = tree.parent_path();

        std::string archive_name = (beside / ".tolvarin-update-XXXXXX").string();
        int fd = ::mkstemp(archive_name.data());
        if (fd < 0) return AppError::io_errno(errno);
        TempPath archive(archive_name);
        auto fetched = download(config, offer.entry.url, fd, cancel);
        if (::close(fd) != 0 && fetched.ok()) fetched = AppError::io_errno(errno);
        TRY(fetched);

        // Nothing is unpacked before both signatures verify.
        TRY(verify_file(archive.path(), signature, key));

        std::string staging_name = (beside / ".tolvarin-staging-XXXXXX").string();
        if (!::mkdtemp(staging_name.data())) return AppError::io_errno(errno);
        TempPath staging(staging_name);
        TRY(unpack_archive(archive.path(), staging.path()));
        ::chmod(staging.path().c_str(), 0755);
        TRY(swap_tree(staging.path(), tree));
        staging.release();
        return tree / kProgramPath;
    };
    auto installed = run();
    if (!installed.ok()) {
        if (installed.error().is_cancelled()) return std::move(installed).error();
        return update_error(installed.error());
    }
    return installed;
}

Result<fs::path> install_update(const UpdaterConfig& config, std::string_view current,
                                const runtime::CancelToken* cancel) {
    static std::atomic<bool> installing{false};
    if (installing.exchange(true)) return AppError::message("update: an update is already being installed");
    struct Release {
        ~Release() { installing = false; }
    } release;
    auto offer = TRY(find_update(config, current, cancel));
    if (!offer) return AppError::message("no update available");
    log::info(kLogTarget, "installing update {}", offer->info.version);
    return download_and_install(config, *offer, cancel);
}

}  // namespace tolvarin::updater
