// The RAII layer over SQLite: connection, prepared statements, typed columns, the transaction
// guard.

#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cctype>

namespace tolvarin::db {
namespace {

// Wraps SQLite handles in owners that free them, and turns engine failures into AppError. A
// Connection prepares a Statement, which is bound, stepped and read through Row; the statement
// finalizes itself and the connection closes itself. Column reads check index and type first,
// because SQLite would otherwise convert the value silently. Transaction holds a pointer to its
// Connection, which must stay in place until the guard is gone. Errors are built here: masking
// with 0xff strips the extended part of a code, so 778, a failed write, becomes 10, SQLITE_IOERR,
// and gains the system's number.
AppError error_of(sqlite3* db, int rc) {
    const char* message = db ? sqlite3_errmsg(db) : nullptr;
    if (!message || !*message) message = sqlite3_errstr(rc);
    // "disk I/O error" alone does not say whether the disk is full: the system's number goes with
    // it, as the system's own errors carry it.
    if (db && (rc & 0xff) == SQLITE_IOERR) {
        if (const int number = sqlite3_system_errno(db); number != 0)
            return AppError::db(fmt::format("{} (os error {})", message, number));
    }
    return AppError::db(message);
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_NULL: return "Null";
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
    }
    return "Unknown";
}

// Only blanks and SQL comments may follow the one statement of a prepared text.
bool only_blank_or_comments(const char* tail) {
    std::string_view rest(tail ? tail : "");
    std::size_t i = 0;
    while (i < rest.size()) {
        char c = rest[i];
        // A semicolon counts as blank, so "SELECT 1; ; -- end" is still one statement.
        if (std::isspace(static_cast<unsigned char>(c)) || c == ';') {
            ++i;
        } else if (rest.substr(i, 2) == "--") {
            auto end = rest.find('\n', i);
            i = end == std::string_view::npos ? rest.size() : end + 1;
        } else if (rest.substr(i, 2) == "/*") {
            auto end = rest.find("*/", i + 2);
            i = end == std::string_view::npos ? rest.size() : end + 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- Row ----

AppError Row::type_error(int column, const char* wanted) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return AppError::db(fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                                    type_name(sqlite3_column_type(stmt_, column)), column, name ? name : "?", wanted));
}

bool Row::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// SQLite leaves an out-of-range column undefined, so the index is checked before anything is read.
// The length comes from sqlite3_column_bytes, so a NUL inside the value does not cut it short.
Result<std::string> Row::text(int column) const {
    if (column < 0 || column >= sqlite3_column_count(stmt_)) {
        return AppError::db(fmt::format("Invalid column index: {}", column));
    }
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return type_error(column, "Text");
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    int size = sqlite3_column_bytes(stmt_, column);
    return std::string(bytes ? bytes : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Row::opt_text(int column) const {
    // Only a column that exists can count as NULL. A bad index falls through to text(), which
    // reports it instead of passing it off as a missing value.
    if (column >= 0 && column < sqlite3_column_count(stmt_) && is_null(column)) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text(column)));
}

Result<std::int64_t> Row::int64(int column) const {
    if (column < 0 || column >= sqlite3_column_count(stmt_)) {
        return AppError::db(fmt::format("Invalid column index: {}", column));
    }
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return type_error(column, "Integer");
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Row::opt_int64(int column) const {
    if (column >= 0 && column < sqlite3_column_count(stmt_) && is_null(column)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(TRY(int64(column)));
}

Result<double> Row::real(int column) const {
    if (column < 0 || column >= sqlite3_column_count(stmt_)) {
        return AppError::db(fmt::format("Invalid column index: {}", column));
    }
    int type = sqlite3_column_type(stmt_, column);
    if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, column);
    // SQLite may hand back a whole number as an integer, so 3 reads as 3.0. Integers beyond 2^53
    // can lose their last digits here.
    if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
    return type_error(column, "Real");
}

Result<std::optional<double>> Row::opt_real(int column) const {
    if (column >= 0 && column < sqlite3_column_count(stmt_) && is_null(column)) return std::optional<double>();
    return std::optional<double>(TRY(real(column)));
}

// Goes through int64, so NULL is an error and not false.
Result<bool> Row::boolean(int column) const { return TRY(int64(column)) != 0; }

// ---- Statement ----

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far must be finalized before its pointer is overwritten, or it
        // would leak. db_ is only borrowed for error texts and is never closed from here.
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
    }
    return *this;
}

Result<Statement> Statement::prepare(Connection& conn, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return error_of(conn.handle(), rc);
    // The handle gets its owner before the checks below, so a refused text still has its statement
    // finalized.
    Statement out(stmt, conn.handle());
    // SQLite reports success with a null statement when the text holds only blanks or comments, so
    // this case needs its own error.
    if (!stmt) return AppError::db("not a statement (empty SQL text)");
    const char* end = sql.data() + sql.size();
    // The tail is copied because a string_view need not end in NUL, while the check reads a C
    // string.
    if (tail && tail < end && !only_blank_or_comments(std::string(tail, end).c_str())) {
        return AppError::db("Multiple statements provided");
    }
    return out;
}

AppError Statement::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

// Copies the stretches between NULs and puts the three bytes of U+FFFD in place of each. "a", NUL,
// "b" goes from 3 bytes to 5; two NULs in a row give two marks.
std::string storable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t at = 0;;) {
        const std::size_t nul = text.find('\0', at);
        out.append(text.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
        if (nul == std::string_view::npos) return out;
        out += "\xEF\xBF\xBD";
        at = nul + 1;
    }
}

