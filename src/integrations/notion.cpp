// The small client of the public Notion API: requests, refusals as sentences, the database link and
// check.

#include "integrations/notion.hpp"

#include "core/unicode.hpp"
#include "core/log.hpp"
#include "keychain/keychain.hpp"
#include "net/status.hpp"
#include "net/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tolvarin::integrations {

// Trims the token, which often arrives pasted, and the base, to which notion_request adds its own
// "/". Creating the client sends nothing, so a wrong token shows only at the first request.
Result<NotionClient> notion_client(std::string_view token, const Options& options) {
    net::ClientOptions client_options;
    client_options.user_agent.clear();
    client_options.connect_timeout = options.connect_timeout;
    client_options.timeout = options.notion_timeout;
    client_options.ca_file = options.ca_file;
    // An answer above this limit fails in send, and notion_request turns that failure into its own
    // sentence.
    client_options.max_body_bytes = kNotionMaxAnswerBytes;
    auto http = TRY(net::HttpClient::create(client_options));
    return NotionClient{unicode::trim(token), net::trim_base_url(options.notion_base), std::move(http)};
}

std::string notion_token_rejected_text() {
    return fmt::format("Notion rejected the token. Copy it again from {}.", kNotionIntegrationsPage);
}

// Starts with the raw body as the message, so an answer that is not JSON can still be shown.
// Parsing is told not to throw; a body it cannot read is simply not an object.
AppError notion_refusal(int status, std::string_view body) {
    std::string message(body);
    std::optional<std::string> code;
    json::Value parsed = json::Value::parse(body, nullptr, false);
    if (parsed.is_object()) {
        if (auto it = parsed.find("message"); it != parsed.end() && it->is_string()) message = it->get<std::string>();
        if (auto it = parsed.find("code"); it != parsed.end() && it->is_string()) code = it->get<std::string>();
    }
    // The known cases come first and ignore Notion's own message. Anything else quotes it: status
    // 400 with the message "Bad id" reads "Notion answered 400: Bad id".
    if (status == 401) return AppError::provider(notion_token_rejected_text());
    if (status == 404 || code == "object_not_found") return AppError::provider(std::string(kNotionCannotSeeText));
    if (status == 429) return AppError::provider(std::string(kNotionBusyText));
    return AppError::provider(fmt::format("Notion answered {}: {}", status, unicode::printable(message, 2000)));
}

// The path is relative, without a leading "/", and goes into the URL as given, so callers must
// encode the parts that need it.
Result<json::Value> notion_request(const NotionClient& client, std::string_view method, std::string_view path,
                                   const std::optional<json::Value>& body) {
    net::Request request;
    request.method = std::string(method);
    request.url = client.base + "/" + std::string(path);
    request.header("Authorization", "Bearer " + client.token);
    request.header("Notion-Version", std::string(kNotionVersion));
    if (body) request.json_body(*body);
    auto sent = client.http.send(request);
    if (!sent.ok()) {
        if (net::is_past_deadline(sent.error())) return AppError::http(std::string(kNotionTooSlowText));
        if (net::is_body_too_large(sent.error())) return AppError::http(std::string(kNotionTooLargeText));
        // A token with a line break is refused before sending; the refusal names only the header.
        if (sent.error().kind() == AppError::Kind::Http) return std::move(sent).error();
        // Errors of other kinds are wrapped as Http errors with their text kept, so every failed
        // send reaches the caller as the same kind.
        return AppError::http(sent.error().display());
    }
    const auto& response = sent.value();
    if (!response.is_success()) return notion_refusal(response.status, response.body);
    // An empty or malformed body counts as an error even with a success status. Any valid JSON
    // passes, including arrays and null, which is why callers test is_object before looking for
    // fields.
    json::Value parsed = json::Value::parse(response.body, nullptr, false);
    if (parsed.is_discarded()) return AppError::json("Notion's answer is not JSON");
    return parsed;
}

// Sends all the children in one request; keeping to kNotionBatch is up to the caller.
Result<json::Value> notion_append_children(const NotionClient& client, std::string_view block_id,
                                           std::vector<json::Value> children) {
    json::Value list = json::Value::array();
    for (auto& child : children) list.push_back(std::move(child));
    json::Value body = {{"children", std::move(list)}};
    return notion_request(client, "PATCH", "blocks/" + net::encode_path_segment(block_id) + "/children", body);
}

// Reads the link from its end, where the id stands, and accepts it with or without dashes. In
// "Cafe-" followed by 32 hex digits, the letters of "Cafe" are collected too, but only the 32
// digits nearest the end are kept.
Result<std::string> notion_database_id(std::string_view link) {
    // The query and fragment go first, because they can hold hex digits of their own that would be
    // taken for the id. With neither present the whole link is kept.
    auto cut = link.find_first_of("?#");
    std::string text = unicode::trim(link.substr(0, cut));
    auto refused = [] { return AppError::invalid(std::string(kBadLinkText)); };
    std::string digits;  // collected backwards
    std::size_t at = text.size();
    while (at > 0 && text[at - 1] == '-') --at;
    // After any trailing dashes the last character must be a hex digit; empty text or a trailing
    // "/" is refused.
    if (at == 0 || !std::isxdigit(static_cast<unsigned char>(text[at - 1]))) return refused();
    while (at > 0) {
        char c = text[at - 1];
        // Dashes are skipped, not treated as an end, so 8-4-4-4-12 groups read the same as 32
        // digits in a row. Any other character that is not a hex digit ends the id.
        if (c == '-') {
            --at;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) break;
        digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        --at;
    }
    if (digits.size() < 32) return refused();
    // The 32 digits nearest the end, back in text order.
    std::string id(digits.begin(), digits.begin() + 32);
    std::reverse(id.begin(), id.end());
    // The groups start at 0, 8, 12, 16 and 20, which uses up the 32 digits exactly.
    return fmt::format("{}-{}-{}-{}-{}", id.substr(0, 8), id.substr(8, 4), id.substr(12, 4), id.substr(16, 4),
                       id.substr(20, 12));
}

