#pragma once
// Db: the one connection to tolvarin.db behind one mutex, and every query on it.
//
// Each operation takes the lock once, runs its statements (or one transaction) and
// releases it; nothing holds the lock across network I/O. The program's SQL lives in this module
// only; `with_conn` runs statements under one hold of the lock, for its own files and for tests
// that set up or inspect rows.

#include "core/clock.hpp"
#include "core/error.hpp"
#include "db/records.hpp"
#include "db/sqlite.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarin::db {

inline constexpr const char* kLogTarget = "tolvarin_lib::db";
inline constexpr const char* kDbFileName = "tolvarin.db";
inline constexpr std::int64_t kSchemaVersion = 18;

inline constexpr std::int64_t VERSION_MERGE_WINDOW_MS = 120'000;
inline constexpr std::int64_t VERSION_RETENTION_MS = 2'592'000'000;

// How an opening waits for another program's lock and reports its long work (start-up shows both).
struct OpenWatch {
    // How long a write lock held by another program is waited for, until end_open_wait().
    std::chrono::milliseconds lock_wait{5000};
    // Stops before any migration when the search indexes to rebuild cover more rows than this
    // (the opening then fails with kOpenDeferred and the file is left as it was).
    std::optional<std::int64_t> defer_above_rows;
    // Told once, when the opening first waits for another program's lock.
    std::function<void()> on_waiting;
    // Told the rows the index rebuilds cover, before they start.
    std::function<void(std::int64_t rows)> on_rebuild;
    // Told the rows indexed so far of the rows to index while the rebuild runs, at most once per
    // `progress_every`, and once more when the last migration is done.
    std::function<void(std::int64_t indexed, std::int64_t total)> on_progress;
    std::chrono::milliseconds progress_every{250};
    // Asked while waiting or migrating; true gives up (a running migration rolls back).
    std::function<bool()> stop;
};
inline constexpr const char* kOpenDeferred = "the database has long work ahead";

// The seconds an index rebuild still needs, at the pace it has kept: `indexed` of `total` rows done
// in `elapsed`. None until a first share is done, since the start (the old index dropped, the first
// pages read) says little about the rest.
std::optional<std::int64_t> rebuild_seconds_left(std::int64_t indexed, std::int64_t total,
                                                 std::chrono::milliseconds elapsed);

class Db {
public:
    // The application's database: app_data_dir()/tolvarin.db (folder 0700, files 0600),
    // migrated to the current schema; the built-in prompts are not refreshed here.
    static Result<std::unique_ptr<Db>> open(const Clock& clock = Clock::system());
    // The same on an explicit file (tests, tools).
    static Result<std::unique_ptr<Db>> open(const std::filesystem::path& file, const Clock& clock = Clock::system());
    // The same, waiting and reporting as `watch` says until end_open_wait().
    static Result<std::unique_ptr<Db>> open(const std::filesystem::path& file, const Clock& clock,
                                            const OpenWatch& watch);
    // Back to the connection's usual wait for locks once the opening's own writes are done.
    void end_open_wait();

    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs `f(Connection&)` under one hold of the lock and returns what it returns.
    // A transaction that `f` leaves open (error, early return, exception) is rolled back.
    // `f` must not call other Db operations (the lock is not recursive) nor wait on I/O.
    template <class F>
    auto with_conn(F&& f) -> decltype(f(std::declval<Connection&>())) {
        Hold hold(*this);
        return f(conn_);
    }

    const Clock& clock() const { return *clock_; }
    std::int64_t now_ms() const { return clock_->now_ms(); }
    const std::filesystem::path& path() const { return path_; }

    // Gives the connection's page cache back (after work whose pages nothing reads again soon).
    void release_memory();

    // Inserts or refreshes the five built-in prompts (name, content, order).
    Status seed_builtin_prompts();

