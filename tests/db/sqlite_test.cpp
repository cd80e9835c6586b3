// The SQLite layer and the Db lock: statements, typed reads, transactions left behind.

#include "tests/db/fixture.hpp"

#include <stdexcept>
#include <thread>

namespace tolvarin::db::testing {
namespace {

// These tests reach the connection through db_->with_conn: a lambda receives the Connection and
// its result comes back to the test. The fixture's exec and scalar do the set-up and the reading
// back, so each check runs in a later call than the work it judges. That matters for the
// transaction tests, which look at what one holder leaves for the next.
class SqliteLayerTest : public DbTest {};

TEST_F(SqliteLayerTest, PreparedTextHoldsExactlyOneStatement) {
    // Two statements in one text must be refused with a Db error. ASSERT ends the test if the call
    // succeeded, so error() is read only from a failed result.
    auto second = db_->with_conn([](Connection& conn) { return conn.execute("SELECT 1; SELECT 2"); });
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), AppError::Kind::Db);
    // Blanks, semicolons and comments after the statement are fine.
    auto fine = db_->with_conn([](Connection& conn) { return conn.execute("SELECT 1; -- done\n  "); });
    EXPECT_TRUE(fine.ok()) << fine.error().display();
}

TEST_F(SqliteLayerTest, ExecuteAnswersChangedRows) {
    exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3);");
    // The 10 binds to ?1, so 1, 2, 3 become 11, 12, 13 and the answer is 3, the number of rows
    // touched.
    auto changed = must(db_->with_conn([](Connection& conn) { return conn.execute("UPDATE t SET a = a + ?1", 10); }));
    EXPECT_EQ(changed, 3);
}

TEST_F(SqliteLayerTest, TypedReadsRefuseOtherTypes) {
    exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT); INSERT INTO t VALUES (7, 1.5, 'x', NULL);");
    // One typed read against the single row (7, 1.5, 'x', NULL), where columns 0 to 3 are integer,
    // real, text and null. The name is printed on failure, since all the cases share the same
    // EXPECT lines.
    struct Case {
        const char* name;
        std::function<Status(const Row&)> read;
        bool ok;
    };
    // Drops the value and keeps only success or the error, so reads of different result types fit
    // the one signature of Case::read.
    auto as_status = [](auto result) -> Status {
        if (!result.ok()) return result.error();
        return {};
    };
    // Reads do not convert, with one exception: an integer may be read as a real. Null passes only
    // through the optional read, which still refuses an integer. Column 9 lies past the four
    // selected columns and must give an error too.
    std::vector<Case> cases = {
        {"int from integer", [&](const Row& r) { return as_status(r.int64(0)); }, true},
        {"int from text", [&](const Row& r) { return as_status(r.int64(2)); }, false},
        {"int from real", [&](const Row& r) { return as_status(r.int64(1)); }, false},
        {"int from null", [&](const Row& r) { return as_status(r.int64(3)); }, false},
        {"text from null", [&](const Row& r) { return as_status(r.text(3)); }, false},
        {"text from integer", [&](const Row& r) { return as_status(r.text(0)); }, false},
        {"optional text from null", [&](const Row& r) { return as_status(r.opt_text(3)); }, true},
        {"optional text from integer", [&](const Row& r) { return as_status(r.opt_text(0)); }, false},
        {"real from integer", [&](const Row& r) { return as_status(r.real(0)); }, true},
        {"real from text", [&](const Row& r) { return as_status(r.real(2)); }, false},
        {"column out of range", [&](const Row& r) { return as_status(r.text(9)); }, false},
    };
    for (const auto& c : cases) {
        Status status = db_->with_conn([&](Connection& conn) -> Status {
            auto stmt = TRY(Statement::prepare(conn, "SELECT i, r, s, n FROM t"));
            // An empty result becomes an error, so the cases that expect success would fail if the
            // row were missing.
            if (!TRY(stmt.step())) return AppError::db("no row");
            // The read happens inside the lambda, while the statement that holds the row is still
            // alive.
            return c.read(stmt.row());
        });
        EXPECT_EQ(status.ok(), c.ok) << c.name;
        if (!status.ok()) {
            EXPECT_EQ(status.error().kind(), AppError::Kind::Db) << c.name;
        }
    }
    // The table above checks only success or failure; this checks the converted value, integer 7
    // read as 7.0.
    double real = must(db_->with_conn([](Connection& conn) {
        return conn.query_row("SELECT i FROM t", [](const Row& row) { return row.real(0); });
    }));
    EXPECT_EQ(real, 7.0);
}

