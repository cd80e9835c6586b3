#pragma once
// A small RAII layer over SQLite: one connection, prepared statements with numbered
// parameters, typed column reads that refuse the wrong type, and a transaction guard.
// Every engine failure becomes AppError::Db with the engine's text.

#include "core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvarin::db {

class Connection;
class Row;

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
    using type = T;
};
// The T of a row mapper returning Result<T>.
template <class Map>
using mapped_t = typename ResultValue<std::decay_t<std::invoke_result_t<Map, const Row&>>>::type;

// A row of a stepped statement; valid until the statement steps again.
class Row {
public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

    // Each read fails with AppError::Db when the column holds another type
    // (NULL where a value is required, text where an integer is required...).
    Result<std::string> text(int column) const;
    Result<std::optional<std::string>> opt_text(int column) const;
    Result<std::int64_t> int64(int column) const;
    Result<std::optional<std::int64_t>> opt_int64(int column) const;
    // Accepts an integer value and converts it.
    Result<double> real(int column) const;
    Result<std::optional<double>> opt_real(int column) const;
    // An integer column; any non-zero value is true.
    Result<bool> boolean(int column) const;
    bool is_null(int column) const;

private:
    AppError type_error(int column, const char* wanted) const;
    sqlite3_stmt* stmt_;
};

// The readers of one-column queries.
inline Result<std::string> first_text(const Row& row) { return row.text(0); }
inline Result<std::int64_t> first_int64(const Row& row) { return row.int64(0); }

// Text as it is bound: each NUL becomes U+FFFD and everything after it is kept. SQLite's own
// functions (substr, LIKE, length, the search excerpts) and its shell take a text to end at NUL.
std::string storable_text(std::string_view text);

class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // One statement only: text after it (other than blanks and comments) is refused.
    static Result<Statement> prepare(Connection& conn, std::string_view sql);

    // Binds by length, never as a C string; NUL is stored as U+FFFD (see storable_text).
    Status bind(int index, std::string_view value);
    Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Status bind(int index, std::int64_t value);
    Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Status bind(int index, double value);
    Status bind(int index, std::nullopt_t);
    template <class T>
    Status bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, std::nullopt);
        return bind(index, *value);
    }

    // Binds ?1, ?2, ... in order.
    template <class... Args>
    Status bind_all(const Args&... args) {
        int index = 0;
        Status status;
        ((status.ok() ? (status = bind(++index, args), 0) : 0), ...);
        return status;
    }

    // true: a row is ready (read it with row()); false: done.
    Result<bool> step();
    Row row() const { return Row(stmt_); }
    // Runs to completion, ignoring rows.
    Status run();
    // Makes the statement ready to run again with new bindings (a statement prepared once for many rows).
    void reset();

private:
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    AppError last_error() const;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

struct OpenOptions {
    int busy_timeout_ms = 5000;
};

class Connection {
public:
    ~Connection();
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Read-write, created when missing, no URI, no connection mutex, extended result codes.
    static Result<Connection> open(const std::filesystem::path& file, const OpenOptions& options = {});

    // Several statements without parameters, each prepared and stepped in turn; rows ignored.
    Status execute_batch(std::string_view sql);

    // One statement with numbered parameters; answers the number of changed rows.
    template <class... Args>
    Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
        auto stmt = TRY(Statement::prepare(*this, sql));
        TRY(stmt.bind_all(args...));
        TRY(stmt.run());
        return changes();
    }

    // The first row mapped by `map` (Row -> Result<T>), or none when there is no row.
    template <class Map, class... Args>
    auto query_optional(std::string_view sql, Map&& map, const Args&... args)
        -> Result<std::optional<mapped_t<Map>>> {
        auto stmt = TRY(Statement::prepare(*this, sql));
        TRY(stmt.bind_all(args...));
        if (!TRY(stmt.step())) return std::optional<mapped_t<Map>>();
        return std::optional<mapped_t<Map>>(TRY(map(stmt.row())));
    }

    // Every row mapped by `map`, in query order; the first failing row fails the whole query.
    template <class Map, class... Args>
    auto query_list(std::string_view sql, Map&& map, const Args&... args) -> Result<std::vector<mapped_t<Map>>> {
        auto stmt = TRY(Statement::prepare(*this, sql));
        TRY(stmt.bind_all(args...));
        std::vector<mapped_t<Map>> out;
        while (TRY(stmt.step())) out.push_back(TRY(map(stmt.row())));
        return out;
    }

    // The first row mapped by `map`; no row is AppError::Db "Query returned no rows".
    template <class Map, class... Args>
    auto query_row(std::string_view sql, Map&& map, const Args&... args) -> Result<mapped_t<Map>> {
        auto found = TRY(query_optional(sql, std::forward<Map>(map), args...));
        if (!found) return AppError::db_no_rows();
        return std::move(*found);
    }

    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    // True while a transaction is open on this connection.
    bool in_transaction() const;
    sqlite3* handle() const { return db_; }

    // The engine's last error on this connection.
    AppError last_error() const;

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// A transaction begun with "BEGIN DEFERRED"; rolled back when it is left without commit
// (early return, error or exception).
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn);
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    Status commit();
    // Explicit rollback; its own failure is reported.
    Status rollback();

private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_;
};

}  // namespace tolvarin::db
