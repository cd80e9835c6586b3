#include "db/records.hpp"

#include <fmt/format.h>

namespace tolvarin::db {
namespace {

json::Value opt(const std::optional<std::string>& value) { return value ? json::Value(*value) : json::Value(nullptr); }
json::Value opt(const std::optional<std::int64_t>& value) { return value ? json::Value(*value) : json::Value(nullptr); }

// A JSON array text with nothing but white space after it (strict: repeated keys refused).
Result<json::Value> parse_array(std::string_view text) {
    auto value = TRY(json::parse(text));
    if (!value.is_array()) return AppError::json("expected a JSON array");
    return value;
}

// Reads a required string key of an object, refusing other types.
Result<std::string> string_key(const json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return AppError::json(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return AppError::json(fmt::format("invalid type for `{}`, expected a string", key));
    return it->get<std::string>();
}

}  // namespace

// ---- enumerations ----

const char* to_text(ConversationKind kind) { return kind == ConversationKind::Listen ? "listen" : "ask"; }
ConversationKind conversation_kind_from_text(std::string_view text) {
    return text == "listen" ? ConversationKind::Listen : ConversationKind::Ask;
}

const char* to_text(MessageRole role) {
    switch (role) {
        case MessageRole::Assistant: return "assistant";
        case MessageRole::System: return "system";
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

// ---- conversations and messages ----

json::Value Conversation::to_json() const {
    json::Value out = json::Value::object();
    out["id"] = id;
    out["kind"] = to_text(kind);
    out["title"] = title;
    out["providerId"] = opt(provider_id);
    out["model"] = opt(model);
    out["cliSessionId"] = opt(cli_session_id);
    out["createdAt"] = created_at;
    out["updatedAt"] = updated_at;
    return out;
}

json::Value AttachmentMeta::serialize() const {
    json::Value out = json::Value::object();
    out["kind"] = kind;
    out["name"] = name;
    out["mime"] = opt(mime);
    return out;
}

std::string AttachmentMeta::serialize_list(const std::vector<AttachmentMeta>& list) {
    json::Value array = json::Value::array();
    for (const auto& item : list) array.push_back(item.serialize());
    return json::compact(array);
}

Result<std::vector<AttachmentMeta>> AttachmentMeta::parse_list(std::string_view text) {
    auto array = TRY(parse_array(text));
    std::vector<AttachmentMeta> out;
    for (const auto& entry : array) {
        AttachmentMeta meta;
        if (entry.is_object()) {
            meta.kind = TRY(string_key(entry, "kind"));
            meta.name = TRY(string_key(entry, "name"));
            auto mime = entry.find("mime");
            if (mime != entry.end() && !mime->is_null()) {
                if (!mime->is_string()) return AppError::json("invalid type for `mime`, expected a string");
                meta.mime = mime->get<std::string>();
            }
        } else if (entry.is_array()) {
            if (entry.size() != 3) return AppError::json("invalid length, expected 3 elements");
            if (!entry[0].is_string() || !entry[1].is_string() || !(entry[2].is_string() || entry[2].is_null())) {
                return AppError::json("invalid type in attachment entry");
            }
            meta.kind = entry[0].get<std::string>();
            meta.name = entry[1].get<std::string>();
            if (entry[2].is_string()) meta.mime = entry[2].get<std::string>();
        } else {
            return AppError::json("invalid type, expected an attachment");
        }
        out.push_back(std::move(meta));
    }
    return out;
}

json::Value ChatMessage::to_json() const {
    json::Value out = json::Value::object();
    out["id"] = id;
    out["conversationId"] = conversation_id;
    out["role"] = to_text(role);
    out["content"] = content;
    json::Value list = json::Value::array();
    for (const auto& item : attachments) list.push_back(item.serialize());
    out["attachments"] = std::move(list);
    out["createdAt"] = created_at;
    return out;
}

json::Value ConversationSummary::to_json() const {
    json::Value out = conversation.to_json();
    out["messageCount"] = message_count;
    out["preview"] = preview;
    out["matchLine"] = opt(match_line);
    return out;
}

// ---- transcript ----

json::Value Fix::serialize() const {
    json::Value out = json::Value::object();
    out["from"] = from;
    out["to"] = to;
    return out;
}

std::string Fix::serialize_list(const std::vector<Fix>& list) {
    json::Value array = json::Value::array();
    for (const auto& fix : list) array.push_back(fix.serialize());
    return json::compact(array);
}

Result<std::vector<Fix>> Fix::deserialize(const json::Value& value) {
    if (!value.is_array()) return AppError::json("invalid type, expected a sequence of fixes");
    std::vector<Fix> out;
    for (const auto& entry : value) {
        Fix fix;
        if (entry.is_object()) {
            fix.from = TRY(string_key(entry, "from"));
            fix.to = TRY(string_key(entry, "to"));
        } else if (entry.is_array()) {
            if (entry.size() != 2) return AppError::json("invalid length, expected 2 elements");
            if (!entry[0].is_string() || !entry[1].is_string()) return AppError::json("invalid type in fix");
            fix.from = entry[0].get<std::string>();
            fix.to = entry[1].get<std::string>();
        } else {
            return AppError::json("invalid type, expected a fix");
        }
        out.push_back(std::move(fix));
    }
    return out;
}

Result<std::vector<Fix>> Fix::parse_list(std::string_view text) {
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
        if (!entry.is_string()) return AppError::json("invalid type, expected a string");
        out.push_back(entry.get<std::string>());
    }
    return out;
}

std::string speaker_label(AudioSource source, std::optional<std::int64_t> speaker_n) {
    if (source == AudioSource::Mic) return "You";
    if (speaker_n) return fmt::format("Speaker {}", *speaker_n);
    return "Them";
}

json::Value TranscriptLine::to_json() const {
    json::Value out = json::Value::object();
    out["id"] = id;
    out["conversationId"] = conversation_id;
    out["source"] = to_text(source);
    out["speaker"] = speaker;
    out["text"] = text;
    out["offsetMs"] = offset_ms;
    out["createdAt"] = created_at;
    out["cleanText"] = opt(clean_text);
    json::Value list = json::Value::array();
    for (const auto& fix : fixes) list.push_back(fix.serialize());
    out["fixes"] = std::move(list);
    json::Value words = json::Value::array();
    for (const auto& word : doubtful) words.push_back(word);
    out["doubtful"] = std::move(words);
    out["speakerN"] = opt(speaker_n);
    return out;
}

// ---- prompts and library ----

json::Value PromptRecord::to_json() const {
    json::Value out = json::Value::object();
    out["id"] = id;
    out["name"] = name;
    out["content"] = content;
    out["isBuiltin"] = is_builtin;
    out["listenMode"] = listen_mode;
    out["sortOrder"] = sort_order;
    out["createdAt"] = created_at;
    out["updatedAt"] = updated_at;
    return out;
}

json::Value KbDocument::to_json() const {
    json::Value out = json::Value::object();
    out["id"] = id;
    out["name"] = name;
    out["kind"] = kind;
    out["size"] = size;
    out["pages"] = opt(pages);
    out["chunkCount"] = chunk_count;
    out["charCount"] = char_count;
    out["createdAt"] = created_at;
    return out;
}

json::Value KbChunkView::to_json() const {
    json::Value out = json::Value::array();
    out.push_back(opt(page));
    out.push_back(text);
    return out;
}

// ---- meeting pages ----

json::Value MeetingPage::serialize() const {
    json::Value out = json::Value::object();
    out["conversationId"] = conversation_id;
    out["status"] = to_text(status);
    out["contentMd"] = content_md;
    out["error"] = opt(error);
    out["model"] = opt(model);
    out["generatedAt"] = opt(generated_at);
    out["updatedAt"] = updated_at;
    return out;
}

json::Value MeetingPageVersion::to_json() const {
    json::Value out = json::Value::object();
    out["id"] = id;
    out["contentMd"] = content_md;
    out["createdAt"] = created_at;
    return out;
}

// ---- recordings, dictations, usage ----

json::Value RecordingInfo::to_json() const {
    json::Value out = json::Value::object();
    out["conversationId"] = conversation_id;
    out["durationMs"] = duration_ms;
    out["bytes"] = bytes;
    out["updatedAt"] = updated_at;
    out["uploadedAt"] = opt(uploaded_at);
    return out;
}

json::Value DictationEntry::to_json() const {
    json::Value out = json::Value::object();
    out["id"] = id;
    out["raw"] = raw;
    out["formatted"] = formatted;
    out["style"] = style;
    out["durationMs"] = duration_ms;
    out["createdAt"] = created_at;
    return out;
}

json::Value UsageRow::to_json() const {
    json::Value out = json::Value::object();
    out["category"] = category;
    out["provider"] = provider;
    out["model"] = opt(model);
    out["requests"] = requests;
    out["inputTokens"] = input_tokens;
    out["outputTokens"] = output_tokens;
    out["audioMs"] = audio_ms;
    out["billedUsd"] = billed_usd;
    out["estimatedUsd"] = estimated_usd;
    out["subscriptionUsd"] = subscription_usd;
    out["unpriced"] = unpriced;
    return out;
}

// ---- sharing ----

json::Value ShareInfo::to_json() const {
    json::Value out = json::Value::object();
    out["conversationId"] = conversation_id;
    out["slug"] = slug;
    out["url"] = url;
    out["access"] = to_text(access);
    out["includeTranscript"] = include_transcript;
    out["publishedAt"] = published_at;
    out["updatedAt"] = updated_at;
    out["views"] = views;
    return out;
}

json::Value SyncLogEntry::to_json() const {
    json::Value out = json::Value::object();
    out["id"] = id;
    out["createdAt"] = created_at;
    out["action"] = action;
    out["conversationId"] = opt(conversation_id);
    out["title"] = title;
    out["bytes"] = bytes;
    out["ok"] = ok;
    out["error"] = opt(error);
    return out;
}

}  // namespace tolvarin::db