// Sorting the names makes the choice independent of the order in which the object is walked. Of
// two date columns "Created" and "When", "Created" is used each time.
std::optional<std::string> notion_property_of_type(const json::Value& properties, std::string_view type) {
    if (!properties.is_object()) return std::nullopt;
    std::vector<std::string> names;
    for (auto it = properties.begin(); it != properties.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const auto& value = properties.at(name);
        if (!value.is_object()) continue;
        auto t = value.find("type");
        if (t != value.end() && t->is_string() && t->get<std::string>() == type) return name;
    }
    return std::nullopt;
}

Result<NotionDatabase> notion_check_database(const NotionClient& client, std::string_view link) {
    auto id = TRY(notion_database_id(link));
    auto answer = TRY(notion_request(client, "GET", "databases/" + id));
    // An answer without a properties object leaves this empty and so ends in the error about the
    // missing title column.
    json::Value properties = json::Value::object();
    if (answer.is_object()) {
        if (auto it = answer.find("properties"); it != answer.end() && it->is_object()) properties = *it;
    }
    auto title_property = notion_property_of_type(properties, "title");
    if (!title_property) return AppError::provider(std::string(kNoTitleColumnText));
    // The title arrives as a list of text parts, joined here in order. It may stay empty;
    // notion_connect then stores "Notion" instead.
    std::string title;
    if (answer.is_object()) {
        if (auto it = answer.find("title"); it != answer.end() && it->is_array()) {
            for (const auto& part : *it) {
                if (!part.is_object()) continue;
                auto text = part.find("plain_text");
                if (text != part.end() && text->is_string()) title += text->get<std::string>();
            }
        }
    }
    return NotionDatabase{id, title, *title_property, notion_property_of_type(properties, "date"),
                          notion_property_of_type(properties, "url")};
}

Result<std::string> notion_connect(settings::SettingsStore& store, const keychain::Keychain& keys,
                                   const Options& options, std::optional<std::string> token, std::string_view database) {
    // A blank token counts as none given, so the stored one is used; this lets a user change the
    // database without pasting the token again.
    std::string chosen = token ? unicode::trim(*token) : std::string();
    if (chosen.empty()) {
        auto stored = TRY(keys.get(keychain::kNotionToken));
        if (!stored || unicode::trim(*stored).empty()) return AppError::invalid(std::string(kPasteTokenText));
        chosen = *stored;
    }
    auto client = TRY(notion_client(chosen, options));
    // Nothing is written before this check passes, so a wrong token or link leaves the earlier
    // connection untouched.
    auto checked = TRY(notion_check_database(client, database));
    // The token of the database connected so far, put back when the new connection cannot be
    // saved: the settings would otherwise name one database and the keyring hold another's token.
    auto earlier = TRY(keys.get(keychain::kNotionToken));
    // Stores the client's trimmed token, not the text as typed or as found in the keyring.
    TRY(keys.set(keychain::kNotionToken, client.token));
    std::string title = checked.title.empty() ? std::string("Notion") : checked.title;
    // databaseId holds the trimmed link rather than the extracted id; each delivery parses it
    // again through notion_check_database.
    json::Value patch = {{"integrations",
                          {{"notion",
                            {{"enabled", true}, {"databaseId", unicode::trim(database)}, {"databaseTitle", title}}}}}};
    if (auto saved = store.patch(std::move(patch)); !saved.ok()) {
        // With no earlier token, undoing means removing the new one. The caller gets the save's
        // error either way; a failed undo is only logged.
        Status back = earlier ? keys.set(keychain::kNotionToken, *earlier) : keys.remove(keychain::kNotionToken);
        ignore(back, "the new token stays beside the earlier connection's settings", IgnoreLog::Warn);
        return std::move(saved).error();
    }
    return title;
}

namespace {

// Writes null for an absent value so that the key is still present in the patch. notion_disconnect
// uses it both to clear the fields and to put the old ones back.
json::Value notion_patch(bool enabled, const std::optional<std::string>& id, const std::optional<std::string>& title) {
    auto text_or_null = [](const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(nullptr); };
    return {{"integrations",
             {{"notion", {{"enabled", enabled}, {"databaseId", text_or_null(id)}, {"databaseTitle", text_or_null(title)}}}}}};
}

}  // namespace

Status notion_disconnect(settings::SettingsStore& store, const keychain::Keychain& keys) {
    // The settings first: a save the disk refuses then leaves the whole connection as it was,
    // and no send ever finds Notion on with its token gone.
    const settings::NotionSettings before = store.get().integrations.notion;
    // A refused save returns here, before the keyring is touched.
    TRY(store.patch(notion_patch(false, std::nullopt, std::nullopt)));
    auto removed = keys.remove(keychain::kNotionToken);
    if (removed.ok()) return {};
    // The token stays, so the connection does too.
    if (auto restored = store.patch(notion_patch(before.enabled, before.database_id, before.database_title));
        !restored.ok()) {
        // Both steps back have failed: the settings say disconnected while the token remains. The
        // log keeps both errors, as the answer carries only the keyring's.
        log::warn(kLogTarget, "Notion disconnected with its token still stored: {}; {}", removed.error().display(),
                  restored.error().display());
        return AppError::message(std::string(kDisconnectedTokenKeptText) + removed.error().display());
    }
    // The settings are back as they were, and the keyring's error tells the caller that Notion is
    // still connected.
    return removed;
}

}  // namespace tolvarin::integrations
