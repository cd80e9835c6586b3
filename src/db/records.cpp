// The JSON forms of the records stored in tolvarin.db, keys in the order the UI expects.

#include "db/records.hpp"

#include "db/columns.hpp"

#include "core/json_record.hpp"

#include <fmt/format.h>

namespace tolvarin::db {
namespace {

// A JSON array text with nothing but white space after it (strict: repeated keys refused).
Result<json::Value> parse_array(std::string_view text) {
    auto value = TRY(json::parse(text));
    if (!value.is_array()) return AppError::json("expected a JSON array");
    return value;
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

// ---- the JSON fields of every record, in the order of their keys, each followed by its stored
// columns in the order its SELECT lists them (a column entry names the column or expression) ----

template <class F>
void fields(const Conversation& r, F&& f) {
    f("id", r.id);
    f("kind", r.kind);
    f("title", r.title);
    f("providerId", r.provider_id);
    f("model", r.model);
    f("cliSessionId", r.cli_session_id);
    f("createdAt", r.created_at);
    f("updatedAt", r.updated_at);
}

template <json::RecordOf<Conversation> Self, class F>
void columns(Self& r, F&& f) {
    f("id", r.id);
    f("kind", r.kind);
    f("title", r.title);
    f("provider_id", r.provider_id);
    f("model", r.model);
    f("cli_session_id", r.cli_session_id);
    f("created_at", r.created_at);
    f("updated_at", r.updated_at);
}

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

template <json::RecordOf<ChatMessage> Self, class F>
void columns(Self& r, F&& f) {
    f("id", r.id);
    f("conversation_id", r.conversation_id);
    f("role", r.role);
    f("content", r.content);
    f("attachments", r.attachments);
    f("created_at", r.created_at);
}

// What a summary adds after the fields of its conversation.
template <class F>
void fields(const ConversationSummary& r, F&& f) {
    f("messageCount", r.message_count);
    f("preview", r.preview);
    f("matchLine", r.match_line);
}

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
    f("speaker", r.speaker);
    f("text", r.text);
    f("offsetMs", r.offset_ms);
    f("createdAt", r.created_at);
    f("cleanText", r.clean_text);
    f("fixes", r.fixes);
    f("doubtful", r.doubtful);
    f("speakerN", r.speaker_n);
}

template <json::RecordOf<TranscriptLine> Self, class F>
void columns(Self& r, F&& f) {
    f("id", r.id);
    f("conversation_id", r.conversation_id);
    f("source", r.source);
    f("text", r.text);
    f("offset_ms", r.offset_ms);
    f("created_at", r.created_at);
    f("clean_text", r.clean_text);
    f("fixes", r.fixes);
    f("doubtful", r.doubtful);
    f("speaker_n", r.speaker_n);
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

template <json::RecordOf<PromptRecord> Self, class F>
void columns(Self& r, F&& f) {
    f("id", r.id);
    f("name", r.name);
    f("content", r.content);
    f("is_builtin", r.is_builtin);
    f("listen_mode", r.listen_mode);
    f("sort_order", r.sort_order);
    f("created_at", r.created_at);
    f("updated_at", r.updated_at);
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

template <json::RecordOf<KbDocument> Self, class F>
void columns(Self& r, F&& f) {
    f("id", r.id);
    f("name", r.name);
    f("kind", r.kind);
    f("size", r.size);
    f("pages", r.pages);
    f("chunk_count", r.chunk_count);
    f("char_count", r.char_count);
    f("created_at", r.created_at);
}

// Written as an array: [page, text].
template <class F>
void fields(const KbChunkView& r, F&& f) {
    f("page", r.page);
    f("text", r.text);
}

template <json::RecordOf<KbChunkView> Self, class F>
void columns(Self& r, F&& f) {
    f("page", r.page);
    f("text", r.text);
}

// A search row: the chunk joined to its document (c, d).
template <json::RecordOf<KbSearchRow> Self, class F>
void columns(Self& r, F&& f) {
    f("c.id", r.chunk_id);
    f("c.doc_id", r.doc_id);
    f("d.name", r.doc_name);
    f("c.page", r.page);
    f("c.text", r.text);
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

template <json::RecordOf<MeetingPage> Self, class F>
void columns(Self& r, F&& f) {
    f("conversation_id", r.conversation_id);
    f("status", r.status);
    f("content_md", r.content_md);
    f("error", r.error);
    f("model", r.model);
    f("generated_at", r.generated_at);
    f("updated_at", r.updated_at);
}

template <class F>
void fields(const MeetingPageVersion& r, F&& f) {
    f("id", r.id);
    f("contentMd", r.content_md);
    f("createdAt", r.created_at);
}

template <json::RecordOf<MeetingPageVersion> Self, class F>
void columns(Self& r, F&& f) {
    f("id", r.id);
    f("content_md", r.content_md);
    f("created_at", r.created_at);
}

template <class F>
void fields(const RecordingInfo& r, F&& f) {
    f("conversationId", r.conversation_id);
    f("durationMs", r.duration_ms);
    f("bytes", r.bytes);
    f("updatedAt", r.updated_at);
    f("uploadedAt", r.uploaded_at);
}

template <json::RecordOf<RecordingInfo> Self, class F>
void columns(Self& r, F&& f) {
    f("conversation_id", r.conversation_id);
    f("duration_ms", r.duration_ms);
    f("bytes", r.bytes);
    f("updated_at", r.updated_at);
    f("uploaded_at", r.uploaded_at);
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

template <json::RecordOf<DictationEntry> Self, class F>
void columns(Self& r, F&& f) {
    f("id", r.id);
    f("raw", r.raw);
    f("formatted", r.formatted);
    f("style", r.style);
    f("duration_ms", r.duration_ms);
    f("created_at", r.created_at);
}

template <class F>
void fields(const UsageRow& r, F&& f) {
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

template <json::RecordOf<UsageRow> Self, class F>
void columns(Self& r, F&& f) {
    f("category", r.category);
    f("provider", r.provider);
    f("model", r.model);
    f("COUNT(*)", r.requests);
    f("SUM(input_tokens)", r.input_tokens);
    f("SUM(output_tokens)", r.output_tokens);
    f("SUM(audio_ms)", r.audio_ms);
    f("COALESCE(SUM(CASE WHEN cost_basis IN ('provider','estimate') THEN cost_usd END), 0)", r.billed_usd);
    f("COALESCE(SUM(CASE WHEN cost_basis = 'estimate' THEN cost_usd END), 0)", r.estimated_usd);
    f("COALESCE(SUM(CASE WHEN cost_basis = 'subscription' THEN cost_usd END), 0)", r.subscription_usd);
    f("SUM(CASE WHEN cost_basis = 'unknown' THEN 1 ELSE 0 END)", r.unpriced);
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

template <json::RecordOf<ShareInfo> Self, class F>
void columns(Self& r, F&& f) {
    f("conversation_id", r.conversation_id);
    f("slug", r.slug);
    f("url", r.url);
    f("access", r.access);
    f("include_transcript", r.include_transcript);
    f("published_at", r.published_at);
    f("updated_at", r.updated_at);
    f("views", r.views);
}

template <class F>
void fields(const SyncLogEntry& r, F&& f) {
    f("id", r.id);
    f("createdAt", r.created_at);
    f("action", r.action);
    f("conversationId", r.conversation_id);
    f("title", r.title);
    f("bytes", r.bytes);
    f("ok", r.ok);
    f("error", r.error);
}

template <json::RecordOf<SyncLogEntry> Self, class F>
void columns(Self& r, F&& f) {
    f("id", r.id);
    f("created_at", r.created_at);
    f("action", r.action);
    f("conversation_id", r.conversation_id);
    f("title", r.title);
    f("bytes", r.bytes);
    f("ok", r.ok);
    f("error", r.error);
}

// ---- row readers driven by the column lists ----

namespace {

// Reads each column in turn into its member; the first failure stops the reading.
class ColumnReader {
public:
    ColumnReader(const Row& row, int first) : row_(row), index_(first) {}

    template <class T>
    void operator()(const char*, T& member) {
        if (status_.ok()) status_ = read(index_, member);
        ++index_;
    }
    Status status() && { return std::move(status_); }

private:
    Status read(int i, std::string& v) { v = TRY(row_.text(i)); return {}; }
    Status read(int i, std::optional<std::string>& v) { v = TRY(row_.opt_text(i)); return {}; }
    Status read(int i, std::int64_t& v) { v = TRY(row_.int64(i)); return {}; }
    Status read(int i, std::optional<std::int64_t>& v) { v = TRY(row_.opt_int64(i)); return {}; }
    Status read(int i, bool& v) { v = TRY(row_.boolean(i)); return {}; }
    Status read(int i, double& v) { v = TRY(row_.real(i)); return {}; }
    Status read(int i, ConversationKind& v) { v = conversation_kind_from_text(TRY(row_.text(i))); return {}; }
    Status read(int i, MessageRole& v) { v = message_role_from_text(TRY(row_.text(i))); return {}; }
    Status read(int i, AudioSource& v) { v = audio_source_from_text(TRY(row_.text(i))); return {}; }
    Status read(int i, MeetingPageStatus& v) { v = page_status_from_text(TRY(row_.text(i))); return {}; }
    Status read(int i, ShareAccess& v) { v = share_access_from_text(TRY(row_.text(i))); return {}; }
    // Damaged JSON list columns read as empty lists: they never hide the row itself.
    Status read(int i, std::vector<AttachmentMeta>& v) { return read_list(i, v, AttachmentMeta::parse_list); }
    Status read(int i, std::vector<Fix>& v) { return read_list(i, v, Fix::parse_list); }
    Status read(int i, std::vector<std::string>& v) { return read_list(i, v, parse_words); }

    template <class T, class Parse>
    Status read_list(int i, std::vector<T>& v, Parse parse) {
        auto parsed = parse(TRY(row_.text(i)));
        if (parsed.ok()) v = std::move(parsed).value();
        return {};
    }

    const Row& row_;
    int index_;
    Status status_;
};

// What a record derives from its columns once they are read.
template <class T>
void complete(T&) {}
void complete(TranscriptLine& line) { line.speaker = speaker_label(line.source, line.speaker_n); }

}  // namespace

template <class T>
std::string Columns<T>::list(std::string_view prefix) {
    std::string out;
    T record;
    columns(record, [&](const char* name, const auto&) {
        if (!out.empty()) out += ", ";
        out += prefix;
        out += name;
    });
    return out;
}

template <class T>
int Columns<T>::count() {
    int n = 0;
    T record;
    columns(record, [&](const char*, const auto&) { ++n; });
    return n;
}

template <class T>
Result<T> Columns<T>::read_at(const Row& row, int first) {
    T record;
    ColumnReader reader(row, first);
    columns(record, reader);
    TRY(std::move(reader).status());
    complete(record);
    return record;
}

template struct Columns<Conversation>;
template struct Columns<ChatMessage>;
template struct Columns<TranscriptLine>;
template struct Columns<PromptRecord>;
template struct Columns<KbDocument>;
template struct Columns<KbChunkView>;
template struct Columns<KbSearchRow>;
template struct Columns<MeetingPage>;
template struct Columns<MeetingPageVersion>;
template struct Columns<RecordingInfo>;
template struct Columns<DictationEntry>;
template struct Columns<UsageRow>;
template struct Columns<ShareInfo>;
template struct Columns<SyncLogEntry>;

// ---- conversations and messages ----

json::Value Conversation::to_json() const { return json::record_object(*this); }

json::Value AttachmentMeta::serialize() const { return json::record_object(*this); }

std::string AttachmentMeta::serialize_list(const std::vector<AttachmentMeta>& list) {
    json::Value array = json::Value::array();
    for (const auto& item : list) array.push_back(item.serialize());
    return json::compact(array);
}

Result<std::vector<AttachmentMeta>> AttachmentMeta::parse_list(std::string_view text) {
    auto array = TRY(parse_array(text));
    std::vector<AttachmentMeta> out;
    for (const auto& entry : array)
        out.push_back(TRY(json::read_stored<AttachmentMeta>(entry, {"an attachment", "attachment entry"})));
    return out;
}

json::Value ChatMessage::to_json() const { return json::record_object(*this); }

json::Value ConversationSummary::to_json() const {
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
    if (!value.is_array()) return AppError::json("invalid type, expected a sequence of fixes");
    std::vector<Fix> out;
    for (const auto& entry : value) out.push_back(TRY(json::read_stored<Fix>(entry, {"a fix", "fix"})));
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

json::Value TranscriptLine::to_json() const { return json::record_object(*this); }

// ---- prompts and library ----

json::Value PromptRecord::to_json() const { return json::record_object(*this); }

json::Value KbDocument::to_json() const { return json::record_object(*this); }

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
