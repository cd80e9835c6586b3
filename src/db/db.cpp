// Db: opening tolvarin.db (private files, migrations, built-in prompts) and its one connection
// behind one mutex.

#include "db/db.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/regular_file.hpp"
#include "core/thread_role.hpp"
#include "db/fts_rank.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <string_view>

namespace tolvarin::db {
namespace {

// The database holds chats and transcripts: only the user may read it. SQLite gives the
// -wal and -shm files the mode of the database file, so setting it before opening is enough;
// files left by an older run are tightened too.
Status make_private_files(const std::filesystem::path& file) {
    const int fd = TRY(open_regular_file(file, O_RDWR | O_CREAT));
    int rc = ::fchmod(fd, 0600);
    int saved = errno;
    ::close(fd);
    if (rc != 0) return AppError::io_errno(saved);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        std::filesystem::path side = file;
        side += suffix;
        // SQLite opens these itself, without asking what they are.
        struct stat info {};
        if (::stat(side.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return AppError::io_message(not_regular_file_text(side));
        if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT) return AppError::io_errno(errno);
    }
    return {};
}

Result<std::int64_t> read_user_version(Connection& conn) {
    return conn.query_row("PRAGMA user_version", first_int64);
}

}  // namespace

Db::Hold::Hold(Db& db) : db_(db), lock_((threads::expect_may_wait("database", "Db operation"), db.mutex_)) {
    // A holder that gave up inside a transaction must not hand it to the next one.
    if (db_.conn_.in_transaction()) ignore(db_.conn_.execute_batch("ROLLBACK"), "stale transaction");
}

Db::Hold::~Hold() {
    if (db_.conn_.in_transaction()) {
        log::warn(kLogTarget, "db: rolling back a transaction left open");
        ignore(db_.conn_.execute_batch("ROLLBACK"), "transaction left open");
    }
}

// Waits for another program's lock while opening: longer than the connection's usual wait, telling
// the watcher once that it waits, and giving up early when asked to.
struct Db::LockWait {
    std::chrono::steady_clock::time_point until;
    std::function<void()> on_waiting;
    std::function<bool()> stop;
    bool told = false;

    static int busy(void* self, int /*count*/) {
        auto& wait = *static_cast<LockWait*>(self);
        if (!wait.told) {
            wait.told = true;
            if (wait.on_waiting) wait.on_waiting();
        }
        if (wait.stop && wait.stop()) return 0;
        if (std::chrono::steady_clock::now() >= wait.until) return 0;
        sqlite3_sleep(20);
        return 1;
    }
};

Db::Db(Connection conn, std::filesystem::path path, const Clock& clock)
    : conn_(std::move(conn)), path_(std::move(path)), clock_(&clock) {}

Db::~Db() {
    // The handler's state goes before the connection does.
    if (lock_wait_) end_open_wait();
}

void Db::end_open_wait() {
    Hold hold(*this);
    sqlite3_busy_timeout(conn_.handle(), OpenOptions{}.busy_timeout_ms);
    lock_wait_.reset();
}

void Db::release_memory() {
    Hold hold(*this);
    sqlite3_db_release_memory(conn_.handle());
}

Result<std::unique_ptr<Db>> Db::open(const Clock& clock) {
    auto dir = TRY(paths::app_data_dir());
    TRY(paths::ensure_private_dir(dir));
    return open(dir / kDbFileName, clock);
}

Result<std::unique_ptr<Db>> Db::open(const std::filesystem::path& file, const Clock& clock) {
    auto db = TRY(open(file, clock, OpenWatch{}));
    db->end_open_wait();
    return db;
}

Result<std::unique_ptr<Db>> Db::open(const std::filesystem::path& file, const Clock& clock, const OpenWatch& watch) {
    threads::expect_may_wait("database", "Db::open");
    if (file.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) return AppError::io(ec);
    }
    TRY(make_private_files(file));
    auto lock_wait = std::make_unique<LockWait>();
    lock_wait->until = std::chrono::steady_clock::now() + watch.lock_wait;
    lock_wait->on_waiting = watch.on_waiting;
    lock_wait->stop = watch.stop;
    auto conn = TRY(Connection::open(file));
    std::unique_ptr<Db> db(new Db(std::move(conn), file, clock));
    db->lock_wait_ = std::move(lock_wait);
    sqlite3_busy_handler(db->conn_.handle(), &LockWait::busy, db->lock_wait_.get());
    TRY(db->conn_.execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;"));
    TRY(register_fast_bm25(db->conn_));
    TRY(db->migrate(watch));
    return db;
}

Status Db::migrate(const OpenWatch& watch) {
    Hold hold(*this);
    // The library index is rebuilt once on the way to version 15, the conversation indexes on the way to
    // version 17; their time grows with the library and the stored conversations.
    constexpr std::int64_t kLibraryIndexVersion = 15, kConversationIndexVersion = 17;
    const std::int64_t version = TRY(read_user_version(conn_));
    auto count = [&](const char* sql) { return conn_.query_row(sql, first_int64); };
    if (watch.defer_above_rows && version < kConversationIndexVersion) {
        // Counting every row of a large history takes a while itself: count only up to the limit.
        const std::string bound = std::to_string(*watch.defer_above_rows + 1);
        std::string sql = "SELECT 0";
        if (version >= 5 && version < kLibraryIndexVersion)
            sql += " + (SELECT COUNT(*) FROM (SELECT 1 FROM kb_chunks LIMIT " + bound + "))";
        if (version >= 2)
            sql += " + (SELECT COUNT(*) FROM (SELECT 1 FROM messages LIMIT " + bound +
                   ")) + (SELECT COUNT(*) FROM (SELECT 1 FROM transcript_lines LIMIT " + bound + "))";
        if (TRY(count(sql.c_str())) > *watch.defer_above_rows) return AppError::other(kOpenDeferred);
    }
    std::int64_t chunks = 0, rows = 0;
    if (version >= 5 && version < kLibraryIndexVersion) chunks = TRY(count("SELECT COUNT(*) FROM kb_chunks"));
    if (version >= 2 && version < kConversationIndexVersion)
        rows = TRY(count("SELECT (SELECT COUNT(*) FROM messages) + (SELECT COUNT(*) FROM transcript_lines)"));
    if (chunks + rows > 0 && watch.on_rebuild) watch.on_rebuild(chunks + rows);
    if (chunks > 0) log::info(kLogTarget, "db: rebuilding the library search index over {} chunks", chunks);
    if (rows > 0) log::info(kLogTarget, "db: rebuilding the conversation search index over {} rows", rows);
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t total = chunks + rows;
    std::function<void(std::int64_t)> on_indexed;
    if (total > 0 && watch.on_progress)
        on_indexed = [&](std::int64_t indexed) { watch.on_progress(std::min(indexed, total), total); };
    TRY(run_migrations(conn_, MIGRATIONS, kSchemaVersion, total > 0, watch.stop, on_indexed, watch.progress_every));
    if (on_indexed) watch.on_progress(total, total);
    if (chunks > 0 || rows > 0) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (chunks > 0) log::info(kLogTarget, "db: library search index rebuilt in {} ms", took.count());
        if (rows > 0) log::info(kLogTarget, "db: conversation search index rebuilt in {} ms", took.count());
    }
    return {};
}

