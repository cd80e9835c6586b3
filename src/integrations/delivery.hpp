#pragma once
// Sends one meeting to Notion or to a webhook, on request or automatically after the notes, and
// records every attempted delivery in the sync log.

#include "core/error.hpp"
#include "db/db.hpp"
#include "integrations/options.hpp"
#include "integrations/payload.hpp"
#include "keychain/keychain.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::integrations {

inline constexpr std::string_view kNotionNoTokenText = "Connect Notion in Settings, Integrations.";
inline constexpr std::string_view kNotionNoDatabaseText = "Choose a Notion database in Settings, Integrations.";
inline constexpr std::string_view kNotionNoPageText = "Notion did not return the page.";
inline constexpr std::string_view kNotionNoTranscriptBlockText = "Notion did not return the transcript block.";
// Notion takes at most this many blocks per request.
inline constexpr std::size_t kNotionBatch = 100;

struct IntegrationTarget {
    std::optional<std::string> webhook_id;  // none: Notion

    static IntegrationTarget notion() { return {}; }
    static IntegrationTarget webhook(std::string id) { return {std::move(id)}; }
    bool is_notion() const { return !webhook_id; }
    // "notion" is Notion; "webhook:ID" and any other text name a webhook.
    static IntegrationTarget parse(std::string_view text);
    // `Notion` or `Webhook("ID")`.
    std::string log_form() const;
};

// What a delivery needs of the application, given where the application is put together.
struct Context {
    runtime::Runtime* rt = nullptr;
    std::shared_ptr<settings::SettingsStore> store;
    std::shared_ptr<db::Db> db;
    Options options;
    // Holds the Notion token and the webhooks' secrets.
    std::shared_ptr<keychain::CredentialStore> keyring;
};

// The created page's URL for Notion; none for a webhook.
boost::asio::awaitable<Result<std::optional<std::string>>> send(Context ctx, std::string conversation_id,
                                                                IntegrationTarget target);

// The automatic sends after the notes: enabled+auto webhooks in order, then Notion. Failures
// are warn lines; nothing reaches the caller.
boost::asio::awaitable<void> send_automatic(Context ctx, std::string conversation_id);

// The Notion delivery itself, blocking (every request waits for the previous answer).
struct NotionDelivery {
    std::string token;
    std::string database;  // the link as stored
    std::string transcript_title;
};

Result<std::optional<std::string>> deliver_to_notion(const Options& options, const NotionDelivery& delivery,
                                                     const MeetingPayload& payload);

}  // namespace tolvarin::integrations