    // ---- conversations and messages ----
    Result<Conversation> get_conversation(std::string_view id);
    Result<Conversation> create_conversation(ConversationKind kind, std::string_view title,
                                             const std::optional<std::string>& provider_id,
                                             const std::optional<std::string>& model);
    Status delete_conversation(std::string_view id);
    // What a history limit with this cut-off would delete (the retention pass's own tests), counted
    // without deleting anything.
    struct OlderThan {
        std::int64_t conversations = 0;  // asked conversations
        std::int64_t meetings = 0;       // listening sessions
        std::int64_t dictations = 0;
    };
    Result<OlderThan> count_older_than(std::int64_t cutoff);
    // The shared conversations a history limit with this cut-off would reach.
    Result<std::vector<std::string>> shared_older_than(std::int64_t cutoff);
    // What a history limit removed: conversations without a share row, and dictations.
    struct Purged {
        std::int64_t conversations = 0;
        std::int64_t dictations = 0;
    };
    Result<Purged> purge_older_than(std::int64_t cutoff);
    // Every conversation with its messages, lines, pages and shares (the schema's cascades).
    Status delete_all_conversations();
    Status set_keep_local(std::string_view id, bool keep);
    Status rename_conversation(std::string_view id, std::string_view title);
    Status set_cli_session_id(std::string_view id, std::string_view session_id);
    Result<ChatMessage> insert_message(std::string_view conversation_id, MessageRole role, std::string_view content,
                                       const std::vector<AttachmentMeta>& attachments);
    Result<std::vector<ChatMessage>> messages(std::string_view conversation_id);
    // The new text is searchable after index_waiting_messages() (which every search runs first): a
    // large answer's index is built after its call, not before its "done".
    Status update_message_content(std::string_view id, std::string_view content);
    // Adds the messages whose text changed since the last call to the search index.
    Status index_waiting_messages();
    // Removes assistant rows that never received text: answers cut short by the end of the
    // process. Run once at start, before any answer can be running; returns how many went.
    Result<std::int64_t> remove_unanswered_rows();
    // The one assistant row of a failed call, when it never received text.
    Status remove_unanswered_row(std::string_view message_id);
    // The conversation list: newest activity first; with a query of two or more characters,
    // a full-text search over messages and transcript lines plus title and notes containment.
    Result<std::vector<ConversationSummary>> list_conversations(std::optional<ConversationKind> kind,
                                                                std::optional<std::string_view> query,
                                                                std::int64_t limit = 200);
    // The full-text expression for a search text: each word quoted (quotes doubled) as a prefix.
    static std::string match_expression(std::string_view query);

    // ---- transcript lines ----
    Result<std::vector<TranscriptLine>> transcript_lines(std::string_view conversation_id);
    // The same lines as the JSON text of their to_json list, written in one pass over one statement.
    Result<std::string> transcript_lines_json(std::string_view conversation_id);
    // "[mm:ss] Speaker: text" lines joined with "\n"; minutes are not folded into hours.
    Result<std::string> transcript_text(std::string_view conversation_id);
    // The same text cut to its newest lines: at least `more_than` + 1 bytes of it, or all of it
    // when shorter. Any tail of up to `more_than` bytes reads as the whole text's tail.
    Result<std::string> transcript_text_tail(std::string_view conversation_id, std::size_t more_than);
    Status set_line_doubtful(std::string_view line_id, const std::vector<std::string>& words);
    // All numbers land together or none do; lines of other conversations are left alone.
    Status set_speakers(std::string_view conversation_id,
                        const std::vector<std::pair<std::string, std::int64_t>>& speakers);
    // The line and its conversation's updated_at, in one transaction.
    Status insert_transcript_line(const TranscriptLine& line);
    // The offset of the conversation's last line, 0 without lines.
    Result<std::int64_t> last_transcript_offset(std::string_view conversation_id);
    // Clean texts and their fixes, all together; lines of other conversations are left alone.
    Status set_clean_texts(std::string_view conversation_id, const std::vector<CleanedLine>& lines);
    static std::string format_transcript(const std::vector<TranscriptLine>& lines);