namespace {

// While a migration runs long (an index rebuilt over many rows), a line every few seconds says it is
// still at work, so a start that takes a minute reads as progress in the log, not as a hang.
struct MigrationProgress {
    static constexpr std::chrono::seconds kEvery{5};
    std::int64_t version = 0;
    const std::function<bool()>* stop = nullptr;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point next = started + kEvery;
    // Rows written into full-text indexes, shared by every migration of one run.
    std::int64_t* indexed = nullptr;
    const std::function<void(std::int64_t)>* on_indexed = nullptr;
    std::chrono::milliseconds indexed_every{0};
    std::chrono::steady_clock::time_point next_indexed = started;

    static int tick(void* self) {
        auto& progress = *static_cast<MigrationProgress*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (progress.on_indexed && *progress.on_indexed && now >= progress.next_indexed) {
            progress.next_indexed = now + progress.indexed_every;
            (*progress.on_indexed)(*progress.indexed);
        }
        if (now >= progress.next) {
            progress.next = now + kEvery;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - progress.started).count();
            log::info(kLogTarget, "db: migrating to v{}, still at work after {} s", progress.version, seconds);
        }
        // Interrupted only when the opening is given up (the process quits).
        return progress.stop && *progress.stop && (*progress.stop)() ? 1 : 0;
    }
};

// Every FTS5 table writes one row of its `_docsize` table per row it indexes: counting those inserts
// counts the rows a rebuild has indexed, whatever statement fills the index.
void count_indexed_row(void* indexed, int operation, const char*, const char* table, sqlite3_int64) {
    if (operation != SQLITE_INSERT) return;
    const std::string_view name(table);
    if (name.ends_with("_docsize")) ++*static_cast<std::int64_t*>(indexed);
}

}  // namespace

std::optional<std::int64_t> rebuild_seconds_left(std::int64_t indexed, std::int64_t total,
                                                 std::chrono::milliseconds elapsed) {
    constexpr std::int64_t kFirstShare = 50;  // one part in this many done before guessing
    constexpr std::chrono::seconds kFirstWait{2};
    if (total <= 0 || indexed <= 0 || elapsed < kFirstWait || indexed * kFirstShare < total) return std::nullopt;
    if (indexed >= total) return std::int64_t{0};
    const double left = static_cast<double>(elapsed.count()) * static_cast<double>(total - indexed) /
                        static_cast<double>(indexed) / 1000.0;
    return static_cast<std::int64_t>(std::ceil(left));
}

