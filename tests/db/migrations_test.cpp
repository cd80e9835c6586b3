// Opening, migrations from older files, file modes and the built-in prompts.

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "tests/db/fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tolvarin::db::testing {
namespace {

namespace fs = std::filesystem;

// A file built by an older program: the first `version` migrations only.
void build_at_version(const fs::path& file, std::int64_t version, const std::function<void(Connection&)>& fill) {
    // This opens a plain Connection, because Db::open would migrate the file to the last version
    // at once. The connection closes when the function returns, so the test can then open the same
    // file through Db.
    auto conn = must(Connection::open(file));
    // SQLite can't switch to WAL inside a transaction and ignores a change to foreign_keys there,
    // so both are set before the migrations begin.
    must(conn.execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"));
    // The third argument is the version to stop at: with 8, migrations 1 to 8 run and user_version
    // stays at 8, so a later Db::open starts with migration 9.
    must(run_migrations(conn, MIGRATIONS, version));
    // The rows go in after the migrations, so the SQL in fill must suit the tables as they stood
    // at that version, not as they are today.
    fill(conn);
}

std::int64_t user_version(Db& db) {
    return must(db.with_conn([](Connection& conn) {
        return conn.query_row("PRAGMA user_version", [](const Row& row) { return row.int64(0); });
    }));
}

// Everything that describes the schema: sqlite_master and each table's columns.
std::vector<std::string> schema_of(Db& db) {
    // The return type is spelled out because TRY may leave with an error while the last line
    // returns a plain vector, and the compiler can't deduce one type from both.
    return must(db.with_conn([](Connection& conn) -> Result<std::vector<std::string>> {
        // SQLite stores NULL as the sql of the indexes it makes for itself, and joining NULL with
        // || gives NULL, so COALESCE keeps those entries readable. The ordering makes two files
        // comparable item by item.
        auto entries = TRY(conn.query_list(
            "SELECT type || '|' || name || '|' || tbl_name || '|' || COALESCE(sql, '') FROM sqlite_master "
            "ORDER BY type, name",
            first_text));
        auto tables = TRY(conn.query_list("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                                          first_text));
        for (const auto& table : tables) {
            auto columns = TRY(conn.query_list(
                "SELECT cid || '|' || name || '|' || type || '|' || \"notnull\" || '|' || COALESCE(dflt_value, '') "
                "|| '|' || pk FROM pragma_table_info(?1)",
                first_text, table));
            // The table name goes in front so that identical columns of two tables give different
            // entries, and a mismatch shows which table it is in.
            for (auto& column : columns) entries.push_back(table + ":" + column);
        }
        return entries;
    }));
}

// Unlike DbTest, this fixture opens no database in SetUp: each test decides at which version,
// under which name and how often a file is opened.
class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir("tolvarin-db"); }
    void TearDown() override {
        // Logging stops before the folder that holds its files is removed. Tests that never call
        // log::init pass through here too, so shutdown has to accept that.
        log::shutdown();
        fs::remove_all(dir_);
    }
    fs::path file(const char* name = "tolvarin.db") const { return dir_ / name; }
    // The file is read afresh on each call, and only from the folder "logs". A file that can't be
    // opened gives an empty string, so a check that some text is absent means little without one
    // that other text is present.
    std::string log_text() {
        std::ifstream in(dir_ / "logs" / log::kFileName);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    FakeClock clock_;
    fs::path dir_;
};

TEST_F(MigrationTest, FreshFileReachesTheLastVersionWithOneLogLinePerMigration) {
    // Logging has to start before the open, because the migration lines are written while Db::open
    // runs.
    log::init({dir_ / "logs", false});
    auto db = must(Db::open(file(), clock_));
    EXPECT_EQ(user_version(*db), kSchemaVersion);
    std::string text = log_text();
    std::size_t at = 0;
    for (int n = 1; n <= kSchemaVersion; ++n) {
        std::string line = "[tolvarin_lib::db][INFO] db migrated to v" + std::to_string(n) + "\n";
        // The search starts after the previous hit, so the lines must also come in order. The
        // newline at the end of the pattern matters: without it, the line for v1 would also match
        // the one for v10.
        std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: v" << n << "\n" << text;
        at = found + line.size();
    }
    // 18 tables, 3 full-text tables, 9 indexes and 10 triggers of our own.
    auto count = [&](const char* sql) {
        return must(db->with_conn([&](Connection& conn) {
            return conn.query_row(sql, [](const Row& row) { return row.int64(0); });
        }));
    };
    // Indexes that SQLite creates for PRIMARY KEY and UNIQUE have no sql text, so this condition
    // counts only those made by a CREATE INDEX statement.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 9);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 10);
    // Each full-text table brings several ordinary helper tables with it. Matching on CREATE
    // VIRTUAL counts the three indexes without those helpers.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL%'"), 3);

    // A second open runs nothing and logs nothing.
    db.reset();
    // A second log folder keeps the lines of the first open out of the text searched below.
    log::init({dir_ / "logs2", false});
    db = must(Db::open(file(), clock_));
    std::ifstream again(dir_ / "logs2" / log::kFileName);
    std::stringstream ss;
    ss << again.rdbuf();
    EXPECT_EQ(ss.str().find("db migrated"), std::string::npos);
}

TEST_F(MigrationTest, OldFilesKeepTheirRowsAndEndWithTheFreshSchema) {
    // The fresh file passes through the same migrations, but without rows and in one go. Its
    // schema is the yardstick for files that stopped on the way and already held data.
    auto fresh = must(Db::open(file("fresh.db"), clock_));
    auto expected = schema_of(*fresh);

    for (std::int64_t version : {8, 9}) {
        SCOPED_TRACE(version);
        fs::path path = file(version == 8 ? "v8.db" : "v9.db");
        // Several of these inserts name no columns, so the number of values must equal the table's
        // column count at both version 8 and version 9. A start version with other columns would
        // need its own rows.
        build_at_version(path, version, [&](Connection& conn) {
            must(conn.execute_batch(
                "INSERT INTO conversations VALUES ('c1', 'listen', 'Old meeting', NULL, NULL, NULL, 10, 20);"
                "INSERT INTO messages VALUES ('m1', 'c1', 'user', 'hello there', '[]', 11);"
                "INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
                "VALUES ('l1', 'c1', 'system', 'we ship friday', 1500, 12);"
                "INSERT INTO shares VALUES ('c1', 'old-slug', 'https://example.test/p/old-slug', 'password', 1, 30, "
                "40, 7);"));
        });
        auto db = must(Db::open(path, clock_));
        EXPECT_EQ(user_version(*db), kSchemaVersion);
        EXPECT_EQ(schema_of(*db), expected);

        auto share = must(db->get_share("c1"));
        ASSERT_TRUE(share.has_value());
        EXPECT_EQ(json::compact(share->to_json()),
                  R"({"conversationId":"c1","slug":"old-slug","url":"https://example.test/p/old-slug",)"
                  R"("access":"password","includeTranscript":true,"publishedAt":30,"updatedAt":40,"views":7})");
        auto lines = must(db->transcript_lines("c1"));
        ASSERT_EQ(lines.size(), 1u);
        // The old line was stored without any of these values, so they must read back as absent or
        // empty. With no speaker number, the label comes from the source: "system" becomes "Them".
        EXPECT_EQ(lines[0].clean_text, std::nullopt);
        EXPECT_TRUE(lines[0].fixes.empty());
        EXPECT_TRUE(lines[0].doubtful.empty());
        EXPECT_EQ(lines[0].speaker_n, std::nullopt);
        EXPECT_EQ(lines[0].speaker, "Them");
        EXPECT_EQ(must(db->messages("c1")).size(), 1u);
        EXPECT_FALSE(must(db->keep_local("c1")));

        // The rebuilt shares table now takes private pages; the message index still works.
        must(db->with_conn([](Connection& conn) {
            return conn.execute("UPDATE shares SET access = 'private' WHERE conversation_id = 'c1'");
        }));
        EXPECT_EQ(must(db->get_share("c1"))->access, ShareAccess::Private);
        auto found = must(db->list_conversations(std::nullopt, std::string_view("hello"), 10));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].match_line, "hello there");
        // The meeting's line count was gathered from the lines it already had.
        EXPECT_EQ(found[0].message_count, 1);
    }
}

TEST_F(MigrationTest, FailingMigrationRollsBackAndTheNextStartContinues) {
    // This copies the pointers, not the SQL, so one entry can be swapped while MIGRATIONS stays
    // intact. Migration n sits at index n - 1, which makes broken[3] migration 4.
    std::vector<const char*> broken(MIGRATIONS, MIGRATIONS + kSchemaVersion);
    // Migration 4 creates its table, then fails: the table must not survive.
    broken[3] = "CREATE TABLE dictations (id TEXT PRIMARY KEY); INSERT INTO no_such_table VALUES (1);";
    {
        // The inner scope closes this connection before Db::open takes the file below.
        auto conn = must(Connection::open(file()));
        Status status = run_migrations(conn, broken.data(), kSchemaVersion);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().kind(), AppError::Kind::Db);
        // Finding the table name in the message shows that the second statement failed, so the
        // CREATE TABLE before it had already run and there was something to roll back.
        EXPECT_NE(status.error().display().find("no_such_table"), std::string::npos);
        EXPECT_FALSE(conn.in_transaction());
        auto version = must(conn.query_row("PRAGMA user_version", [](const Row& row) { return row.int64(0); }));
        // Version 3 shows that every migration is committed by itself: the failure of the fourth
        // does not take back the first three.
        EXPECT_EQ(version, 3);
        auto tables = must(conn.query_row("SELECT COUNT(*) FROM sqlite_master WHERE name = 'dictations'",
                                          [](const Row& row) { return row.int64(0); }));
        EXPECT_EQ(tables, 0);
    }
    // The next start sees version 3 and goes on from migration 4.
    log::init({dir_ / "logs", false});
    auto db = must(Db::open(file(), clock_));
    EXPECT_EQ(user_version(*db), kSchemaVersion);
    std::string text = log_text();
    // Logging began only after the failed run, so a line for v3 here would mean that a finished
    // migration had been run again.
    EXPECT_EQ(text.find("db migrated to v3\n"), std::string::npos);
    EXPECT_NE(text.find("db migrated to v4\n"), std::string::npos);
}

