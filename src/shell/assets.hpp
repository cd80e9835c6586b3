#pragma once
// The embedded web UI: brotli-compressed files keyed by their path below the application's origin,
// with the script hash sources computed at build time.

#include "core/error.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::shell {

struct AssetEntry {
    std::string_view path;                  // "/index.html", "/assets/index-….js"
    std::span<const std::uint8_t> brotli;   // the file as a plain brotli stream
    std::size_t size = 0;                   // bytes once decompressed
};

struct InlineScriptHashes {
    std::string_view page;                      // "/index.html"
    std::vector<std::string_view> hash_sources; // hashes of the page's inline scripts
};

// Bodies already decompressed, kept for every later load: a page load after the first costs no
// brotli pass on the main thread. Keyed by the compressed stream, so a changed entry is decoded anew.
class DecodedAssets {
public:
    Result<std::shared_ptr<const std::string>> body(const AssetEntry& entry);

private:
    std::mutex mutex_;
    std::map<std::pair<const std::uint8_t*, std::size_t>, std::shared_ptr<const std::string>> bodies_;
};

struct AssetTable {
    std::vector<AssetEntry> entries;            // sorted by path
    std::vector<std::string_view> script_hashes; // "'sha256-…'" of every script file
    std::vector<InlineScriptHashes> inline_hashes;
    std::shared_ptr<DecodedAssets> decoded = std::make_shared<DecodedAssets>();

    const AssetEntry* find(std::string_view path) const;
};

// The table generated from the web UI's build output.
const AssetTable& embedded_assets();

inline constexpr std::string_view kDefaultPage = "index.html";

// What the asset server answers for one request.
struct ServedAsset {
    std::string path;        // the table path that was served (after fallbacks)
    std::string mime_type;
    std::shared_ptr<const std::string> body;  // decompressed bytes, shared with the table's cache
    std::string csp;         // the policy header for pages; empty for other files
};

// Percent-decodes the request path, drops query and fragment, and applies the fallbacks:
// the path, then path + ".html", then path + "/index.html", then the default page.
// NotFound only when even the default page is missing.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path, std::string_view csp);

// Just the lookup with fallbacks; the table path, or NotFound.
Result<std::string> resolve_asset_path(const AssetTable& table, std::string_view request_path);

std::string mime_type_for(std::string_view path);
Result<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t expected_size);

// The policy served with a page: the configured policy with a script-src that adds the build's
// script hashes and the page's inline-script hashes.
std::string page_csp(const AssetTable& table, std::string_view csp, std::string_view page_path);

}  // namespace tolvarin::shell
