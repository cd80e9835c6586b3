// The embedded web UI: brotli-compressed files by path, with the script hashes computed at build
// time.

#include "shell/assets.hpp"

#include "core/log.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tolvarin::shell {
namespace {

// Answers a page request from a table of brotli-compressed files. serve_asset cleans the request
// into a table path, falls back to other candidates when that path is absent, decompresses the
// entry and picks its MIME type; an HTML page also gets a policy with its script hashes. Lookups
// are binary searches, so the table's entries must be sorted by path. Decoded bodies are shared
// through the table's DecodedAssets, whose map is guarded by a mutex.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path part of a request: no query or fragment, percent-decoded, with a leading '/'.
std::string request_table_path(std::string_view request) {
    // Cutting comes before decoding, so an escaped "%3F" ends up as a literal '?' in the path
    // instead of starting a query.
    auto cut = request.find_first_of("?#");
    if (cut != std::string_view::npos) request = request.substr(0, cut);
    std::string path;
    path.reserve(request.size() + 1);
    if (!request.starts_with('/')) path.push_back('/');
    for (std::size_t i = 0; i < request.size(); ++i) {
        // An escape needs two hex digits after the '%': "%2e" gives 2 * 16 + 14 = 46, a '.'. A
        // truncated or malformed one such as "%4" or "%zz" is kept as it stands.
        if (request[i] == '%' && i + 2 < request.size()) {
            int hi = hex_value(request[i + 1]), lo = hex_value(request[i + 2]);
            if (hi >= 0 && lo >= 0) {
                path.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        path.push_back(request[i]);
    }
    return path;
}

}  // namespace

// Binary search for an exact match, null when there is none. The pointer leads into entries, so it
// holds only while that vector is unchanged.
const AssetEntry* AssetTable::find(std::string_view path) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    return it != entries.end() && it->path == path ? &*it : nullptr;
}

Result<std::string> resolve_asset_path(const AssetTable& table, std::string_view request_path) {
    std::string path = request_table_path(request_path);
    if (table.find(path)) return path;
    // Trailing slashes are dropped before the suffixes are added: "/docs/" tries "/docs.html",
    // then "/docs/index.html".
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The root becomes an empty base, otherwise the second candidate would be "//index.html".
    if (base == "/") base.clear();
    for (std::string candidate : {base + ".html", base + "/index.html"}) {
        log::debug("tolvarin_lib::shell", "asset {} not found, trying {}", path, candidate);
        if (table.find(candidate)) return candidate;
    }
    std::string fallback = "/" + std::string(kDefaultPage);
    log::debug("tolvarin_lib::shell", "asset {} not found, serving {}", path, fallback);
    if (table.find(fallback)) return fallback;
    return AppError::not_found("asset not found: " + path);
}

std::string mime_type_for(std::string_view path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A last dot before the last slash belongs to a directory: "/v1.2/readme" has no extension and
    // gets the generic type.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string ext(path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html"},         {"htm", "text/html"},         {"js", "text/javascript"},
        {"mjs", "text/javascript"},    {"css", "text/css"},          {"json", "application/json"},
        {"map", "application/json"},   {"svg", "image/svg+xml"},     {"png", "image/png"},
        {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"webp", "image/webp"},        {"avif", "image/avif"},       {"ico", "image/x-icon"},
        {"woff", "font/woff"},         {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
        {"otf", "font/otf"},           {"wasm", "application/wasm"}, {"txt", "text/plain"},
        {"mp3", "audio/mpeg"},         {"wav", "audio/wav"},         {"ogg", "audio/ogg"},
        {"m4a", "audio/mp4"},          {"mp4", "video/mp4"},         {"webm", "video/webm"},
    };
    for (auto [e, type] : kTypes) {
        if (ext == e) return type;
    }
    return "application/octet-stream";
}

// The caller must know the exact decompressed size, because the buffer is allocated once and
// doesn't grow. A stream that needs more room fails in the decoder, and a shorter one is caught by
// comparing out_size, which the decoder overwrites with the bytes written.
Result<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t expected_size) {
    std::string out(expected_size, '\0');
    std::size_t out_size = expected_size;
    auto rc = BrotliDecoderDecompress(data.size(), data.data(), &out_size,
                                      reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != expected_size) {
        return AppError::shell("asset does not decompress");
    }
    return out;
}

// Appends script-src to the given policy, which must not carry one already: browsers ignore a
// repeated directive and would drop these hashes. page_path is compared with the table's page
// names as is, so it has to be the resolved path; a request for "/" finds its hashes under
// "/index.html".
std::string page_csp(const AssetTable& table, std::string_view csp, std::string_view page_path) {
    std::string policy(csp);
    std::string script = "script-src 'self'";
    for (auto hash : table.script_hashes) {
        script += ' ';
        script += hash;
    }
    for (const auto& page : table.inline_hashes) {
        if (page.page != page_path) continue;
        for (auto hash : page.hash_sources) {
            script += ' ';
            script += hash;
        }
    }
    if (!policy.empty()) policy += "; ";
    return policy + script;
}

Result<std::shared_ptr<const std::string>> DecodedAssets::body(const AssetEntry& entry) {
    const std::pair key{entry.brotli.data(), entry.brotli.size()};
    {
        std::lock_guard lock(mutex_);
        // The size check rejects a cached body when the same stream is now declared with another
        // length.
        if (auto it = bodies_.find(key); it != bodies_.end() && it->second->size() == entry.size) return it->second;
    }
    // Decoding runs without the lock, so a slow file doesn't hold up readers of others. Two
    // threads may decode the same entry at once; the later one replaces the cached pointer, and
    // the earlier body lives on with its holders. A failure isn't cached.
    auto decoded = std::make_shared<const std::string>(TRY(brotli_decompress(entry.brotli, entry.size)));
    std::lock_guard lock(mutex_);
    return bodies_.insert_or_assign(key, std::move(decoded)).first->second;
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path, std::string_view csp) {
    auto path = TRY(resolve_asset_path(table, request_path));
    // Can't be null: resolve_asset_path returns only paths it has just found in this table.
    const AssetEntry* entry = table.find(path);
    ServedAsset served;
    served.body = TRY(table.decoded->body(*entry));
    served.mime_type = mime_type_for(path);
    if (served.mime_type == "text/html") served.csp = page_csp(table, csp, path);
    // Moved last, since the MIME type and the policy are worked out from path.
    served.path = std::move(path);
    return served;
}

}  // namespace tolvarin::shell