// The library index gains its prefix lengths by a rebuild inside the migration's transaction:
// a start that stops half way leaves the old index answering, and the next start finishes it.
TEST_F(MigrationTest, LibraryIndexRebuildIsAllOrNothing) {
    // Version 14 is the last one before the rebuild, which is migration 15 at index 14. The two
    // chunks get rowids 1 and 2, which the last check of this test relies on.
    build_at_version(file(), 14, [](Connection& conn) {
        must(conn.execute_batch(
            "INSERT INTO kb_documents VALUES ('d1', 'notes.md', 'md', 10, NULL, 2, 60, 1);"
            "INSERT INTO kb_chunks (doc_id, ord, page, text) VALUES ('d1', 0, NULL, 'Kafka consumers commit offsets');"
            "INSERT INTO kb_chunks (doc_id, ord, page, text) VALUES ('d1', 1, NULL, 'Terraform state and modules');"));
    });
    auto count = [](Connection& conn, const std::string& sql) {
        return must(conn.query_row(sql, [](const Row& row) { return row.int64(0); }));
    };
    const std::string index_sql = "SELECT sql FROM sqlite_master WHERE name = 'kb_fts'";
    {
        std::vector<const char*> broken(MIGRATIONS, MIGRATIONS + kSchemaVersion);
        // The failing insert comes after the whole text of the real migration, so the rebuild is
        // complete when the error strikes and the rollback must undo all of it. The string has to
        // outlive the run, since broken holds only a pointer into it.
        const std::string stopped = std::string(MIGRATIONS[14]) + "INSERT INTO no_such_table VALUES (1);";
        broken[14] = stopped.c_str();
        auto conn = must(Connection::open(file()));
        ASSERT_FALSE(run_migrations(conn, broken.data(), kSchemaVersion).ok());
        EXPECT_EQ(count(conn, "PRAGMA user_version"), 14);
        EXPECT_EQ(must(conn.query_row(index_sql, first_text)).find("prefix"), std::string::npos);
        // The star after the quoted word asks for words that begin with it. FTS5 answers this
        // without a prefix index too, only with more work, so the result must be 1 before and
        // after the rebuild.
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM kb_fts WHERE kb_fts MATCH '\"kafk\"*'"), 1);
    }
    log::init({dir_ / "logs", false});
    auto db = must(Db::open(file(), clock_));
    EXPECT_EQ(user_version(*db), kSchemaVersion);
    const std::string text = log_text();
    EXPECT_NE(text.find("rebuilding the library search index over 2 chunks"), std::string::npos) << text;
    EXPECT_NE(text.find("db migrated to v15\n"), std::string::npos) << text;
    must(db->with_conn([&](Connection& conn) -> Status {
        EXPECT_NE(must(conn.query_row(index_sql, first_text)).find("prefix = '3 4 5 6'"), std::string::npos);
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM kb_fts WHERE kb_fts MATCH '\"kafk\"*'"), 1);
        // Both words occur in the same chunk, and the query counts rows, not hits, so the answer
        // is 1.
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM kb_fts WHERE kb_fts MATCH '\"terra\"* OR \"modul\"*'"), 1);
        // The triggers feed the rebuilt index: a removed chunk leaves it, a new one enters it.
        TRY(conn.execute_batch("DELETE FROM kb_chunks WHERE ord = 0;"
                               "INSERT INTO kb_chunks (doc_id, ord, page, text) VALUES ('d1', 2, NULL, 'Kafkaesque');"));
        // The count stays at 1 although the row behind it has changed: "Kafka" left and
        // "Kafkaesque" came. The next two checks tell these apart, by a word only the old chunk
        // had and by rowid 3, which follows the remaining rowid 2.
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM kb_fts WHERE kb_fts MATCH '\"kafk\"*'"), 1);
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM kb_fts WHERE kb_fts MATCH 'consumers'"), 0);
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM kb_fts WHERE kb_fts MATCH '\"kafk\"*' AND rowid = 3"), 1);
        return {};
    }));
}