    // ---- prompts and library rows ----
    Result<PromptRecord> get_prompt(std::string_view id);
    Result<std::vector<std::string>> prompt_document_ids(std::string_view prompt_id);
    // Built-in first, then by order and age.
    Result<std::vector<PromptRecord>> list_prompts();
    Status insert_prompt(std::string_view id, std::string_view name, std::string_view content, bool listen_mode,
                         std::int64_t now);
    // How many rows changed: 0 for an unknown id.
    Result<std::int64_t> update_prompt(std::string_view id, std::string_view name, std::string_view content,
                                       bool listen_mode, std::int64_t now);
    // How many rows went: 0 for a built-in or unknown prompt.
    Result<std::int64_t> delete_user_prompt(std::string_view id);
    // Replaces the prompt's documents in one transaction; unknown and repeated ids are skipped.
    Status set_prompt_documents(std::string_view prompt_id, const std::vector<std::string>& doc_ids);
    // The document and its chunks in one transaction; a chunk's order is its position.
    Status insert_kb_document(const KbDocument& doc, const std::vector<KbChunkView>& chunks);
    // Newest first.
    Result<std::vector<KbDocument>> kb_documents();
    Status delete_kb_document(std::string_view id);
    Result<std::vector<KbChunkView>> kb_chunks(std::string_view doc_id);
    // The library search's statements, all on one read snapshot.
    class KbSnapshot {
    public:
        // The index statistics of `match`, none when nothing matches.
        Result<std::optional<std::string>> match_stats(std::string_view match);
        // The best `limit` rows of `match` (`filter`: a prompt whose documents alone count), scored
        // from phrase `first` with the whole question's `stats`, joined to their chunk and document.
        Result<std::vector<KbRankedHit>> ranked_hits(std::string_view match, const std::optional<std::string>& filter,
                                                     std::int64_t limit, std::string_view stats, std::int64_t first);

    private:
        friend class Db;
        explicit KbSnapshot(Connection& conn) : conn_(conn) {}
        Connection& conn_;
    };
    // Runs the search's ranking `steps` under one hold of the lock, on one snapshot so every
    // statement sees the same rows. `steps` must not call other Db operations.
    Result<std::vector<KbSearchRow>> kb_search(
        const std::function<Result<std::vector<KbSearchRow>>(KbSnapshot&)>& steps);

    // ---- meeting pages (db/pages.cpp) ----
    Result<std::optional<MeetingPage>> get_meeting_page(std::string_view conversation_id);
    Status set_page_status(std::string_view conversation_id, MeetingPageStatus status,
                           const std::optional<std::string>& error);
    // Keeps the page's current content as a version before a save replaces it.
    Status record_page_version(std::string_view conversation_id, bool force);
    static Status update_page_version(Connection& conn, std::int64_t version_id, std::string_view content);
    // A save that did not come from the model (user edit: force false; web edit: force true).
    Result<MeetingPage> save_page_content(std::string_view conversation_id, std::string_view content, bool force);
    // Notes written by the model.
    Result<MeetingPage> save_generated_page(std::string_view conversation_id, std::string_view content,
                                            const std::optional<std::string>& model);
    // Newest first.
    Result<std::vector<MeetingPageVersion>> page_versions(std::string_view conversation_id);

    // ---- recordings, dictations, usage ----
    Result<std::optional<RecordingInfo>> get_recording(std::string_view conversation_id);
    Status upsert_recording(std::string_view conversation_id, std::int64_t duration_ms, std::int64_t bytes);
    // Marks the upload only when the row still has the updated_at read before the upload.
    Status mark_recording_uploaded(std::string_view conversation_id, std::int64_t updated_at);
    Status delete_recording(std::string_view conversation_id);
    // Newest first, at most `limit`.
    Result<std::vector<DictationEntry>> dictations(std::int64_t limit);
    // Adds a dictation now and drops those older than `keep_ms`.
    Status add_dictation_history(std::string_view raw, std::string_view formatted, std::string_view style,
                                 std::int64_t duration_ms, std::int64_t keep_ms);
    Status delete_dictation(std::string_view id);
    Status clear_dictations();
    Status insert_usage_event(const UsageEvent& event);
    // Dollars of "provider" and "estimate" events since `since` (ms).
    Result<double> spent_since(std::int64_t since);
    // The usage since `since` grouped by category, provider and model.
    Result<std::vector<UsageRow>> usage_rows_since(std::int64_t since);