TEST_F(SqliteLayerTest, TransactionGuardRollsBackOnEarlyReturn) {
    exec("CREATE TABLE t (a INTEGER);");
    Status status = db_->with_conn([](Connection& conn) -> Status {
        // The guard lives in the lambda's scope. When the second insert fails, TRY returns before
        // commit is reached, tx is destroyed uncommitted, and the count below is 0 although the
        // first insert succeeded.
        auto tx = TRY(Transaction::begin(conn));
        TRY(conn.execute("INSERT INTO t VALUES (1)"));
        TRY(conn.execute("INSERT INTO nowhere VALUES (2)"));  // fails: the guard must undo the first insert
        return tx.commit();
    });
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), 0);
    EXPECT_FALSE(db_->with_conn([](Connection& conn) { return conn.in_transaction(); }));
}

TEST_F(SqliteLayerTest, HolderThatThrowsInsideATransactionLeavesNoOpenTransaction) {
    exec("CREATE TABLE t (a INTEGER);");
    // The lambda has no return statement, so "-> int" gives with_conn a result type. The exception
    // must reach the caller with its own type, and the transaction must be ended on the way out.
    EXPECT_THROW(db_->with_conn([](Connection& conn) -> int {
        (void)conn.execute_batch("BEGIN DEFERRED");
        (void)conn.execute("INSERT INTO t VALUES (1)");
        throw std::runtime_error("holder failed");
    }),
                 std::runtime_error);
    // The next holder starts outside any transaction and the half-done write is gone.
    EXPECT_FALSE(db_->with_conn([](Connection& conn) { return conn.in_transaction(); }));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), 0);
    // And its own writes commit by themselves as usual.
    exec("INSERT INTO t VALUES (2);");
    // The old Db is released before the same file is opened again. A connection sees its own
    // uncommitted rows, so only a fresh one proves that the insert was committed. The count is 1:
    // the 2 is kept and the 1 from the failed holder is gone.
    db_.reset();
    db_ = must(Db::open(file(), clock_));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), 1);
}

TEST_F(SqliteLayerTest, HolderThatForgetsToCommitLeavesNothingOpen) {
    exec("CREATE TABLE t (a INTEGER);");
    // The holder reports success and must() accepts it, yet its insert is undone: a transaction
    // still open when the lambda returns is rolled back, not committed, and this is not reported
    // as an error.
    must(db_->with_conn([](Connection& conn) -> Status {
        TRY(conn.execute_batch("BEGIN"));
        TRY(conn.execute("INSERT INTO t VALUES (1)"));
        return {};  // returns inside the transaction
    }));
    EXPECT_FALSE(db_->with_conn([](Connection& conn) { return conn.in_transaction(); }));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), 0);
}

TEST_F(SqliteLayerTest, EngineErrorsCarryTheEngineText) {
    auto result = db_->with_conn([](Connection& conn) { return conn.execute("SELECT * FROM missing_table"); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Db);
    // Searches for the engine's words instead of comparing the whole text, so wording around them
    // may change freely.
    EXPECT_NE(result.error().display().find("no such table: missing_table"), std::string::npos)
        << result.error().display();
}

TEST_F(SqliteLayerTest, ConnectionHasItsPragmas) {
    // WAL needs a real database file; an in-memory database would answer "memory". SQLite stores
    // this mode in the file, while foreign_keys belongs to each connection and has to be set on
    // every open.
    auto text = must(db_->with_conn([](Connection& conn) {
        return conn.query_row("PRAGMA journal_mode", [](const Row& row) { return row.text(0); });
    }));
    EXPECT_EQ(text, "wal");
    EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar("PRAGMA synchronous"), 1);  // NORMAL
}

// The connection has no mutex of its own: every use from many threads goes through the lock.
TEST_F(SqliteLayerTest, ManyThreadsShareTheOneConnection) {
    // Created before the threads start, so every insert_message has its conversation.
    auto c = must(db_->create_conversation(ConversationKind::Listen, "", std::nullopt, std::nullopt));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference, which holds only because the threads are joined before these
        // locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (!db_->insert_message(c.id, MessageRole::User, "m", {}).ok()) ++failures;
                // Thread and round together make the first argument distinct, from "s0-0" to
                // "s3-49", so no two imports share one.
                auto lines = db_->import_meeting("s" + std::to_string(t) + "-" + std::to_string(i), "x", 1, "n",
                                                 {{"mic", "line", 0, std::nullopt, {}, {}}});
                if (!lines.ok()) ++failures;
                if (!db_->transcript_text(c.id).ok()) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads times 50 rounds gives 200 of each. The imported lines do not add to messages.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 200);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM imports"), 200);
}

}  // namespace
}  // namespace tolvarin::db::testing