// What the conversation indexes answer for a search, asked the plain way (each conversation's first
// matching message, else its first matching line, with its excerpt), on any version of the file.
std::vector<std::string> indexed_answer(Connection& conn, const std::string& query, const std::optional<std::string>& kind,
                                        std::int64_t limit) {
    // This works on a bare Connection because the answers are also needed at version 16, and
    // opening that file through Db would migrate it first.
    const std::string sql = kSearchReferenceSql;
    // An absent kind is bound as NULL, which switches the kind filter off in the SQL. Each row
    // becomes "id|excerpt", the same form the test later builds from list_conversations.
    return must(conn.query_list(
        sql, [](const Row& row) -> Result<std::string> { return TRY(row.text(0)) + "|" + TRY(row.text(1)); },
        Db::match_expression(query), kind, query, limit));
}

// The conversation indexes gain prefix indexes by a rebuild from their tables: a file written by the
// version before finds exactly what it found before, in the same order and with the same excerpts,
// and the triggers go on feeding the rebuilt indexes. A start that stops half way leaves the old ones.
TEST_F(MigrationTest, ConversationIndexRebuildKeepsEveryAnswer) {
    // The texts mix accents, capitals, a hyphen, digits and words with shared beginnings such as
    // kx, kx1 and kx12, where a changed tokenizer or prefix setting would show first.
    const char* texts[] = {"we plan the budget for friday", "Café plans at the CAFETERIA, planned",
                           "kalobu kamera kato kafe and the e-mail", "ship it on friday with the plans",
                           "Straße und Größe, ñandú", "nothing here at all", "budget 2029 numbers kx kx1 kx12",
                           "a planning session about the roadmap"};
    build_at_version(file(), 16, [&](Connection& conn) {
        // One transaction spans all the rows, up to the COMMIT at the end of the last batch, which
        // saves a commit for every insert.
        must(conn.execute_batch("BEGIN"));
        for (int c = 0; c < 30; ++c) {
            const std::string id = "c" + std::to_string(c);
            // Every fourth conversation is an "ask", which gives 8 of them and 22 "listen". The
            // time c / 2 is shared by pairs, so c6 and c7 both get 3, and the order among equals
            // is compared as well.
            must(conn.execute("INSERT INTO conversations (id, kind, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                              id, c % 4 ? "listen" : "ask", c == 7 ? "Budget call" : "t" + id, std::int64_t{c / 2}));
            for (int l = 0; l < 40; ++l) {
                // The step and the start depend on c, so conversations hold different sets of
                // texts. For c = 1 the step is 2 from index 1, giving only texts 1, 3, 5 and 7;
                // for c = 3 only 3 and 7 alternate.
                const std::string text = texts[(l * (c % 5 + 1) + c) % 8];
                if (c % 4) {
                    must(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, "
                                      "created_at) VALUES (?1, ?2, 'mic', ?3, ?4, 0)",
                                      id + "-" + std::to_string(l), id, text, std::int64_t{(l * 7) % 40}));
                } else if (l < 6) {
                    must(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                                      "VALUES (?1, ?2, 'user', ?3, ?4)",
                                      id + "-m" + std::to_string(l), id, text, std::int64_t{l}));
                }
            }
        }
        // What the old triggers kept: an edited message, deleted lines, a page with notes.
        must(conn.execute_batch(
            "UPDATE messages SET content = 'edited kalimba notes' WHERE id = 'c4-m2';"
            "DELETE FROM transcript_lines WHERE conversation_id = 'c5' AND offset_ms < 10;"
            "DELETE FROM messages WHERE id = 'c8-m0';"
            "INSERT INTO meeting_pages (conversation_id, status, content_md, updated_at) VALUES ('c9', 'ready', "
            "'notes mention the kayak', 0);"
            "COMMIT"));
    });
    // The list covers prefixes of two and three letters, longer words, several words, punctuation
    // and quotes. "zz" finds nothing, and "kay" occurs only in a meeting page, so it gives a match
    // with an empty excerpt.
    const char* queries[] = {"ka",   "kal",      "pl",   "plan",   "fr bu",       "CAF", "caf",      "café", "stra",
                             "grö",  "ña",       "e-m",  "kx",     "kx1",         "20",  "budget",   "zz",   "we s",
                             "the k", "nothing", "kay",  "edited", "plan – bud", "Bu",  "\"fr\" bu"};
    const std::optional<std::string> kinds[] = {std::nullopt, std::string("listen")};
    // A limit of 3 cuts the list, 200 is more than the 30 conversations, and -1 means no limit.
    const std::int64_t limits[] = {3, 200, -1};
    // The answers form one flat list with the limit changing fastest, then the kind, then the
    // query. The loop over list_conversations further down must keep this nesting, since it walks
    // the list with a single counter.
    auto answers = [&](Connection& conn) {
        std::vector<std::vector<std::string>> out;
        for (const char* query : queries)
            for (const auto& kind : kinds)
                for (std::int64_t limit : limits) out.push_back(indexed_answer(conn, query, kind, limit));
        return out;
    };
    const std::string index_sql = "SELECT sql FROM sqlite_master WHERE name = 'transcript_fts'";
    std::vector<std::vector<std::string>> before;
    {
        auto conn = must(Connection::open(file()));
        before = answers(conn);
        // A start that stops inside the rebuild keeps version 16 and its indexes as they were.
        std::vector<const char*> broken(MIGRATIONS, MIGRATIONS + kSchemaVersion);
        const std::string stopped = std::string(MIGRATIONS[16]) + "INSERT INTO no_such_table VALUES (1);";
        broken[16] = stopped.c_str();
        ASSERT_FALSE(run_migrations(conn, broken.data(), kSchemaVersion).ok());
        EXPECT_EQ(must(conn.query_row("PRAGMA user_version", [](const Row& row) { return row.int64(0); })), 16);
        EXPECT_EQ(must(conn.query_row(index_sql, first_text)).find("prefix"), std::string::npos);
        // The same connection is asked again after the failed run, so this shows the rollback
        // restored the contents of the indexes and not just their definitions.
        EXPECT_EQ(answers(conn), before);
    }
    // Entry 1 is the first query with no kind and the limit 200. Without this check, the
    // comparisons could pass on lists that are all empty.
    EXPECT_GT(before[1].size(), 3u);  // "ka" finds several

    log::init({dir_ / "logs", false});
    auto db = must(Db::open(file(), clock_));
    EXPECT_EQ(user_version(*db), kSchemaVersion);
    const std::string text = log_text();
    // The rebuild leaves the source tables alone, so counting after the open gives the number it
    // logged. Here that is 870 lines (22 times 40, less 10 deleted) and 47 messages (8 times 6,
    // less one), 917 in all.
    const auto rows = must(db->with_conn([](Connection& conn) {
        return conn.query_row("SELECT (SELECT COUNT(*) FROM messages) + (SELECT COUNT(*) FROM transcript_lines)",
                              [](const Row& row) { return row.int64(0); });
    }));
    EXPECT_NE(text.find("rebuilding the conversation search index over " + std::to_string(rows) + " rows"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("conversation search index rebuilt in"), std::string::npos) << text;

    must(db->with_conn([&](Connection& conn) -> Status {
        EXPECT_NE(must(conn.query_row(index_sql, first_text)).find("prefix = '1 2 3'"), std::string::npos);
        EXPECT_EQ(answers(conn), before);
        return {};
    }));
    // The list itself answers as the indexes did before.
    std::size_t at = 0;
    for (const char* query : queries) {
        for (const auto& kind : kinds) {
            for (std::int64_t limit : limits) {
                SCOPED_TRACE(std::string(query) + " " + kind.value_or("all") + " " + std::to_string(limit));
                std::vector<std::string> got;
                // The SQL takes the kind as text, the method as an enum. "listen" is the only text
                // in kinds, so any value added there needs its own mapping here.
                const auto wanted = kind ? std::optional(ConversationKind::Listen) : std::nullopt;
                // This asks the program's own search, not the reference SQL, and expects the same
                // conversations, order and excerpts. A missing match_line counts as the empty
                // string that the SQL gives for a match by title or page alone.
                for (const auto& s : must(db->list_conversations(wanted, std::string_view(query), limit)))
                    got.push_back(s.conversation.id + "|" + s.match_line.value_or(""));
                EXPECT_EQ(got, before[at++]);
            }
        }
    }

    // The triggers feed the rebuilt indexes: a new line and a new message enter them, an edit
    // replaces a message's words, a deleted line leaves.
    must(db->with_conn([](Connection& conn) {
        return conn.execute_batch(
            "INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
            "VALUES ('new-line', 'c1', 'mic', 'zebra crossing', 99, 0);"
            "INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES ('new-m', 'c0', 'user', "
            "'quokka facts', 9);"
            "UPDATE messages SET content = 'walrus' WHERE id = 'c4-m2';"
            "DELETE FROM transcript_lines WHERE conversation_id = 'c2';");
    }));
    // This returns just the ids, without a limit, so that an unexpected extra match makes the
    // comparison fail.
    auto ids = [&](const char* query) {
        std::vector<std::string> out;
        for (const auto& s : must(db->list_conversations(std::nullopt, std::string_view(query), -1)))
            out.push_back(s.conversation.id);
        return out;
    };
    EXPECT_EQ(ids("ze"), std::vector<std::string>{"c1"});
    EXPECT_EQ(ids("quo"), std::vector<std::string>{"c0"});
    EXPECT_EQ(ids("wa"), std::vector<std::string>{"c4"});
    // The query is "kalim" because the shorter "kal" would also match "kalobu" in the sample
    // texts. Only the edited message held "kalimba", and it now says "walrus".
    EXPECT_EQ(ids("kalim"), std::vector<std::string>{});
    // Before the delete, c2 had lines with "plan". Its title "tc2" doesn't contain "pl" and it has
    // no page, so no other route can bring it back into the result.
    for (const auto& id : ids("pl")) EXPECT_NE(id, "c2");
}

TEST_F(MigrationTest, NewerFileIsUsedAsItIs) {
    {
        auto db = must(Db::open(file(), clock_));
        // The number must stay above kSchemaVersion. Once the schema reaches 20, this no longer
        // stands for a newer file and has to be raised.
        must(db->with_conn([](Connection& conn) { return conn.execute_batch("PRAGMA user_version=20"); }));
    }
    auto db = Db::open(file(), clock_);
    ASSERT_TRUE(db.ok()) << db.error().display();
    // The version must still read 20, so the open neither refuses the file nor writes its own
    // lower number into it.
    EXPECT_EQ(user_version(**db), 20);
}

TEST_F(MigrationTest, UnopenableFileOrFolderIsAnError) {
    fs::create_directories(file("a-directory.db"));
    auto db = Db::open(file("a-directory.db"), clock_);
    ASSERT_FALSE(db.ok());

    // A regular file stands where a folder is needed, so the failure comes from the file system
    // and has the kind Io, unlike the engine's error for the garbage file below.
    std::ofstream(file("plain-file")) << "x";
    auto under_file = Db::open(file("plain-file") / "tolvarin.db", clock_);
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error().kind(), AppError::Kind::Io);

    // Not a database at all: the engine's own error, and the file is left as it was.
    std::ofstream(file("garbage.db")) << std::string(4096, 'g');
    auto garbage = Db::open(file("garbage.db"), clock_);
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().kind(), AppError::Kind::Db);
    EXPECT_EQ(fs::file_size(file("garbage.db")), 4096u);
}