    // ---- shares, sync queue, sync log, imports ----
    Result<std::optional<ShareInfo>> get_share(std::string_view conversation_id);
    Result<std::vector<ShareInfo>> list_shares();
    Status delete_share(std::string_view conversation_id);
    // Inserts or refreshes a share row; a republication keeps its first published_at.
    Status upsert_share(std::string_view conversation_id, std::string_view slug, std::string_view url,
                        ShareAccess access, bool include_transcript, std::int64_t views);
    Status set_share_views(std::string_view conversation_id, std::int64_t views);
    // Whether any page is shared at all.
    Result<bool> any_share();
    // Meetings that uploading everything would publish: listened, not kept local, with lines and
    // without a share; oldest first.
    Result<std::vector<std::string>> meetings_to_upload();
    // Whether one meeting is still among those.
    Result<bool> meeting_to_upload(std::string_view conversation_id);
    Result<bool> sync_queued(std::string_view conversation_id);
    // Queued conversations whose next try is due at `now`, soonest first.
    Result<std::vector<std::string>> sync_due(std::int64_t now);
    // Counts one more failed try and sets the next at `next_at(attempts)`, under one hold of the lock.
    Status queue_sync_retry(std::string_view conversation_id, std::string_view error,
                            const std::function<std::int64_t(std::int64_t attempts)>& next_at);
    Status dequeue_sync(std::string_view conversation_id);
    // False for an unknown conversation.
    Result<bool> keep_local(std::string_view conversation_id);
    // ok is 1 exactly when no error is given.
    Status log_sync(std::string_view action, const std::optional<std::string>& conversation_id,
                    std::string_view title, std::int64_t bytes, const std::optional<std::string>& error);
    // Newest first, at most `limit`.
    Result<std::vector<SyncLogEntry>> sync_log(std::int64_t limit);
    // One transaction: a kept-local "listen" conversation with its lines, notes and import record.
    Result<std::string> import_meeting(std::string_view slug, std::string_view title, std::int64_t remote_updated_at,
                                       std::string_view content_md, const std::vector<ImportLine>& lines);
    Result<std::optional<std::string>> import_for_slug(std::string_view slug);

private:
    Db(Connection conn, std::filesystem::path path, const Clock& clock);

    // The lock, with the connection's transaction state checked on both sides.
    class Hold {
    public:
        explicit Hold(Db& db);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Db& db_;
        std::unique_lock<std::mutex> lock_;
    };

    Status migrate(const OpenWatch& watch);
    struct LockWait;

    std::mutex mutex_;
    // Before the connection: its busy handler points here until the connection is closed.
    std::unique_ptr<LockWait> lock_wait_;
    Connection conn_;
    std::filesystem::path path_;
    const Clock* clock_;
};

// The schema's migrations; entry n (from 1) takes version n-1 to n.
extern const char* const MIGRATIONS[kSchemaVersion];

// Runs the migrations that a connection has not seen yet, each in its own transaction.
// `migrations` is the table to use (tests pass a broken one); `report_progress` logs a line every few
// seconds while one migration runs.
// `stop`, when given, is asked while a migration runs; true interrupts it (rolled back).
// `on_indexed`, when given, is told the rows written into full-text indexes so far, at most once per
// `indexed_every` while a migration runs.
Status run_migrations(Connection& conn, const char* const* migrations, std::int64_t count,
                      bool report_progress = false, const std::function<bool()>& stop = {},
                      const std::function<void(std::int64_t)>& on_indexed = {},
                      std::chrono::milliseconds indexed_every = std::chrono::milliseconds(250));

}  // namespace tolvarin::db
