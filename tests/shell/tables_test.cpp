// The permission table, the opener scope, the asset lookup and the policy text.

#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/permissions.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>

namespace tolvarin::shell {
namespace {

// Pins down the fixed tables the shell answers from: which window may call which command, which
// addresses may be opened, how a request path finds its compressed asset, and the policy text sent
// with pages. The permission, policy and context tests check the application's own data, so a
// deliberate change there must be made here as well. The asset tests instead run on a small table
// the fixture compresses itself, and the last test walks the embedded one.
TEST(PermissionTable, GrantsExactlyTheApplicationsWindowsAndLocalPages) {
    auto table = PermissionTable::application();
    EXPECT_EQ(table.size(), 115u);
    // Each row is one call: the command, the label of the calling window, and whether the page is
    // local. Matching is exact in all three, so a trailing space or a different capital letter is
    // enough for a refusal.
    struct Case {
        const char* command;
        const char* window;
        bool local;
        bool allowed;
    };
    const Case cases[] = {
        {"plugin:event|listen", "overlay", true, true},
        {"plugin:event|emit", "dashboard", true, true},
        {"plugin:event|emit_to", "dictation", true, true},
        {"plugin:app|version", "overlay", true, true},
        {"plugin:window|start_dragging", "overlay", true, true},
        {"plugin:window|internal_toggle_maximize", "dashboard", true, true},
        {"plugin:opener|open_url", "dashboard", true, true},
        {"plugin:global-shortcut|is_registered", "overlay", true, true},
        {"plugin:os|platform", "overlay", true, true},
        // Other labels, remote pages and near-miss labels get nothing.
        {"plugin:event|listen", "settings", true, false},
        {"plugin:event|listen", "Overlay", true, false},
        {"plugin:event|listen", "overlay ", true, false},
        {"plugin:event|listen", "", true, false},
        {"plugin:event|listen", "overlay", false, false},
        // Setters outside the granted six, and whole plugins that pages never get.
        {"plugin:window|set_always_on_top", "overlay", true, false},
        {"plugin:window|set_content_protected", "overlay", true, false},
        {"plugin:window|close", "overlay", true, false},
        {"plugin:window|create", "overlay", true, false},
        {"plugin:global-shortcut|register", "overlay", true, false},
        {"plugin:global-shortcut|unregister_all", "overlay", true, false},
        {"plugin:updater|check", "overlay", true, false},
        {"plugin:updater|download_and_install", "dashboard", true, false},
        {"plugin:notification|notify", "overlay", true, false},
        {"plugin:os|hostname", "overlay", true, false},
        {"plugin:event|Listen", "overlay", true, false},
        {"plugin:event|listen ", "overlay", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table.allows(c.command, c.window, c.local), c.allowed) << c.command << " from " << c.window;
    }
    // Unlike the yes-or-no answer of allows, check gives an error whose text names the command, so
    // the wording is part of what is tested.
    auto refused = table.check("plugin:updater|check", "overlay", true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "Command plugin:updater|check not allowed by ACL");
}

TEST(PermissionTable, OpenerScopeAllowsWebMailAndPhoneOnly) {
    auto table = PermissionTable::application();
    const std::map<std::string, bool> cases = {
        {"https://example.com/a?b=c", true}, {"http://127.0.0.1:8080/", true},
        {"mailto:someone@example.com", true}, {"tel:+15551234", true},
        {"file:///etc/passwd", false},        {"javascript:alert(1)", false},
        {"tolvarin://localhost/index.html", false}, {"ftp://example.com", false},
        {"httpx://example.com", false},       {"", false},
        {" https://example.com", false},      {"data:text/html,hi", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(table.url_allowed(url), allowed) << url;
}

// The pattern must cover the whole text: "a*c" fails on "abcd" because the final "d" is left over.
// A star may also stand for nothing, which is why "ac" and the empty text match.
TEST(GlobMatch, StarMatchesAnyRun) {
    EXPECT_TRUE(glob_match("a*c", "abbbc"));
    EXPECT_TRUE(glob_match("a*c", "ac"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_FALSE(glob_match("a*c", "abcd"));
    EXPECT_TRUE(glob_match("a*b*c", "aXbYbZc"));
}

// The text is compared character for character, so even the order of the directives and the spaces
// between them count. It has no script-src, which serve_asset appends for each page from the
// hashes.
TEST(ContentSecurityPolicy, IsTheFixedSixDirectivePolicy) {
    auto csp = content_security_policy();
    EXPECT_EQ(csp,
              "default-src 'self'; img-src 'self' data: blob: asset: http://asset.localhost; "
              "style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
              "connect-src 'self' ipc: http://ipc.localhost; media-src 'self' blob:");
    EXPECT_EQ(csp.size(), 203u);
}

TEST(ApplicationContext, DeclaresTheHiddenOverlayAndTheUpdater) {
    // A table without entries is enough here, since the windows and updater settings checked below
    // do not depend on any asset.
    AssetTable empty;
    auto context = generate_context(empty);
    // This must stop the test on failure, because the next line takes the first element.
    ASSERT_EQ(context.windows.size(), 1u);
    const auto& overlay = context.windows[0];
    EXPECT_EQ(overlay.label, "overlay");
    EXPECT_EQ(overlay.url, "index.html");
    EXPECT_EQ(overlay.width, 720);
    EXPECT_EQ(overlay.height, 56);
    EXPECT_EQ(overlay.min_width, 320);
    EXPECT_EQ(overlay.min_height, 56);
    EXPECT_FALSE(overlay.visible);
    EXPECT_FALSE(overlay.resizable);
    EXPECT_FALSE(overlay.decorations);
    EXPECT_TRUE(overlay.transparent && overlay.always_on_top && overlay.skip_taskbar);
    ASSERT_EQ(context.updater["endpoints"].size(), 1u);
    // Only the end of the address is compared, so the host can change without touching this test.
    EXPECT_TRUE(context.updater["endpoints"][0].get<std::string>().ends_with("/tolvarin/download/latest.json"));
    EXPECT_EQ(context.updater["pubkey"].get<std::string>().size(), 152u);
}

// A table over real brotli streams.
class AssetLookup : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto [path, body] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"/index.html", "<div id=\"root\"></div>"},
                 {"/about.html", "about page"},
                 {"/docs/index.html", "docs index"},
                 {"/assets/app-1.js", "console.log(1)"},
                 {"/assets/app-1.css", "body{}"},
                 {"/assets/empty.txt", ""},
                 {"/a b.png", "png"}}) {
            std::string text = body;
            // The buffer is sized for the worst case, then cut to the real length: size goes in as
            // the capacity and comes back as the number of bytes written. An empty body still
            // yields a stream of its own, so "/assets/empty.txt" has bytes to decode and a
            // recorded size of 0.
            std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 8);
            std::size_t size = out.size();
            ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                              reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                              out.data()));
            out.resize(size);
            streams_.push_back(std::move(out));
            paths_.push_back(path);
            sizes_.push_back(text.size());
        }
        // Entries are built only after the vectors have stopped growing. A push_back can move the
        // strings, so anything in an entry that refers to them would be left dangling if this were
        // done in the loop above.
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            table_.entries.push_back({paths_[i], streams_[i], sizes_[i]});
        }
        // Paths are ordered by their bytes, not in the order listed above. "/a b.png" comes first
        // because a space sorts before the "b" of "/about.html", and that makes it entries[0].
        std::sort(table_.entries.begin(), table_.entries.end(),
                  [](const auto& a, const auto& b) { return a.path < b.path; });
        table_.script_hashes = {"'sha256-AAA='"};
        // Inline hashes belong to one page, while script_hashes apply to the whole table.
        table_.inline_hashes = {{"/index.html", {"'sha256-INLINE='"}}};
    }

    // These three run in step: index i is the path, stream and uncompressed size of one file. They
    // are declared before table_ and so outlive it.
    std::vector<std::string> paths_;
    std::vector<std::vector<std::uint8_t>> streams_;
    std::vector<std::size_t> sizes_;
    AssetTable table_;
};