TEST_F(MigrationTest, DataFolderAndFilesArePrivate) {
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    // The value is copied before setenv, which may invalidate the pointer from getenv. After that,
    // old_xdg serves only to tell whether the variable was set at all.
    std::string saved = old_xdg ? old_xdg : "";
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::umask(022);
    // Without a path, the open derives its folder from XDG_DATA_HOME. Under a umask of 022, new
    // files would normally be readable by others, so the strict modes checked below must come from
    // the program itself.
    auto db = Db::open(clock_);
    // The environment is put back before the first ASSERT, which would leave the test at once on
    // failure and let the changed variable reach later tests. A variable that was unset is removed
    // again, not set to empty.
    if (old_xdg) {
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    ASSERT_TRUE(db.ok()) << db.error().display();
    // SQLite keeps the -wal and -shm files while a connection is open and normally deletes them at
    // the last close, so the modes are read with db still alive.
    must((*db)->create_conversation(ConversationKind::Ask, "private", std::nullopt, std::nullopt));

    fs::path folder = dir_ / "data" / "com.wendrak.tolvarin";
    EXPECT_EQ((*db)->path(), folder / "tolvarin.db");
    auto mode = [](const fs::path& p) {
        struct stat st {};
        // ASSERT can't be used here because it returns without a value, and this lambda returns
        // the mode. The mask 0777 drops the file type bits, leaving just the permissions.
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(folder / "tolvarin.db"), 0600u);
    EXPECT_EQ(mode(folder / "tolvarin.db-wal"), 0600u);
    EXPECT_EQ(mode(folder / "tolvarin.db-shm"), 0600u);
}

TEST_F(MigrationTest, BuiltinPromptsAreSeededAndRefreshed) {
    auto db = must(Db::open(file(), clock_));
    must(db->seed_builtin_prompts());
    const char* ids[] = {"builtin-general", "builtin-interview", "builtin-coding", "builtin-translate",
                         "builtin-meeting"};
    const char* names[] = {"General", "Interview", "Coding", "Translate", "Meeting"};
    // These lengths pin the prompt texts: an edit that changes the length of one must be matched
    // here.
    std::size_t lengths[] = {160, 1007, 188, 204, 210};
    for (int i = 0; i < 5; ++i) {
        auto prompt = must(db->get_prompt(ids[i]));
        EXPECT_EQ(prompt.name, names[i]);
        EXPECT_EQ(unicode::length(prompt.content), lengths[i]) << ids[i];
        EXPECT_TRUE(prompt.is_builtin);
        EXPECT_TRUE(prompt.listen_mode);
        // The expected sort order is the position in the list, so the three arrays must follow the
        // order in which the prompts are seeded.
        EXPECT_EQ(prompt.sort_order, i);
        EXPECT_EQ(prompt.created_at, clock_.now_ms());
        EXPECT_EQ(prompt.updated_at, clock_.now_ms());
    }
    EXPECT_NE(must(db->get_prompt("builtin-interview")).content.find("\n\nWrite 3 to 5 bullets"), std::string::npos);

    // The user edits one, switches another's listen mode off, deletes a third, adds their own.
    std::int64_t first = clock_.now_ms();
    // The edits go straight to the table and leave updated_at alone, so whatever the timestamps
    // show afterwards is the work of seeding.
    must(db->with_conn([](Connection& conn) {
        return conn.execute_batch(
            "UPDATE prompts SET name = 'Mine', content = 'edited', sort_order = 9 WHERE id = 'builtin-general';"
            "UPDATE prompts SET listen_mode = 0 WHERE id = 'builtin-coding';"
            "DELETE FROM prompts WHERE id = 'builtin-meeting';"
            "INSERT INTO prompts VALUES ('user-1', 'Own', 'own text', 0, 0, 5, 1, 1);");
    }));
    // The hour lets a row that seeding creates anew be told from one it merely refreshes, since
    // both would otherwise carry the same time.
    clock_.advance(std::chrono::hours(1));
    db.reset();
    db = must(Db::open(file(), clock_));
    must(db->seed_builtin_prompts());

    auto general = must(db->get_prompt("builtin-general"));
    EXPECT_EQ(general.name, "General");
    EXPECT_EQ(general.content, BUILTIN_PROMPTS[0].content);
    EXPECT_EQ(general.sort_order, 0);
    // Name, content and order are back to the built-in ones, yet the time is still that of the
    // first seeding: a refresh doesn't stamp the row.
    EXPECT_EQ(general.updated_at, first);
    // The listen mode is the user's choice and survives the refresh, unlike the name and the
    // content.
    EXPECT_FALSE(must(db->get_prompt("builtin-coding")).listen_mode);
    auto meeting = must(db->get_prompt("builtin-meeting"));
    // The deleted prompt returns as a new row with the current time, so deleting a built-in prompt
    // lasts only until the next seeding.
    EXPECT_EQ(meeting.created_at, clock_.now_ms());
    auto own = must(db->get_prompt("user-1"));
    EXPECT_EQ(own.content, "own text");

    auto missing = db->get_prompt("nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::NotFound);
    EXPECT_EQ(missing.error().display(), "not found: prompt nope");
}

}  // namespace
}  // namespace tolvarin::db::testing
