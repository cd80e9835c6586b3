// Sending one meeting to Notion or a webhook, on request or after the notes, logged in the sync
// log.

#include "integrations/delivery.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "integrations/blocks.hpp"
#include "integrations/notion.hpp"
#include "integrations/payload.hpp"
#include "integrations/webhook.hpp"
#include "keychain/keychain.hpp"

#include <fmt/format.h>

namespace tolvarin::integrations {

// The bare word "notion" is compared first, so "webhook:notion" still reaches a webhook whose id
// is "notion". The prefix is eight characters long: "webhook:abc" and plain "abc" both give the id
// "abc". No id is checked here; an unknown or empty one becomes a webhook target that send later
// looks up in the settings.
IntegrationTarget IntegrationTarget::parse(std::string_view text) {
    if (text == "notion") return notion();
    if (text.starts_with("webhook:")) return webhook(std::string(text.substr(8)));
    return webhook(std::string(text));
}

std::string IntegrationTarget::log_form() const {
    if (is_notion()) return "Notion";
    return fmt::format("Webhook(\"{}\")", *webhook_id);
}

namespace {

// Moves the elements out but leaves their emptied slots in `all`, so its size and indices stay
// valid for the next batch. Each range can therefore be taken only once. With 250 elements, from
// 200 and count 100 give the last 50; a start past the end gives an empty vector.
std::vector<json::Value> slice(std::vector<json::Value>& all, std::size_t from, std::size_t count) {
    std::vector<json::Value> out;
    for (std::size_t i = from; i < all.size() && i < from + count; ++i) out.push_back(std::move(all[i]));
    return out;
}

// Appends all[from..] to the block, kNotionBatch per request, in order.
Status append_rest(const NotionClient& client, std::string_view block_id, std::vector<json::Value>& all,
                   std::size_t from) {
    // With 250 blocks and from 100 this sends 100 and then 50; when `from` is at or past the end
    // it sends nothing. Requests go one after another because each append lands after the previous
    // one, and the first failure ends the loop with the earlier batches already in place.
    for (std::size_t at = from; at < all.size(); at += kNotionBatch) {
        TRY(notion_append_children(client, block_id, slice(all, at, kNotionBatch)));
    }
    return {};
}

// The sync log row of an attempted delivery; its own failures do not change the outcome.
void record(db::Db& db, std::string_view action, const std::string& conversation_id, const MeetingPayload& payload,
            const AppError* failure) {
    // A conversation that cannot be read leaves the title empty; the row is still written.
    std::string title;
    if (auto conversation = db.get_conversation(conversation_id); conversation.ok()) title = conversation->title;
    // The size counts the payload as compact JSON, also for Notion, where the requests carry
    // blocks instead. A failed delivery counts as 0 bytes.
    std::int64_t bytes = failure ? 0 : static_cast<std::int64_t>(json::compact(payload.to_json()).size());
    std::optional<std::string> error;
    if (failure) error = failure->display();
    ignore(db.log_sync(action, conversation_id, title, bytes, error), "the delivery's outcome stands");
}

}  // namespace

// Creates a new page on every call, with the notes first and the transcript in a toggle below
// them. A request that fails after the page exists ends the delivery with that error and leaves
// the page as far as it got.
Result<std::optional<std::string>> deliver_to_notion(const Options& options, const NotionDelivery& delivery,
                                                     const MeetingPayload& payload) {
    auto client = TRY(notion_client(delivery.token, options));
    // The check runs on every delivery because the property names used below are the database's
    // current column names.
    auto database = TRY(notion_check_database(client, delivery.database));

    json::Value title_segments = json::Value::array();
    for (auto& seg : blocks::rich_text(payload.title)) title_segments.push_back(std::move(seg));
    json::Value properties = json::Value::object();
    properties[database.title_property] = {{"title", std::move(title_segments)}};
    // The date and link columns are optional: each is filled only when the database has such a
    // column and the payload has a value for it.
    if (database.date_property && !payload.started_at.empty()) {
        properties[*database.date_property] = {{"date", {{"start", payload.started_at}}}};
    }
    if (database.url_property && payload.share_url) properties[*database.url_property] = {{"url", *payload.share_url}};

    auto note_blocks = blocks::markdown_to_blocks(payload.notes_markdown);
    // The page is created with the first batch, and append_rest below starts at the same offset.
    // For 230 blocks that means 100 in this request, then 100, then 30.
    json::Value first = json::Value::array();
    for (auto& block : slice(note_blocks, 0, kNotionBatch)) first.push_back(std::move(block));
    json::Value body = {{"parent", {{"database_id", database.id}}}, {"properties", std::move(properties)},
                        {"children", std::move(first)}};
    auto page = TRY(notion_request(client, "POST", "pages", body));
    // Every later append needs the page's id, so an answer without a string id ends the delivery
    // here.
    auto id = page.is_object() ? page.find("id") : page.end();
    if (!page.is_object() || id == page.end() || !id->is_string()) {
        return AppError::provider(std::string(kNotionNoPageText));
    }
    std::string page_id = id->get<std::string>();
    // All the notes must be appended before the toggle, since appended blocks go to the end of the
    // page.
    TRY(append_rest(client, page_id, note_blocks, kNotionBatch));

    if (!payload.transcript.empty()) {
        auto paragraphs = blocks::transcript_paragraphs(payload.transcript);
        // The toggle takes the first batch of paragraphs along as its children; the others are
        // appended to the toggle itself, not to the page.
        json::Value toggle = blocks::toggle_block(delivery.transcript_title, slice(paragraphs, 0, kNotionBatch));
        auto appended = TRY(notion_append_children(client, page_id, {std::move(toggle)}));
        std::optional<std::string> toggle_id;
        if (appended.is_object()) {
            auto results = appended.find("results");
            // Only one block was sent, so the first result is the toggle.
            if (results != appended.end() && results->is_array() && !results->empty() && (*results)[0].is_object()) {
                auto block_id = (*results)[0].find("id");
                if (block_id != (*results)[0].end() && block_id->is_string()) toggle_id = block_id->get<std::string>();
            }
        }
        if (!toggle_id) return AppError::provider(std::string(kNotionNoTranscriptBlockText));
        TRY(append_rest(client, *toggle_id, paragraphs, kNotionBatch));
    }
    // A missing URL is still a success: the page exists, and the caller gets none.
    auto url = page.find("url");
    if (url != page.end() && url->is_string()) return std::optional<std::string>(url->get<std::string>());
    return std::optional<std::string>();
}

// The parameters are taken by value so that they live in the coroutine across its suspensions.
// Database, keyring and Notion calls block and therefore run on the pool. Errors found before a
// delivery starts, such as an unreadable payload or a missing token, return without a sync log
// row.
boost::asio::awaitable<Result<std::optional<std::string>>> send(Context ctx, std::string conversation_id,
                                                                IntegrationTarget target) {
    using Answer = Result<std::optional<std::string>>;
    runtime::Runtime& rt = *ctx.rt;
    // A copy, so a settings change during a suspension does not alter the webhook or database
    // being sent to.
    settings::Settings settings = ctx.store->get();
    auto db = ctx.db;

    // (Every co_await argument is named: docs/threads.md, "Coroutines and GCC 12".)
    if (!target.is_notion()) {
        const std::string id = *target.webhook_id;
        const auto* hook = find_webhook(settings, id);
        if (hook == nullptr) co_return AppError::not_found("webhook " + id);
        settings::WebhookConfig webhook = *hook;
        auto read_payload = [db, conversation_id, include = webhook.include_transcript] {
            return build_payload(*db, conversation_id, include);
        };
        auto payload = co_await on_blocking_pool(rt, std::move(read_payload));
        if (!payload.ok()) co_return std::move(payload).error();
        auto read_secret = [keys = keychain::Keychain(ctx.keyring), account = keychain::webhook_account(id)] {
            return keys.get(account);
        };
        auto secret = co_await on_blocking_pool(rt, std::move(read_secret));
        // Only a failed read stops the send; a webhook with no stored secret goes on to
        // webhook_post with none.
        if (!secret.ok()) co_return std::move(secret).error();
        std::string event = "meeting.notes";
        auto post = webhook_post(rt, ctx.options, webhook.url, std::move(secret).value(), std::move(event),
                                 payload.value());
        auto posted = co_await std::move(post);
        // The payload is moved away only now, after the post has been awaited. The error is copied
        // because `posted` is still needed for the answer below.
        auto write_log = [db, conversation_id, payload = std::move(payload).value(),
                          failure = posted.ok() ? std::optional<AppError>() : posted.error()] {
            record(*db, "webhook", conversation_id, payload, failure ? &*failure : nullptr);
        };
        (void)co_await runtime::async_blocking(rt, std::move(write_log));
        if (!posted.ok()) co_return std::move(posted).error();
        co_return std::optional<std::string>();
    }

    const auto notion = settings.integrations.notion;
    auto read_payload = [db, conversation_id, include = notion.include_transcript] {
        return build_payload(*db, conversation_id, include);
    };
    auto payload = co_await on_blocking_pool(rt, std::move(read_payload));
    if (!payload.ok()) co_return std::move(payload).error();
    auto read_token = [keys = keychain::Keychain(ctx.keyring)] { return keys.get(keychain::kNotionToken); };
    auto token = co_await on_blocking_pool(rt, std::move(read_token));
    if (!token.ok()) co_return std::move(token).error();
    // A keyring that answers but holds no token is told apart from one that fails, so the user is
    // asked to connect.
    if (!token.value()) co_return AppError::invalid(std::string(kNotionNoTokenText));
    if (!notion.database_id) co_return AppError::invalid(std::string(kNotionNoDatabaseText));
    NotionDelivery delivery{std::move(*token.value()), *notion.database_id,
                            transcript_title(ctx.store->get().appearance.language)};
    // Shared because the delivery and the log step both need the payload, one after the other.
    auto shared_payload = std::make_shared<MeetingPayload>(std::move(payload).value());
    auto deliver = [options = ctx.options, delivery, shared_payload]() -> Answer {
        return deliver_to_notion(options, delivery, *shared_payload);
    };
    // The whole delivery is one pool job and holds its thread until the last request is answered.
    Answer delivered = co_await on_blocking_pool(rt, std::move(deliver));
    auto write_log = [db, conversation_id, shared_payload,
                      failure = delivered.ok() ? std::optional<AppError>() : delivered.error()] {
        record(*db, "notion", conversation_id, *shared_payload, failure ? &*failure : nullptr);
    };
    (void)co_await runtime::async_blocking(rt, std::move(write_log));
    co_return delivered;
}

boost::asio::awaitable<void> send_automatic(Context ctx, std::string conversation_id) {
    auto read_page = [db = ctx.db, conversation_id] { return db->get_meeting_page(conversation_id); };
    auto page = co_await runtime::async_blocking(*ctx.rt, std::move(read_page));
    // Three layers are checked: the pool call, the database read and the page's presence. Blank
    // notes send nothing.
    if (!page.ok() || !page->ok() || !page->value() || unicode::is_blank(page->value()->content_md)) co_return;
    settings::Settings settings = ctx.store->get();
    std::vector<IntegrationTarget> targets;
    for (const auto& hook : settings.integrations.webhooks) {
        if (hook.enabled && hook.auto_send) targets.push_back(IntegrationTarget::webhook(hook.id));
    }
    const auto& notion = settings.integrations.notion;
    // Without a chosen database Notion is skipped quietly here, where send would answer with an
    // error and cause a warning.
    if (notion.enabled && notion.auto_send && notion.database_id) targets.push_back(IntegrationTarget::notion());
    for (const auto& target : targets) {
        // Targets are served one at a time, and a failure does not keep the next from its turn.
        // Each send reads the settings again, so a webhook deleted meanwhile ends as not found.
        auto one = send(ctx, conversation_id, target);
        auto sent = co_await std::move(one);
        if (!sent.ok()) {
            log::warn(kLogTarget, "integration {} for {}: {}", target.log_form(), conversation_id,
                      sent.error().display());
        }
    }
}

}  // namespace tolvarin::integrations
