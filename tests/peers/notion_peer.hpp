#pragma once
// A loopback Notion API (the "/v1" routes this program uses) on HttpPeer: databases, pages and
// block children with ids, a model of each page's block tree, Notion's validation error beyond
// 100 children per request or 2000 characters per text segment, and scripted refusals or stalls
// through the underlying HttpPeer (script/queue on the same routes).
//
//   peers::NotionPeer notion("secret_abc");
//   notion.add_database("0123456789abcdef0123456789abcdef", "Meetings", {{"Name", "title"}, {"When", "date"}});
//   options.notion_base = notion.base();   // "http://127.0.0.1:PORT/v1"

#include "core/json.hpp"
#include "tests/peers/http_peer.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tolvarin::peers {

class NotionPeer {
public:
    struct Block {
        std::string id;
        json::Value object;          // as received, without its children
        std::vector<Block> children;
    };
    struct Page {
        std::string id;
        std::string database_id;
        json::Value properties;
        std::vector<Block> children;
    };

    explicit NotionPeer(std::string token);
    std::string base() const { return http.url("/v1"); }

    // Columns: name -> type ("title", "date", "url", "rich_text"...). The id in dashed form.
    void add_database(std::string dashed_id, std::string title, std::vector<std::pair<std::string, std::string>> columns);
    std::vector<Page> pages() const;
    // Every text segment content of a block list, depth first (for order checks).
    static std::vector<std::string> texts(const std::vector<Block>& blocks);

    HttpPeer http;

private:
    json::Value answer_database(const RecordedRequest& request);
    Reply create_page(const RecordedRequest& request);
    Reply append_children(const RecordedRequest& request);
    Block* find_block(std::vector<Block>& blocks, const std::string& id);
    // Notion's 400 validation_error for a list of children, or none.
    std::optional<Reply> validate(const json::Value& children);
    Block take(const json::Value& block);

    std::string token_;
    mutable std::mutex mutex_;
    std::map<std::string, json::Value> databases_;
    std::vector<Page> pages_;
    int next_id_ = 1;
};

// A webhook receiver: records the raw body and the headers in order, answers by script (per
// attempt through http.queue, else 200) and checks the signature itself with the secret it knows.
class WebhookReceiver {
public:
    explicit WebhookReceiver(std::string secret = {});
    std::string url(std::string_view path = "/hook") const { return http.url(path); }
    // Whether the request's x-tolvarin-signature is "sha256=" + HMAC-SHA256(secret, raw body).
    bool signature_valid(const RecordedRequest& request) const;
    static std::string hmac_hex(std::string_view key, std::string_view data);

    HttpPeer http;

private:
    std::string secret_;
};

}  // namespace tolvarin::peers
