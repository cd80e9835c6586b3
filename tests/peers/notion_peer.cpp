/*
 * Plays the Notion API over HTTP with databases and pages kept in memory, and receives signed
 * webhooks. A test adds databases first; the handlers then check the token, validate the blocks
 * against size limits and store them as a tree with fresh ids, which pages() and texts() read
 * back. The handlers and the test's calls share databases_, pages_ and next_id_ under mutex_.
 * Validation comes before any storing, so a refused request leaves nothing behind.
 */
#include "tests/peers/notion_peer.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tolvarin::peers {
namespace {

// The status goes out twice, as the HTTP status and inside the JSON body.
Reply notion_error(int status, std::string code, std::string message) {
    return Reply::json(status, {{"object", "error"}, {"status", status}, {"code", code}, {"message", message}});
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one.
std::size_t chars(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// Every rich_text content of a block object, its children included.
void collect_contents(const json::Value& block, std::vector<std::string>& out) {
    if (!block.is_object()) return;
    for (auto it = block.begin(); it != block.end(); ++it) {
        // The payload is found by its shape, not by the block's type: in {"type": "paragraph",
        // "paragraph": {...}} the string is skipped and the object searched.
        if (!it->is_object()) continue;
        if (auto rt = it->find("rich_text"); rt != it->end() && rt->is_array()) {
            for (const auto& seg : *rt) out.push_back(seg.at("text").at("content").get<std::string>());
        }
        if (auto kids = it->find("children"); kids != it->end() && kids->is_array()) {
            for (const auto& kid : *kids) collect_contents(kid, out);
        }
    }
}

}  // namespace

NotionPeer::NotionPeer(std::string token) : token_(std::move(token)) {
    http.on("GET", "/v1/databases/*", [this](const RecordedRequest& r) {
        if (r.bearer() != token_) return notion_error(401, "unauthorized", "API token is invalid.");
        std::lock_guard lock(mutex_);
        // The lookup is exact, so the id in the path must be written just as it was given to
        // add_database().
        auto id = r.path.substr(std::string("/v1/databases/").size());
        auto it = databases_.find(id);
        if (it == databases_.end()) {
            return notion_error(404, "object_not_found", "Could not find database with ID: " + id + ".");
        }
        return Reply::json(200, it->second);
    });
    http.on("POST", "/v1/pages", [this](const RecordedRequest& r) { return create_page(r); });
    http.on("PATCH", "/v1/blocks/*/children", [this](const RecordedRequest& r) { return append_children(r); });
}

void NotionPeer::add_database(std::string dashed_id, std::string title,
                              std::vector<std::pair<std::string, std::string>> columns) {
    json::Value properties = json::Value::object();
    for (const auto& [name, type] : columns) properties[name] = {{"id", name}, {"name", name}, {"type", type}};
    json::Value title_list = json::Value::array();
    if (!title.empty()) title_list.push_back({{"type", "text"}, {"plain_text", title}});
    std::lock_guard lock(mutex_);
    // Adding the same id again replaces the earlier database.
    databases_[dashed_id] = {{"object", "database"}, {"id", dashed_id}, {"title", title_list}, {"properties", properties}};
}

std::vector<NotionPeer::Page> NotionPeer::pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
}

std::vector<std::string> NotionPeer::texts(const std::vector<Block>& blocks) {
    std::vector<std::string> out;
    for (const auto& block : blocks) {
        // take() has moved the children out of the stored object, so this finds only the block's
        // own text and the recursion adds each child's text once, after its parent's.
        collect_contents(block.object, out);
        for (const auto& text : texts(block.children)) out.push_back(text);
    }
    return out;
}

// Returns the error reply, or nullopt when the blocks are accepted. The limit of 100 applies to
// each children array by itself: 100 blocks pass, 101 are refused.
std::optional<Reply> NotionPeer::validate(const json::Value& children) {
    if (!children.is_array()) return notion_error(400, "validation_error", "body.children should be an array.");
    if (children.size() > 100) {
        return notion_error(400, "validation_error",
                            fmt::format("body.children.length should be ≤ `100`, instead was `{}`.", children.size()));
    }
    for (const auto& child : children) {
        std::vector<std::string> contents;
        // This gathers the text of all descendants too, so an overlong text deep inside is
        // reported before the length of the nested array that holds it.
        collect_contents(child, contents);
        for (const auto& content : contents) {
            if (chars(content) > 2000) {
                return notion_error(400, "validation_error",
                                    fmt::format("body.children[0].paragraph.rich_text[0].text.content.length should be "
                                                "≤ `2000`, instead was `{}`.",
                                                chars(content)));
            }
        }
        for (auto it = child.begin(); it != child.end(); ++it) {
            if (it->is_object() && it->contains("children")) {
                if (auto refused = validate(it->at("children"))) return refused;
            }
        }
    }
    return std::nullopt;
}

// Stores a block and its descendants, giving the parent its id before its children. The caller
// must hold mutex_, since next_id_ is shared by blocks and pages; a counter of 12 gives an id
// starting "b0000012-".
NotionPeer::Block NotionPeer::take(const json::Value& block) {
    Block out;
    out.id = fmt::format("b{:07}-0000-4000-8000-000000000000", next_id_++);
    out.object = block;
    for (auto it = out.object.begin(); it != out.object.end(); ++it) {
        if (it->is_object() && it->contains("children")) {
            for (const auto& kid : it->at("children")) out.children.push_back(take(kid));
            // Erases inside the nested payload, not in the object being walked, so the iterator
            // stays valid.
            it->erase("children");
        }
    }
    return out;
}

Reply NotionPeer::create_page(const RecordedRequest& r) {
    if (r.bearer() != token_) return notion_error(401, "unauthorized", "API token is invalid.");
    json::Value body = r.json_body();
    std::lock_guard lock(mutex_);
    std::string database = body.at("parent").at("database_id").get<std::string>();
    // An unknown database is answered with 404 before the children are looked at.
    if (!databases_.contains(database)) return notion_error(404, "object_not_found", "Could not find database.");
    json::Value children = body.contains("children") ? body.at("children") : json::Value::array();
    if (auto refused = validate(children)) return *refused;
    Page page;
    page.id = fmt::format("p{:07}-0000-4000-8000-000000000000", next_id_++);
    page.database_id = database;
    page.properties = body.at("properties");
    for (const auto& child : children) page.children.push_back(take(child));
    pages_.push_back(page);
    std::string url = "https://www.notion.so/Page-" + page.id;
    // The reply carries no block ids; to add more at the top level, the client appends to the
    // page's own id.
    return Reply::json(200, {{"object", "page"}, {"id", page.id}, {"url", url}});
}

// Searches depth first. The pointer leads into pages_, so it may be used only under mutex_ and
// until the vector holding the block grows.
NotionPeer::Block* NotionPeer::find_block(std::vector<Block>& blocks, const std::string& id) {
    for (auto& block : blocks) {
        if (block.id == id) return &block;
        if (auto* found = find_block(block.children, id)) return found;
    }
    return nullptr;
}

Reply NotionPeer::append_children(const RecordedRequest& r) {
    if (r.bearer() != token_) return notion_error(401, "unauthorized", "API token is invalid.");
    json::Value body = r.json_body();
    std::string prefix = "/v1/blocks/";
    // The route has matched the path, so what lies between the prefix and "/children" is the id.
    std::string id = r.path.substr(prefix.size(), r.path.size() - prefix.size() - std::string("/children").size());
    std::lock_guard lock(mutex_);
    // Here the body is checked before the id, so a bad body sent to an unknown block gets 400, not
    // 404.
    if (auto refused = validate(body.at("children"))) return *refused;
    std::vector<Block>* target = nullptr;
    for (auto& page : pages_) {
        // A page id is accepted where a block id is expected, which is how blocks are added at a
        // page's top level.
        if (page.id == id) target = &page.children;
        else if (auto* block = find_block(page.children, id)) target = &block->children;
        if (target) break;
    }
    if (!target) return notion_error(404, "object_not_found", "Could not find block with ID: " + id + ".");
    json::Value results = json::Value::array();
    for (const auto& child : body.at("children")) {
        // target points at the vector itself, not at an element, so growing it leaves the pointer
        // good.
        target->push_back(take(child));
        // Only the blocks added directly are listed, in the order sent; ids of nested children are
        // not returned.
        results.push_back({{"object", "block"}, {"id", target->back().id}});
    }
    return Reply::json(200, {{"object", "list"}, {"results", results}});
}

WebhookReceiver::WebhookReceiver(std::string secret) : secret_(std::move(secret)) {
    // Paths of one or two segments are answered with 200 whatever the signature; the test checks
    // that afterwards with signature_valid() on the recorded request.
    http.on("POST", "/*", Reply::text(200, "ok"));
    http.on("POST", "/*/*", Reply::text(200, "ok"));
}

std::string WebhookReceiver::hmac_hex(std::string_view key, std::string_view data) {
    // HMAC-SHA256 fills 32 bytes of this buffer, which become 64 lowercase hex digits; the
    // two-digit format keeps leading zeros, so byte 10 gives "0a".
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

bool WebhookReceiver::signature_valid(const RecordedRequest& request) const {
    auto header = request.header("x-tolvarin-signature");
    // A missing header gives false. The digest covers the body's bytes as received, so JSON parsed
    // and written out again might not match.
    return header && *header == "sha256=" + hmac_hex(secret_, request.body);
}

}  // namespace tolvarin::peers
