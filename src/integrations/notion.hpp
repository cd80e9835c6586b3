#pragma once
// A small client of the public Notion API: requests and their refusals as sentences, the
// database link, the database check and the connection command's body.
//
// Requests block the calling thread: run them on the blocking pool.

#include "core/error.hpp"
#include "core/json.hpp"
#include "integrations/options.hpp"
#include "keychain/keychain.hpp"
#include "net/http.hpp"
#include "settings/settings_store.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::integrations {

inline constexpr std::string_view kNotionVersion = "2022-06-28";
inline constexpr std::string_view kNotionIntegrationsPage = "https://www.notion.so/my-integrations";
inline constexpr std::string_view kNotionCannotSeeText =
    "Notion cannot see this database. Open it in Notion, press ••• and add the integration under Connections.";
inline constexpr std::string_view kNotionBusyText = "Notion is busy right now. Try again in a minute.";
inline constexpr std::string_view kBadLinkText = "That does not look like a Notion database link.";
inline constexpr std::string_view kNoTitleColumnText = "The Notion database has no title column.";
inline constexpr std::string_view kPasteTokenText = "Paste the Notion token.";
inline constexpr std::string_view kNotionTooSlowText = "Notion did not answer in time. Try again in a minute.";
inline constexpr std::string_view kNotionTooLargeText = "Notion sent an answer that is too large.";
// A disconnect whose token the keyring kept and whose settings could not be put back: what it left,
// then the keyring's words.
inline constexpr std::string_view kDisconnectedTokenKeptText =
    "Notion is disconnected, but its secret is still stored in the keyring: ";
// The largest answer read from Notion: its pages and block lists come in pages of 100.
inline constexpr std::size_t kNotionMaxAnswerBytes = 8 * 1024 * 1024;

struct NotionClient {
    std::string token;  // trimmed
    std::string base;   // ".../v1", no trailing "/"
    net::HttpClient http;
};

struct NotionDatabase {
    std::string id;
    std::string title;
    std::string title_property;
    std::optional<std::string> date_property;
    std::optional<std::string> url_property;
};

// No User-Agent; connect limit and whole-request limit from the options.
Result<NotionClient> notion_client(std::string_view token, const Options& options);

// "Notion rejected the token. Copy it again from https://www.notion.so/my-integrations."
std::string notion_token_rejected_text();
// The sentence of a refused answer (status not 2xx).
AppError notion_refusal(int status, std::string_view body);

Result<json::Value> notion_request(const NotionClient& client, std::string_view method, std::string_view path,
                                   const std::optional<json::Value>& body = std::nullopt);
Result<json::Value> notion_append_children(const NotionClient& client, std::string_view block_id,
                                           std::vector<json::Value> children);

Result<std::string> notion_database_id(std::string_view link);
std::optional<std::string> notion_property_of_type(const json::Value& properties, std::string_view type);
Result<NotionDatabase> notion_check_database(const NotionClient& client, std::string_view link);

// The connect command: check the database with the given token (or the one stored in `keys`), then
// store the token, then patch the settings (a refused patch puts the earlier token back). Answers the stored title. Blocks (keyring, network).
Result<std::string> notion_connect(settings::SettingsStore& store, const keychain::Keychain& keys,
                                   const Options& options, std::optional<std::string> token, std::string_view database);
// Clears enabled, databaseId and databaseTitle, then removes the token from `keys`; when the
// token cannot be removed the settings are put back, so either both change or neither does.
Status notion_disconnect(settings::SettingsStore& store, const keychain::Keychain& keys);

}  // namespace tolvarin::integrations
