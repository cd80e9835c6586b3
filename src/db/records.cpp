// The JSON forms of the records stored in tolvarin.db, keys in the order the UI expects.

#include "db/records.hpp"

#include "core/json_record.hpp"

#include <fmt/format.h>

namespace tolvarin::db {
namespace {

// A JSON array text with nothing but white space after it (strict: repeated keys refused).
Result<json::Value> parse_array(std::string_view text) {
    // A syntax error leaves through TRY with the parser's own error, so the check below sees only
    // well-formed JSON: "{}" and "null" parse, then fail as not being an array.
    auto value = TRY(json::parse(text));
    if (!value.is_array()) return AppError::json("expected a JSON array");
    return value;
}

}  // namespace

// ---- enumerations ----

const char* to_text(ConversationKind kind) { return kind == ConversationKind::Listen ? "listen" : "ask"; }
// The match is exact, so "Listen" gives Ask. The CHECK on conversations.kind admits just the two
// texts that to_text writes, so a stored row does not depend on the fallback.
ConversationKind conversation_kind_from_text(std::string_view text) {
    return text == "listen" ? ConversationKind::Listen : ConversationKind::Ask;
}

// These texts are also the ones the CHECK on messages.role accepts. A new role needs a text here,
// a branch in message_role_from_text and a migration that widens the CHECK, or its inserts are
// refused.
const char* to_text(MessageRole role) {
    switch (role) {
        case MessageRole::Assistant: return "assistant";
        case MessageRole::System: return "system";
        // User leaves the switch for the final return, which also gives a value outside the
        // enumeration a valid text. With no default label, a compiler can still warn about an
        // enumerator that has no case.
        case MessageRole::User: break;
    }
    return "user";
}
MessageRole message_role_from_text(std::string_view text) {
    if (text == "system") return MessageRole::System;
    if (text == "assistant") return MessageRole::Assistant;
    return MessageRole::User;
}

const char* to_text(AudioSource source) { return source == AudioSource::Mic ? "mic" : "system"; }
// transcript_lines.source has no CHECK, so the schema accepts other texts. Such a text reads as
// System and would be written back as "system".
AudioSource audio_source_from_text(std::string_view text) { return text == "mic" ? AudioSource::Mic : AudioSource::System; }

const char* to_text(MeetingPageStatus status) {
    switch (status) {
        case MeetingPageStatus::Ready: return "ready";
        case MeetingPageStatus::Failed: return "failed";
        case MeetingPageStatus::Skipped: return "skipped";
        case MeetingPageStatus::Pending: break;
    }
    return "pending";
}
MeetingPageStatus page_status_from_text(std::string_view text) {
    if (text == "ready") return MeetingPageStatus::Ready;
    if (text == "failed") return MeetingPageStatus::Failed;
    if (text == "skipped") return MeetingPageStatus::Skipped;
    return MeetingPageStatus::Pending;
}

const char* to_text(UsageCategory category) {
    switch (category) {
        case UsageCategory::Recognition: return "recognition";
        case UsageCategory::Answers: return "answers";
        case UsageCategory::Dictation: return "dictation";
        case UsageCategory::Notes: return "notes";
    }
    // All four categories return above, so this is reached only by a value outside the
    // enumeration. It still yields a text that the CHECK on usage_events.category accepts.
    return "answers";
}

const char* to_text(CostBasis basis) {
    switch (basis) {
        case CostBasis::Provider: return "provider";
        case CostBasis::Estimate: return "estimate";
        case CostBasis::Subscription: return "subscription";
        case CostBasis::Unknown: return "unknown";
    }
    return "unknown";
}

const char* to_text(ShareAccess access) {
    switch (access) {
        case ShareAccess::Password: return "password";
        // The shares table accepts "private" only from migration 10 on; the CHECK of migration 8
        // knew just "link" and "password".
        case ShareAccess::Private: return "private";
        case ShareAccess::Link: break;
    }
    return "link";
}
ShareAccess share_access_from_text(std::string_view text) {
    if (text == "private") return ShareAccess::Private;
    if (text == "password") return ShareAccess::Password;
    return ShareAccess::Link;
}

// ---- the JSON fields of every record, in the order of their keys ----

template <class F>
void fields(const Conversation& r, F&& f) {
    // The order of these calls is the order of the keys in the output, so moving a line changes
    // the JSON. The callback gets the member itself, here an enum, and turning it into JSON is
    // left to the callback.
    f("id", r.id);
    f("kind", r.kind);
    f("title", r.title);
    f("providerId", r.provider_id);
    f("model", r.model);
    f("cliSessionId", r.cli_session_id);
    f("createdAt", r.created_at);
    f("updatedAt", r.updated_at);
}

// Self may be const or not, so one list serves both serialize and the reading in parse_list.
// Renaming a key here also changes what can be read back from attachments columns already stored.
// The order matters as well, since entries may be stored as [kind, name, mime].
template <json::RecordOf<AttachmentMeta> Self, class F>
void fields(Self& r, F&& f) {
    f("kind", r.kind);
    f("name", r.name);
    f("mime", r.mime);
}

template <class F>
void fields(const ChatMessage& r, F&& f) {
    f("id", r.id);
    f("conversationId", r.conversation_id);
    f("role", r.role);
    f("content", r.content);
    f("attachments", r.attachments);
    f("createdAt", r.created_at);
}

// What a summary adds after the fields of its conversation.
template <class F>
void fields(const ConversationSummary& r, F&& f) {
    // The nested conversation is not visited here: ConversationSummary::to_json writes it first
    // and then appends these three keys to the same object.
    f("messageCount", r.message_count);
    f("preview", r.preview);
    f("matchLine", r.match_line);
}

// Used for writing and reading alike, as for AttachmentMeta. In the pair form only the position
// tells the two texts apart: ["teh", "the"] reads as from "teh", to "the". Swapping the two calls
// would reverse every stored pair.
template <json::RecordOf<Fix> Self, class F>
void fields(Self& r, F&& f) {
    f("from", r.from);
    f("to", r.to);
}

template <class F>
void fields(const TranscriptLine& r, F&& f) {
    f("id", r.id);
    f("conversationId", r.conversation_id);
    f("source", r.source);
    // transcript_lines has no column for this label; it is derived from source and speaker_n, the
    // rule being in speaker_label.
    f("speaker", r.speaker);
    f("text", r.text);
    f("offsetMs", r.offset_ms);
    f("createdAt", r.created_at);
    f("cleanText", r.clean_text);
    f("fixes", r.fixes);
    f("doubtful", r.doubtful);
    f("speakerN", r.speaker_n);
}

template <class F>
void fields(const PromptRecord& r, F&& f) {
    f("id", r.id);
    f("name", r.name);
    f("content", r.content);
    f("isBuiltin", r.is_builtin);
    f("listenMode", r.listen_mode);
    f("sortOrder", r.sort_order);
    f("createdAt", r.created_at);
    f("updatedAt", r.updated_at);
}

template <class F>
void fields(const KbDocument& r, F&& f) {
    f("id", r.id);
    f("name", r.name);
    f("kind", r.kind);
    f("size", r.size);
    f("pages", r.pages);
    f("chunkCount", r.chunk_count);
    f("charCount", r.char_count);
    f("createdAt", r.created_at);
}

// Written as an array: [page, text].
template <class F>
void fields(const KbChunkView& r, F&& f) {
    // record_array writes no keys, so the position alone carries the meaning: page 3 with text
    // "abc" becomes [3, "abc"]. A new field must go at the end to leave the existing positions
    // alone.
    f("page", r.page);
    f("text", r.text);
}

template <class F>
void fields(const MeetingPage& r, F&& f) {
    f("conversationId", r.conversation_id);
    f("status", r.status);
    f("contentMd", r.content_md);
    f("error", r.error);
    f("model", r.model);
    f("generatedAt", r.generated_at);
    f("updatedAt", r.updated_at);
}

template <class F>
void fields(const MeetingPageVersion& r, F&& f) {
    f("id", r.id);
    f("contentMd", r.content_md);
    f("createdAt", r.created_at);
}

template <class F>
void fields(const RecordingInfo& r, F&& f) {
    f("conversationId", r.conversation_id);
    f("durationMs", r.duration_ms);
    f("bytes", r.bytes);
    f("updatedAt", r.updated_at);
    f("uploadedAt", r.uploaded_at);
}

template <class F>
void fields(const DictationEntry& r, F&& f) {
    f("id", r.id);
    f("raw", r.raw);
    f("formatted", r.formatted);
    f("style", r.style);
    f("durationMs", r.duration_ms);
    f("createdAt", r.created_at);
}

template <class F>
void fields(const UsageRow& r, F&& f) {
    // The category is already text in this record, unlike the enum in UsageEvent, so it does not
    // pass through to_text here.
    f("category", r.category);
    f("provider", r.provider);
    f("model", r.model);
    f("requests", r.requests);
    f("inputTokens", r.input_tokens);
    f("outputTokens", r.output_tokens);
    f("audioMs", r.audio_ms);
    f("billedUsd", r.billed_usd);
    f("estimatedUsd", r.estimated_usd);
    f("subscriptionUsd", r.subscription_usd);
    f("unpriced", r.unpriced);
}

template <class F>
void fields(const ShareInfo& r, F&& f) {
    f("conversationId", r.conversation_id);
    f("slug", r.slug);
    f("url", r.url);
    f("access", r.access);
    f("includeTranscript", r.include_transcript);
    f("publishedAt", r.published_at);
    f("updatedAt", r.updated_at);
    f("views", r.views);
}

template <class F>
void fields(const SyncLogEntry& r, F&& f) {
    f("id", r.id);
    f("createdAt", r.created_at);
    f("action", r.action);
    // sync_log.conversation_id has no foreign key, so an entry stays when its conversation is
    // deleted and may name one that no longer exists.
    f("conversationId", r.conversation_id);
    f("title", r.title);
    f("bytes", r.bytes);
    f("ok", r.ok);
    f("error", r.error);
}

// ---- conversations and messages ----

json::Value Conversation::to_json() const { return json::record_object(*this); }

json::Value AttachmentMeta::serialize() const { return json::record_object(*this); }

std::string AttachmentMeta::serialize_list(const std::vector<AttachmentMeta>& list) {
    // Starting from an explicit array makes an empty list come out as "[]", the same text as the
    // column's default.
    json::Value array = json::Value::array();
    for (const auto& item : list) array.push_back(item.serialize());
    return json::compact(array);
}

Result<std::vector<AttachmentMeta>> AttachmentMeta::parse_list(std::string_view text) {
    auto array = TRY(parse_array(text));
    std::vector<AttachmentMeta> out;
    // The first entry that cannot be read ends the whole call with its error. The entries already
    // read are dropped, so a caller gets the full list in stored order or none of it.
    for (const auto& entry : array)
        out.push_back(TRY(json::read_stored<AttachmentMeta>(entry, {"an attachment", "attachment entry"})));
    return out;
}

json::Value ChatMessage::to_json() const { return json::record_object(*this); }

json::Value ConversationSummary::to_json() const {
    // The conversation's eight keys come first and the summary's three follow in the same flat
    // object, giving eleven keys from id to matchLine. Reversing the two steps would change the
    // key order.
    json::Value out = conversation.to_json();
    json::append_record(out, *this);
    return out;
}

// ---- transcript ----

json::Value Fix::serialize() const { return json::record_object(*this); }

std::string Fix::serialize_list(const std::vector<Fix>& list) {
    json::Value array = json::Value::array();
    for (const auto& fix : list) array.push_back(fix.serialize());
    return json::compact(array);
}

Result<std::vector<Fix>> Fix::deserialize(const json::Value& value) {
    // This function also accepts a value that did not come through parse_list, so it checks for an
    // array itself instead of relying on parse_array.
    if (!value.is_array()) return AppError::json("invalid type, expected a sequence of fixes");
    std::vector<Fix> out;
    for (const auto& entry : value) out.push_back(TRY(json::read_stored<Fix>(entry, {"a fix", "fix"})));
    return out;
}

Result<std::vector<Fix>> Fix::parse_list(std::string_view text) {
    // Only this exact text takes the shortcut, which is what serialize_list writes for no fixes
    // and what the column holds by default. "[ ]" goes through the parser and gives the same empty
    // list.
    if (text == "[]") return std::vector<Fix>();  // the common case, without a parser
    auto array = TRY(parse_array(text));
    return deserialize(array);
}

std::string serialize_words(const std::vector<std::string>& words) {
    json::Value array = json::Value::array();
    for (const auto& word : words) array.push_back(word);
    return json::compact(array);
}

Result<std::vector<std::string>> parse_words(std::string_view text) {
    if (text == "[]") return std::vector<std::string>();
    auto array = TRY(parse_array(text));
    std::vector<std::string> out;
    for (const auto& entry : array) {
        // Checked before get, so that a number or null becomes an error result instead of a failed
        // conversion. For ["a", 1] the call fails as a whole and "a" is not returned.
        if (!entry.is_string()) return AppError::json("invalid type, expected a string");
        out.push_back(entry.get<std::string>());
    }
    return out;
}

std::string speaker_label(AudioSource source, std::optional<std::int64_t> speaker_n) {
    // The source is tested first, so a microphone line is "You" even when it carries a number. For
    // System, the number 2 gives "Speaker 2" and no number gives "Them". The test is for presence,
    // not value, so 0 gives "Speaker 0".
    if (source == AudioSource::Mic) return "You";
    if (speaker_n) return fmt::format("Speaker {}", *speaker_n);
    return "Them";
}

// Writes the speaker member as it stands and does not call speaker_label, so whoever fills the
// record must set the label before this call.
json::Value TranscriptLine::to_json() const { return json::record_object(*this); }

// ---- prompts and library ----

json::Value PromptRecord::to_json() const { return json::record_object(*this); }

json::Value KbDocument::to_json() const { return json::record_object(*this); }

// The one record here written with record_array; the others become objects with keys.
json::Value KbChunkView::to_json() const { return json::record_array(*this); }

// ---- meeting pages ----

json::Value MeetingPage::serialize() const { return json::record_object(*this); }

json::Value MeetingPageVersion::to_json() const { return json::record_object(*this); }

// ---- recordings, dictations, usage ----

json::Value RecordingInfo::to_json() const { return json::record_object(*this); }

json::Value DictationEntry::to_json() const { return json::record_object(*this); }

json::Value UsageRow::to_json() const { return json::record_object(*this); }

// ---- sharing ----

json::Value ShareInfo::to_json() const { return json::record_object(*this); }

json::Value SyncLogEntry::to_json() const { return json::record_object(*this); }

}  // namespace tolvarin::db
