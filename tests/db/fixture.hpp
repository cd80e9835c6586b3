#pragma once
// A real database file in a fresh temporary folder, with a clock the test moves.

#include "core/clock.hpp"
#include "db/db.hpp"
#include "tests/support/basics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tolvarin::db::testing {

// The conversation search asked the plain way, one index query per conversation: each matching
// conversation with its first matching message, else its first matching line, as an excerpt.
// ?1 the FTS query, ?2 the kind or null, ?3 the raw text, ?4 the limit (-1: none).
inline constexpr const char* kSearchReferenceSql =
    "SELECT c.id, COALESCE((SELECT snippet(messages_fts, 0, '', '', ' … ', 12) FROM messages_fts "
    "WHERE messages_fts MATCH ?1 AND conversation_id = c.id LIMIT 1), "
    "(SELECT snippet(transcript_fts, 0, '', '', ' … ', 12) FROM transcript_fts "
    "WHERE transcript_fts MATCH ?1 AND conversation_id = c.id LIMIT 1), '') "
    "FROM conversations c WHERE (?2 IS NULL OR c.kind = ?2) AND (c.title LIKE '%' || ?3 || '%' "
    "OR c.id IN (SELECT conversation_id FROM messages_fts WHERE messages_fts MATCH ?1) "
    "OR c.id IN (SELECT conversation_id FROM transcript_fts WHERE transcript_fts MATCH ?1) "
    "OR c.id IN (SELECT conversation_id FROM meeting_pages WHERE content_md LIKE '%' || ?3 || '%')) "
    "ORDER BY c.updated_at DESC LIMIT ?4";


using test_support::make_temp_dir;
using test_support::must;

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("tolvarin-db");
        db_ = must(Db::open(file(), clock_));
    }
    void TearDown() override {
        db_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path file() const { return dir_ / "tolvarin.db"; }

    // One integer from a query, for checking what is stored.
    std::int64_t scalar(const std::string& sql) {
        return must(db_->with_conn([&](Connection& conn) {
            return conn.query_row(sql, [](const Row& row) { return row.int64(0); });
        }));
    }
    void exec(const std::string& sql) {
        must(db_->with_conn([&](Connection& conn) { return conn.execute_batch(sql); }));
    }
    std::string listen_conversation() {
        return must(db_->create_conversation(ConversationKind::Listen, "Meeting", std::nullopt, std::nullopt)).id;
    }
    // Stores a transcript line the way the listening session does.
    void add_line(const std::string& conversation, const std::string& id, const std::string& source,
                  const std::string& text, std::int64_t offset_ms) {
        must(db_->with_conn([&](Connection& conn) {
            return conn.execute(
                "INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                id, conversation, source, text, offset_ms, clock_.now_ms());
        }));
    }

    FakeClock clock_{1'700'000'000'000};
    std::filesystem::path dir_;
    std::unique_ptr<Db> db_;
};

}  // namespace tolvarin::db::testing