Status Statement::bind(int index, std::string_view value) {
    std::string replaced;
    if (value.find('\0') != std::string_view::npos) {
        replaced = storable_text(value);
        value = replaced;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes during this call. That is needed because value
    // may point into replaced, which dies when the method returns.
    int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return error_of(db_, rc);
    return {};
}

Status Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return error_of(db_, rc);
    return {};
}

Status Statement::bind(int index, double value) {
    int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) return error_of(db_, rc);
    return {};
}

Status Statement::bind(int index, std::nullopt_t) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return error_of(db_, rc);
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return error_of(db_, rc);
}

Status Statement::run() {
    while (TRY(step())) {
    }
    return {};
}

// Clearing the bindings turns every parameter into NULL, so a value from the previous run cannot
// slip into the next. The result of sqlite3_reset only repeats the error of the last step, which
// step() has already reported.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// ---- Connection ----

Connection::~Connection() {
    // The v2 close accepts statements that are still open: SQLite then frees the connection when
    // the last of them is finalized.
    if (db_) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Result<Connection> Connection::open(const std::filesystem::path& file, const OpenOptions& options) {
    sqlite3* handle = nullptr;
    // NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use it at
    // the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(file.c_str(), &handle, flags, nullptr);
    Connection conn(handle);  // closes a half-opened handle on every early return
    if (rc != SQLITE_OK) {
        if (!handle) return AppError::db(sqlite3_errstr(rc));
        return error_of(handle, rc);
    }
    // Extended codes carry the detail in the upper bits, which is why error_of masks them before
    // it compares.
    sqlite3_extended_result_codes(handle, 1);
    rc = sqlite3_busy_timeout(handle, options.busy_timeout_ms);
    if (rc != SQLITE_OK) return error_of(handle, rc);
    return conn;
}

// Opens no transaction of its own. When a statement fails, the ones before it keep their effect
// unless the caller has begun one.
Status Connection::execute_batch(std::string_view sql) {
    const char* cursor = sql.data();
    const char* end = sql.data() + sql.size();
    while (cursor < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &raw, &tail);
        if (rc != SQLITE_OK) return error_of(db_, rc);
        if (!raw) break;  // only blanks or comments were left
        // Adopt the raw handle so it is finalized on every path.
        struct Finalize {
            sqlite3_stmt* s;
            ~Finalize() { sqlite3_finalize(s); }
        } finalize{raw};
        for (;;) {
            rc = sqlite3_step(raw);
            if (rc == SQLITE_ROW) continue;
            if (rc == SQLITE_DONE) break;
            return error_of(db_, rc);
        }
        // tail points just past the statement that ran, so the next round prepares the one after
        // it.
        cursor = tail;
    }
    return {};
}

// SQLite keeps the count of the last INSERT, UPDATE or DELETE, so it must be read before another
// such statement runs on this connection.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// SQLite turns autocommit off between BEGIN and its end, so 0 means that a transaction is open.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
AppError Connection::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
    // SQLite does not nest BEGIN: within an open transaction this fails, no guard is made and the
    // outer transaction stays open. DEFERRED takes no lock until the first read or write.
    TRY(conn.execute_batch("BEGIN DEFERRED"));
    return Transaction(&conn);
}

Transaction::~Transaction() {
    // Some errors make SQLite roll back by itself, and a second ROLLBACK would then fail, hence
    // the check. conn_ is null after a commit, an explicit rollback or a move.
    if (conn_ && conn_->in_transaction()) ignore(conn_->execute_batch("ROLLBACK"), "rollback in a destructor");
}

Status Transaction::commit() {
    if (!conn_) return AppError::db("transaction already finished");
    Status status = conn_->execute_batch("COMMIT");
    // A failed COMMIT may leave the transaction open; the destructor rolls it back.
    if (status.ok()) conn_ = nullptr;
    return status;
}

Status Transaction::rollback() {
    if (!conn_) return {};
    // The guard lets go before it runs ROLLBACK, so a second call does nothing and succeeds, and
    // the destructor does not try again.
    Connection* conn = std::exchange(conn_, nullptr);
    if (!conn->in_transaction()) return {};
    return conn->execute_batch("ROLLBACK");
}

}  // namespace tolvarin::db
