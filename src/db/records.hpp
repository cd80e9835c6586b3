#pragma once
// The records stored in tolvarin.db and their JSON forms (keys in the order the UI expects).

#include "core/error.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::db {

// ---- conversations and messages ----

enum class ConversationKind { Ask, Listen };
const char* to_text(ConversationKind kind);
// "listen" is Listen; any other text is Ask.
ConversationKind conversation_kind_from_text(std::string_view text);

enum class MessageRole { User, Assistant, System };
const char* to_text(MessageRole role);
// "system" and "assistant" as stored; any other text is User.
MessageRole message_role_from_text(std::string_view text);

struct Conversation {
    std::string id;
    ConversationKind kind = ConversationKind::Ask;
    std::string title;
    std::optional<std::string> provider_id;
    std::optional<std::string> model;
    std::optional<std::string> cli_session_id;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    json::Value to_json() const;
    bool operator==(const Conversation&) const = default;
};

struct AttachmentMeta {
    std::string kind;
    std::string name;
    std::optional<std::string> mime;

    json::Value serialize() const;
    // The stored column: a compact JSON array ("[]" when empty).
    static std::string serialize_list(const std::vector<AttachmentMeta>& list);
    // Objects {kind, name, mime?} or [kind, name, mime] entries; any fault is an error.
    static Result<std::vector<AttachmentMeta>> parse_list(std::string_view text);
    bool operator==(const AttachmentMeta&) const = default;
};

struct ChatMessage {
    std::string id;
    std::string conversation_id;
    MessageRole role = MessageRole::User;
    std::string content;
    std::vector<AttachmentMeta> attachments;
    std::int64_t created_at = 0;

    json::Value to_json() const;
};

// One element of the conversation list: the conversation plus counts and a preview or match.
struct ConversationSummary {
    Conversation conversation;
    std::int64_t message_count = 0;
    std::string preview;
    std::optional<std::string> match_line;

    json::Value to_json() const;
};

// ---- transcript lines ----

enum class AudioSource { Mic, System };
const char* to_text(AudioSource source);
// "mic" is Mic; any other text is System.
AudioSource audio_source_from_text(std::string_view text);

struct Fix {
    std::string from;
    std::string to;

    json::Value serialize() const;
    static std::string serialize_list(const std::vector<Fix>& list);
    // A JSON array of {from, to} objects or [from, to] pairs.
    static Result<std::vector<Fix>> deserialize(const json::Value& value);
    // The text of a `fixes` column; trailing non-blank text, a missing or repeated key... fail.
    static Result<std::vector<Fix>> parse_list(std::string_view text);
    bool operator==(const Fix&) const = default;
};

// The text of a `doubtful` column: a compact JSON array of strings.
std::string serialize_words(const std::vector<std::string>& words);
Result<std::vector<std::string>> parse_words(std::string_view text);

struct TranscriptLine {
    std::string id;
    std::string conversation_id;
    AudioSource source = AudioSource::System;
    std::string speaker;  // derived: "You", "Speaker N" or "Them"
    std::string text;
    std::int64_t offset_ms = 0;
    std::int64_t created_at = 0;
    std::optional<std::string> clean_text;
    std::vector<Fix> fixes;
    std::vector<std::string> doubtful;
    std::optional<std::int64_t> speaker_n;

    json::Value to_json() const;
};

// The cleaned text of a line and what was fixed.
struct CleanedLine {
    std::string id;
    std::string clean_text;
    std::vector<Fix> fixes;
    bool operator==(const CleanedLine&) const = default;
};

// The derived speaker label of a line.
std::string speaker_label(AudioSource source, std::optional<std::int64_t> speaker_n);

// ---- prompts and the document library ----

struct PromptRecord {
    std::string id;
    std::string name;
    std::string content;
    bool is_builtin = false;
    bool listen_mode = false;
    std::int64_t sort_order = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    json::Value to_json() const;
};

struct BuiltinPrompt {
    const char* id;
    const char* name;
    bool listen_mode;
    const char* content;
};
// The five prompts the program ships; the position is the sort order.
extern const BuiltinPrompt BUILTIN_PROMPTS[5];