TEST_F(AssetLookup, AppliesTheFallbacksInOrder) {
    // "/docs" has no entry and no "/docs.html", so it ends at "/docs/index.html"; "/settings" has
    // none of these and gets the default page. Query and fragment are cut off, percent escapes
    // decoded and a missing leading slash supplied. A missing script also resolves to the default
    // page rather than an error.
    const std::map<std::string, std::string> cases = {
        {"/index.html", "/index.html"},
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/settings", "/index.html"},
        {"/conversations/42?tab=notes", "/index.html"},
        {"/assets/app-1.js?v=2#x", "/assets/app-1.js"},
        {"/assets/missing.js", "/index.html"},
        {"/a%20b.png", "/a b.png"},
        {"assets/app-1.css", "/assets/app-1.css"},
        {"/../index.html", "/index.html"},
    };
    for (const auto& [request, expected] : cases) {
        auto resolved = resolve_asset_path(table_, request);
        ASSERT_TRUE(resolved.ok()) << request;
        EXPECT_EQ(*resolved, expected) << request;
    }
}

TEST_F(AssetLookup, ServesBytesTypeAndPolicy) {
    // The request falls back to "/index.html", and the type and inline hash follow that resolved
    // path, not the one asked for.
    auto page = serve_asset(table_, "/settings", "default-src 'self'");
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(*page->body, "<div id=\"root\"></div>");
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_EQ(page->csp, "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-INLINE='");

    auto script = serve_asset(table_, "/assets/app-1.js", "default-src 'self'");
    ASSERT_TRUE(script.ok());
    EXPECT_EQ(*script->body, "console.log(1)");
    EXPECT_EQ(script->mime_type, "text/javascript");
    // The policy was passed in here too, but only the HTML page carries one.
    EXPECT_TRUE(script->csp.empty());

    auto empty = serve_asset(table_, "/assets/empty.txt", "");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty->body, "");
}