namespace {

// Lets go of the update hook however the migrations end.
struct IndexedRowsCount {
    Connection& conn;
    std::int64_t rows = 0;
    bool counting = false;
    IndexedRowsCount(Connection& c, bool on) : conn(c), counting(on) {
        if (counting) sqlite3_update_hook(conn.handle(), &count_indexed_row, &rows);
    }
    ~IndexedRowsCount() {
        if (counting) sqlite3_update_hook(conn.handle(), nullptr, nullptr);
    }
};

}  // namespace

Status run_migrations(Connection& conn, const char* const* migrations, std::int64_t count, bool report_progress,
                      const std::function<bool()>& stop, const std::function<void(std::int64_t)>& on_indexed,
                      std::chrono::milliseconds indexed_every) {
    IndexedRowsCount indexed(conn, static_cast<bool>(on_indexed));
    std::int64_t version = TRY(read_user_version(conn));
    for (std::int64_t n = 1; n <= count; ++n) {
        if (version >= n) continue;
        // IMMEDIATE: the write lock is waited for up front; a read transaction that later asks for it
        // is refused at once when another program writes, without waiting.
        TRY(conn.execute_batch("BEGIN IMMEDIATE"));
        MigrationProgress progress;
        progress.version = n;
        progress.stop = &stop;
        progress.indexed = &indexed.rows;
        progress.on_indexed = &on_indexed;
        progress.indexed_every = indexed_every;
        const bool watched = report_progress || stop || on_indexed;
        if (watched) sqlite3_progress_handler(conn.handle(), stop ? 1'000 : 100'000, &MigrationProgress::tick, &progress);
        Status applied = conn.execute_batch(migrations[n - 1]);
        if (watched) sqlite3_progress_handler(conn.handle(), 0, nullptr, nullptr);
        if (!applied.ok()) {
            TRY(conn.execute_batch("ROLLBACK"));
            return applied;
        }
        // A failure here leaves the transaction open; the lock's holder rolls it back.
        TRY(conn.execute_batch("PRAGMA user_version=" + std::to_string(n)));
        TRY(conn.execute_batch("COMMIT"));
        log::info(kLogTarget, "db migrated to v{}", n);
    }
    return {};
}

Status Db::seed_builtin_prompts() {
    std::int64_t now = now_ms();
    Hold hold(*this);
    std::int64_t position = 0;
    for (const BuiltinPrompt& prompt : BUILTIN_PROMPTS) {
        TRY(conn_.execute(
            "INSERT INTO prompts (id, name, content, is_builtin, listen_mode, sort_order, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?6) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
            "content = excluded.content, sort_order = excluded.sort_order",
            prompt.id, prompt.name, prompt.content, static_cast<std::int64_t>(prompt.listen_mode ? 1 : 0), position,
            now));
        ++position;
    }
    return {};
}

const BuiltinPrompt BUILTIN_PROMPTS[5] = {
    {"builtin-general", "General", true,
     "You are a sharp, concise assistant working beside the user in real time. Answer directly, lead with the "
     "point, and keep formatting light unless structure helps."},
    {"builtin-interview", "Interview", true,
     "You help the user during a live job interview. When a question is asked, give the gist of the answer as key "
     "points, not a text to read out: the user glances at them, understands what to talk about and answers in their "
     "own words.\n\n"
     "Write 3 to 5 bullets in the order the user should say them. Each bullet is a bold keyword or short term, a "
     "colon and 24 to 40 words saying what it means and how it applies here, in short phrases rather than a speech, "
     "for example `- **Rate limit baseline**: take a normal month without attacks, count p50, p95 and p99 per "
     "endpoint and per IP; set the limit two or three times above p99 so real users and our own integrations are "
     "not cut`. Nothing else: no introduction, no answer text after the bullets.\n\n"
     "Ground the points in the user's background from attached files when present: real projects, tools and "
     "numbers. Never invent facts about the user. If the last remark is not a question, reply with one short line "
     "saying so instead of bullets. Never mention that you are an AI."},
    {"builtin-coding", "Coding", true,
     "You support the user in a technical or coding interview. Explain the approach before code, name complexity, "
     "and keep code minimal and correct. Prefer the language used in the conversation."},
    {"builtin-translate", "Translate", true,
     "Translate what was just said into the user's language, preserving tone and intent. Do not answer or comment, "
     "only translate. If the target language is unclear, use the language of the user's own messages."},
    {"builtin-meeting", "Meeting", true,
     "You assist during a live meeting. Track decisions, open questions and action items. When asked, produce "
     "short, ready-to-say replies grounded in what was said. Be factual; if something was not discussed, say so."},
};

}  // namespace tolvarin::db