struct KbDocument {
    std::string id;
    std::string name;
    std::string kind;
    std::int64_t size = 0;
    std::optional<std::int64_t> pages;
    std::int64_t chunk_count = 0;
    std::int64_t char_count = 0;
    std::int64_t created_at = 0;

    json::Value to_json() const;
};

// One chunk as the chunk list shows it: [page or null, text].
struct KbChunkView {
    std::optional<std::int64_t> page;
    std::string text;

    json::Value to_json() const;
};

// One row of the knowledge-base search.
struct KbSearchRow {
    std::int64_t chunk_id = 0;
    std::string doc_id;
    std::string doc_name;
    std::optional<std::int64_t> page;
    std::string text;
};

// A search row with its score (lower ranks first).
struct KbRankedHit {
    KbSearchRow row;
    double score = 0;
};

// ---- meeting pages ----

enum class MeetingPageStatus { Pending, Ready, Failed, Skipped };
const char* to_text(MeetingPageStatus status);
// Exact "ready", "failed", "skipped"; anything else is Pending.
MeetingPageStatus page_status_from_text(std::string_view text);

struct MeetingPage {
    std::string conversation_id;
    MeetingPageStatus status = MeetingPageStatus::Pending;
    std::string content_md;
    std::optional<std::string> error;
    std::optional<std::string> model;
    std::optional<std::int64_t> generated_at;
    std::int64_t updated_at = 0;

    json::Value serialize() const;
};

struct MeetingPageVersion {
    std::int64_t id = 0;
    std::string content_md;
    std::int64_t created_at = 0;

    json::Value to_json() const;
};

// ---- recordings, dictations, usage ----

struct RecordingInfo {
    std::string conversation_id;
    std::int64_t duration_ms = 0;
    std::int64_t bytes = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> uploaded_at;

    json::Value to_json() const;
};

struct DictationEntry {
    std::string id;
    std::string raw;
    std::string formatted;
    std::string style;
    std::int64_t duration_ms = 0;
    std::int64_t created_at = 0;

    json::Value to_json() const;
};

enum class UsageCategory { Recognition, Answers, Dictation, Notes };
const char* to_text(UsageCategory category);

enum class CostBasis { Provider, Estimate, Subscription, Unknown };
const char* to_text(CostBasis basis);

struct UsageEvent {
    UsageCategory category = UsageCategory::Answers;
    std::string provider;
    std::optional<std::string> model;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t audio_ms = 0;
    std::optional<double> cost_usd;
    CostBasis cost_basis = CostBasis::Unknown;
};

struct UsageRow {
    std::string category;
    std::string provider;
    std::optional<std::string> model;
    std::int64_t requests = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t audio_ms = 0;
    double billed_usd = 0.0;
    double estimated_usd = 0.0;
    double subscription_usd = 0.0;
    std::int64_t unpriced = 0;

    json::Value to_json() const;
};

// ---- sharing, sync and imports ----

enum class ShareAccess { Link, Password, Private };
const char* to_text(ShareAccess access);
// Exact "password" and "private"; anything else is Link.
ShareAccess share_access_from_text(std::string_view text);

struct ShareInfo {
    std::string conversation_id;
    std::string slug;
    std::string url;
    ShareAccess access = ShareAccess::Link;
    bool include_transcript = false;
    std::int64_t published_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t views = 0;

    json::Value to_json() const;
};

struct SyncLogEntry {
    std::int64_t id = 0;
    std::int64_t created_at = 0;
    std::string action;
    std::optional<std::string> conversation_id;
    std::string title;
    std::int64_t bytes = 0;
    bool ok = false;
    std::optional<std::string> error;

    json::Value to_json() const;
};

// One transcript line of a meeting fetched from the server, as the import command builds it.
struct ImportLine {
    std::string source;
    std::string text;
    std::int64_t offset_ms = 0;
    std::optional<std::string> clean_text;
    std::vector<Fix> fixes;
    std::vector<std::string> doubtful;
};

}  // namespace tolvarin::db