TEST_F(AssetLookup, NotFoundOnlyWithoutTheDefaultPage) {
    // Without "/index.html" the last fallback has nothing to find, which is what turns an unknown
    // path into NotFound.
    std::erase_if(table_.entries, [](const auto& e) { return e.path == "/index.html"; });
    auto missing = resolve_asset_path(table_, "/settings");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::NotFound);
}

TEST_F(AssetLookup, CorruptStreamIsAnErrorNotGarbage) {
    std::vector<std::uint8_t> junk = {1, 2, 3, 4};
    table_.entries[0].brotli = junk;
    // Asking for the entry's own path makes sure the damaged stream is the one decoded, not the
    // default page's.
    EXPECT_FALSE(serve_asset(table_, std::string(table_.entries[0].path), "").ok());
}

TEST_F(AssetLookup, DecodesAFileOnceAndAChangedStreamAnew) {
    auto first = serve_asset(table_, "/assets/app-1.js", "");
    auto again = serve_asset(table_, "/assets/app-1.js?v=2", "");
    ASSERT_TRUE(first.ok() && again.ok());
    // Comparing pointers rather than text shows that the second request got the kept body. The
    // query does not make it a different file.
    EXPECT_EQ(first->body.get(), again->body.get());
    EXPECT_EQ(*again->body, "console.log(1)");

    // A copy shares the kept bodies, but one whose entry holds another stream decodes that one.
    AssetTable changed = table_;
    std::vector<std::uint8_t> junk = {1, 2, 3, 4};
    for (auto& e : changed.entries) {
        if (e.path == "/assets/app-1.js") e.brotli = junk;
    }
    // The kept body for this path must not be used, so the path alone cannot decide whether a body
    // is reused.
    EXPECT_FALSE(serve_asset(changed, "/assets/app-1.js", "").ok());
    auto original = serve_asset(table_, "/assets/app-1.js", "");
    ASSERT_TRUE(original.ok());
    // The failed decode in the copy has not displaced the body kept for the original table.
    EXPECT_EQ(original->body.get(), first->body.get());
}

TEST(MimeTypes, ByExtension) {
    // Case is ignored, as ".JS" shows, and only a dot in the last path segment counts:
    // "/dir.v1/noext" has no extension. Missing and unknown extensions both give the general
    // binary type.
    const std::map<std::string, std::string> cases = {
        {"/index.html", "text/html"},       {"/a/b.JS", "text/javascript"},   {"/x.mjs", "text/javascript"},
        {"/s.css", "text/css"},             {"/d.json", "application/json"},  {"/i.svg", "image/svg+xml"},
        {"/i.png", "image/png"},            {"/i.jpeg", "image/jpeg"},        {"/f.woff2", "font/woff2"},
        {"/m.wasm", "application/wasm"},    {"/noext", "application/octet-stream"},
        {"/dir.v1/noext", "application/octet-stream"}, {"/a.unknown", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(EmbeddedAssets, HoldTheUiBuildWithHashesOfEveryScript) {
    const auto& table = embedded_assets();
    const auto* page = table.find("/index.html");
    ASSERT_NE(page, nullptr);
    auto html = brotli_decompress(page->brotli, page->size);
    ASSERT_TRUE(html.ok());
    EXPECT_NE(html->find("<div id=\"root\">"), std::string::npos);
    std::size_t scripts = 0;
    for (const auto& e : table.entries) {
        if (e.path.ends_with(".js")) ++scripts;
        // Every embedded stream is decoded against its recorded size, so one bad entry is reported
        // by its path.
        EXPECT_TRUE(brotli_decompress(e.brotli, e.size).ok()) << e.path;
    }
    EXPECT_EQ(table.script_hashes.size(), scripts);
    for (auto hash : table.script_hashes) {
        // A SHA-256 digest is 32 bytes, which is 44 base64 characters ending in one "=". With the
        // 8 characters of "'sha256-" and the closing quote that makes 53.
        EXPECT_EQ(hash.size(), 53u);
        EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='"));
    }
}

}  // namespace
}  // namespace tolvarin::shell
