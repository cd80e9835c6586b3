#include "kb/query.hpp"

#include "core/clock.hpp"
#include "db/columns.hpp"
#include "db/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tolvarin::kb {
namespace {

using Terms = std::vector<std::string>;

TEST(KbTerms, StemsStopWordsAndSynonyms) {
    struct Case {
        std::string query;
        Terms want;
    };
    const std::vector<Case> cases = {
        {"How does the Kafka consumer work?", {"kafk", "кафк", "consum", "wor"}},
        {"кубернетес", {"кубернет", "kubernetes", "k8s"}},
        {"k8s", {"k8s", "кубер"}},
        {"go db ну", {}},
        {"the and что", {}},
        {"", {}},
        // punctuation, underscores, apostrophes and hyphens all separate words
        {"foo_bar it's well-known", {"foo", "bar", "wel", "know"}},
        // repeated stems are kept once; case is folded
        {"Docker DOCKER docker's", {"dock", "докер"}},
        // Cyrillic words are counted in characters, not bytes
        {"кот кошка", {"кот", "кошк"}},
        {"Postgres postgresql", {"postgr", "постгр", "postgres"}},
        {"Más niños", {"niño"}},
    };
    for (const auto& c : cases) EXPECT_EQ(query::search_terms(c.query), c.want) << c.query;
}

TEST(KbTerms, CutAfterTwentyFourTerms) {
    std::string text;
    Terms want;
    for (int i = 0; i < 30; ++i) {
        std::string word = "word" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i) + "xy";
        text += word + " ";
        if (want.size() < 24) want.push_back(word.substr(0, word.size() - 2));
    }
    auto terms = query::search_terms(text);
    EXPECT_EQ(terms.size(), 24u);
    EXPECT_EQ(terms, want);
}

TEST(KbTerms, MatchExpressionQuotesEachPrefix) {
    EXPECT_EQ(query::match_expression({"kafk", "кафк", "consum", "wor"}),
              R"("kafk"* OR "кафк"* OR "consum"* OR "wor"*)");
    EXPECT_EQ(query::match_expression({"a\"b"}), R"("ab"*)");
}

db::KbSearchRow row(std::string doc, std::size_t chars, std::int64_t id = 0) {
    return {id, doc, doc + ".pdf", std::nullopt, std::string(chars, 'x')};
}

std::vector<std::string> docs_of(const std::vector<db::KbSearchRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.doc_id + ":" + std::to_string(r.text.size()));
    return out;
}

TEST(KbSelection, LimitsRowsDocumentsAndCharacters) {
    struct Case {
        std::string name;
        std::vector<db::KbSearchRow> ranked;
        std::vector<std::string> want;
    };
    std::vector<db::KbSearchRow> ten_and_two;
    for (int i = 0; i < 10; ++i) ten_and_two.push_back(row("a", 100));
    ten_and_two.push_back(row("b", 50));
    ten_and_two.push_back(row("b", 60));
    std::vector<db::KbSearchRow> many;
    for (int i = 0; i < 9; ++i) many.push_back(row(std::string(1, static_cast<char>('a' + i)), 10));
    const std::vector<Case> cases = {
        {"three per document", ten_and_two, {"a:100", "a:100", "a:100", "b:50", "b:60"}},
        {"at most six", many, {"a:10", "b:10", "c:10", "d:10", "e:10", "f:10"}},
        {"a long first row is kept alone", {row("a", 7000), row("b", 10), row("c", 1)}, {"a:7000"}},
        {"a later shorter row still fits",
         {row("a", 5000), row("b", 1500), row("c", 1000), row("d", 1)},
         {"a:5000", "c:1000"}},
        {"exactly six thousand fits", {row("a", 3000), row("b", 3000)}, {"a:3000", "b:3000"}},
    };
    for (const auto& c : cases) EXPECT_EQ(docs_of(query::select_rows(c.ranked)), c.want) << c.name;
}

TEST(KbSelection, CountsCharactersNotBytes) {
    db::KbSearchRow big{1, "a", "a", std::nullopt, ""};
    for (int i = 0; i < 5000; ++i) big.text += "я";  // 10,000 bytes, 5,000 characters
    db::KbSearchRow small{2, "b", "b", std::nullopt, std::string(1000, 'x')};
    EXPECT_EQ(query::select_rows({big, small}).size(), 2u);
}

TEST(KbFormat, ExcerptsBlockAndSnippets) {
    std::vector<db::KbSearchRow> rows = {
        {1, "d1", "report.pdf", 3, "  First chunk.\n"},
        {2, "d2", "notes.md", std::nullopt, "Second chunk."},
    };
    EXPECT_EQ(query::excerpts_block(rows),
              "Excerpts from the user's documents. Use them only when they are relevant; when you rely on one, "
              "mention the document name.\n"
              "\n[1] report.pdf, page 3:\nFirst chunk.\n"
              "\n[2] notes.md:\nSecond chunk.\n");

    std::string long_text = " " + std::string(299, 'a');
    std::string cyrillic;
    for (int i = 0; i < 300; ++i) cyrillic += "ж";
    auto hits = hits_with_snippets({{1, "d1", "a.txt", std::nullopt, long_text}, {2, "d2", "b.txt", 7, cyrillic}});
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].snippet, long_text.substr(0, 280));
    EXPECT_EQ(hits[1].snippet.size(), 560u);
    EXPECT_EQ(KbHit::serialize_list(hits)[0].dump(),
              json::Value({{"docId", "d1"}, {"name", "a.txt"}, {"page", nullptr}, {"snippet", long_text.substr(0, 280)}})
                  .dump());
    EXPECT_EQ(hits[1].to_json()["page"], 7);
}

// ---- against a real database file ----

class KbSearch : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvarin-kb-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        auto opened = db::Db::open(dir_ / "tolvarin.db", clock_);
        ASSERT_TRUE(opened.ok()) << opened.error().display();
        db_ = std::move(opened).value();
        ASSERT_TRUE(db_->seed_builtin_prompts().ok());
    }
    void TearDown() override {
        db_.reset();
        std::filesystem::remove_all(dir_);
    }

    void document(const std::string& id, const std::string& name, const std::vector<std::string>& chunks) {
        auto done = db_->with_conn([&](db::Connection& conn) -> Status {
            TRY(conn.execute("INSERT INTO kb_documents (id, name, kind, size, pages, chunk_count, char_count, "
                             "created_at) VALUES (?1, ?2, 'txt', 1, NULL, ?3, 1, 0)",
                             id, name, static_cast<std::int64_t>(chunks.size())));
            std::int64_t ord = 0;
            for (const auto& text : chunks) {
                TRY(conn.execute("INSERT INTO kb_chunks (doc_id, ord, page, text) VALUES (?1, ?2, ?3, ?4)", id, ord,
                                 ord + 1, text));
                ++ord;
            }
            return {};
        });
        ASSERT_TRUE(done.ok()) << done.error().display();
    }
    void link(const std::string& prompt, const std::string& doc) {
        auto done = db_->with_conn([&](db::Connection& conn) -> Status {
            TRY(conn.execute("INSERT INTO prompt_documents (prompt_id, doc_id) VALUES (?1, ?2)", prompt, doc));
            return {};
        });
        ASSERT_TRUE(done.ok()) << done.error().display();
    }
    std::vector<std::string> found(const std::string& query, std::optional<std::string> prompt = std::nullopt) {
        auto rows = query::search(*db_, query, prompt);
        EXPECT_TRUE(rows.ok()) << rows.error().display();
        std::vector<std::string> out;
        if (rows.ok())
            for (const auto& r : rows.value()) out.push_back(r.doc_name + "#" + std::to_string(r.page.value_or(0)));
        return out;
    }

    std::vector<std::int64_t> found_ids(const std::string& query) {
        auto rows = query::search(*db_, query, std::nullopt);
        EXPECT_TRUE(rows.ok()) << rows.error().display();
        std::vector<std::int64_t> out;
        if (rows.ok())
            for (const auto& r : rows.value()) out.push_back(r.chunk_id);
        return out;
    }

    // The plain ranking the search must give: every matching chunk joined to its document and
    // ranked by bm25() over an index built without prefix lengths (as files before the prefix
    // index had it).
    void build_plain_index() {
        ASSERT_TRUE(db_->with_conn([](db::Connection& conn) {
                           return conn.execute_batch(
                               "CREATE VIRTUAL TABLE kb_plain USING fts5(text, content = 'kb_chunks', content_rowid "
                               "= 'id', tokenize = 'unicode61 remove_diacritics 2');"
                               "INSERT INTO kb_plain(kb_plain) VALUES ('rebuild');");
                       }).ok());
    }
    std::vector<db::KbSearchRow> plain(const std::string& question, const std::optional<std::string>& prompt) {
        std::optional<std::string> filter;
        if (prompt && !db_->prompt_document_ids(*prompt).value().empty()) filter = prompt;
        auto ranked = db_->with_conn([&](db::Connection& conn) {
            return conn.query_list(
                "SELECT c.id, c.doc_id, d.name, c.page, c.text FROM kb_plain "
                "JOIN kb_chunks c ON c.id = kb_plain.rowid JOIN kb_documents d ON d.id = c.doc_id "
                "WHERE kb_plain MATCH ?1 "
                "AND (?2 IS NULL OR c.doc_id IN (SELECT doc_id FROM prompt_documents WHERE prompt_id = ?2)) "
                "ORDER BY bm25(kb_plain) LIMIT ?3",
                db::Columns<db::KbSearchRow>::read, query::match_expression(query::search_terms(question)), filter,
                query::kStatementRows);
        });
        EXPECT_TRUE(ranked.ok());
        return query::select_rows(std::move(ranked).value());
    }
    // With and without the general prompt's linked documents; `after_search` runs after each search.
    void expect_same_as_plain(const std::string& question, const std::function<void()>& after_search = {}) {
        for (const std::optional<std::string>& prompt :
             {std::optional<std::string>(), std::optional<std::string>("builtin-general")}) {
            auto rows = query::search(*db_, question, prompt);
            if (after_search) after_search();
            ASSERT_TRUE(rows.ok()) << rows.error().display();
            const auto want = plain(question, prompt);
            std::vector<std::int64_t> got_ids, want_ids;
            for (const auto& r : *rows) got_ids.push_back(r.chunk_id);
            for (const auto& r : want) want_ids.push_back(r.chunk_id);
            EXPECT_EQ(got_ids, want_ids) << question << (prompt ? " (linked documents)" : "");
            ASSERT_EQ(rows->size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*rows)[i].text, want[i].text) << question;
        }
    }

    std::filesystem::path dir_;
    FakeClock clock_;
    std::unique_ptr<db::Db> db_;
};

TEST_F(KbSearch, PrefixesAndSynonymsFindChunksRankedByRelevance) {
    document("d1", "kafka.md", {"Kafka consumers commit offsets after processing.", "Unrelated text about lunch."});
    document("d2", "ru.md", {"Кафка хранит сообщения в топиках, консьюмеры читают их."});
    document("d3", "k8s.md", {"Deploying to k8s with helm charts and more helm values."});

    EXPECT_EQ(found("How does the Kafka consumer work?"), (std::vector<std::string>{"kafka.md#1", "ru.md#1"}));
    EXPECT_EQ(found("кубернетес"), std::vector<std::string>{"k8s.md#1"});
    EXPECT_TRUE(found("the and what").empty());
    EXPECT_TRUE(found("nothing matches zzzqqq").empty());
    // Quotes, stars and FTS5 operators in the question are only text.
    EXPECT_EQ(found("\"kafka\" NEAR(* OR) AND -consumers^"),
              (std::vector<std::string>{"kafka.md#1", "ru.md#1"}));
}

TEST_F(KbSearch, PromptWithLinkedDocumentsSearchesOnlyThem) {
    document("d1", "one.md", {"Terraform modules and state."});
    document("d2", "two.md", {"Terraform workspaces."});
    link("builtin-general", "d2");
    EXPECT_EQ(found("terraform", "builtin-general"), std::vector<std::string>{"two.md#1"});
    EXPECT_EQ(found("terraform", "builtin-interview").size(), 2u);  // no linked documents
    EXPECT_EQ(found("terraform", "no-such-prompt").size(), 2u);
    EXPECT_EQ(found("terraform").size(), 2u);
}

TEST_F(KbSearch, DatabaseFailureIsAnError) {
    ASSERT_TRUE(db_->with_conn([](db::Connection& conn) { return conn.execute_batch("DROP TABLE kb_fts;"); }).ok());
    auto rows = query::search(*db_, "terraform", std::nullopt);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().kind(), AppError::Kind::Db);
    // An empty term list never reaches the database.
    EXPECT_TRUE(query::search(*db_, "the", std::nullopt).ok());
}

// The rows and their order are those of the plain statement that ranks every matching chunk
// joined to its document over an index built without prefix lengths (as files before the prefix
// index had it), on a fixed corpus, with and without a prompt's linked documents.
TEST_F(KbSearch, SameRowsInTheSameOrderAsRankingEveryJoinedMatch) {
    std::vector<std::string> words = {"kafka",   "consumer", "offset", "postgres", "index",  "cluster",
                                      "helm",    "deploy",   "budget", "latency",  "cache",  "replica",
                                      "кафка",   "кластер",  "индекс", "terraform", "state", "module",
                                      "clusters", "replicas", "replication", "terminal", "termination", "indexes"};
    // Words sharing stems of every length a question is cut to, so each prefix index length is used.
    for (int i = 0; i < 40; ++i) words.push_back("term" + std::to_string(i * 37));
    std::uint32_t seed = 11;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int d = 0; d < 40; ++d) {
        std::vector<std::string> chunks;
        for (int c = 0; c < 25; ++c) {
            std::string text = "chunk " + std::to_string(d) + "-" + std::to_string(c);
            const int length = 5 + static_cast<int>(next() % 60);
            for (int w = 0; w < length; ++w) text += " " + words[(next() >> 8) % words.size()];
            chunks.push_back(text);
        }
        document("d" + std::to_string(d), "doc" + std::to_string(d) + ".md", chunks);
    }
    for (int d = 0; d < 40; d += 3) link("builtin-general", "d" + std::to_string(d));
    build_plain_index();

    const std::vector<std::string> questions = {
        "How does the kafka consumer commit its offset in postgres?",
        "кафка кластер",
        "helm deploy budget latency cache replica terraform state module index",
        "replica",
        "zzz nothing",
        // Stems of 3 to 9 characters: "ter", "term", "term1", "cluste", "termina", "replicati".
        "ter terms term37 term148 clusters terminals replication",
        "cluster clusters indexes term1",
    };
    for (const auto& question : questions) expect_same_as_plain(question);
}

// Which ranking statements each search ran: "narrowed" when its expression was limited to rows
// of the rarer phrases, "whole" for the question's own expression.
class RankingTrace {
public:
    explicit RankingTrace(db::Db& db) : db_(db) { install(this); }
    ~RankingTrace() { install(nullptr); }
    std::vector<std::string> take() { return std::exchange(plans_, {}); }

private:
    void install(RankingTrace* self) {
        (void)db_.with_conn([&](db::Connection& conn) -> Status {
            sqlite3_trace_v2(conn.handle(), self ? SQLITE_TRACE_STMT : 0, self ? on_statement : nullptr, self);
            return {};
        });
    }
    static int on_statement(unsigned, void* self, void* stmt, void*) {
        char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
        const std::string text = sql ? sql : "";
        sqlite3_free(sql);
        if (text.find("fast_bm25(kb_fts") != std::string::npos)
            static_cast<RankingTrace*>(self)->plans_.push_back(
                text.find("MATCH '(") != std::string::npos ? "narrowed" : "whole");
        return 0;
    }
    db::Db& db_;
    std::vector<std::string> plans_;
};

// A library whose words follow Zipf's law, as words of real text do: the most common match
// nearly every chunk, the rarest a handful. Questions mix them so that the rows of the rarer
// words decide the ranking alone, with a few more words, or not (too few of them, or middling
// words that could still outrank them), and each answer must be the plain ranking's.
TEST_F(KbSearch, SameRowsInTheSameOrderOverZipfDistributedWords) {
    constexpr int kWords = 1000;
    // Each word has a stem of its own: "w", three letters of its rank, "es".
    auto word = [](int rank) {
        std::string w = "w";
        for (int i = 0, r = rank; i < 3; ++i, r /= 26) w += static_cast<char>('a' + r % 26);
        return w + "es";
    };
    std::vector<double> cumulative;
    double sum = 0;
    for (int r = 1; r <= kWords; ++r) cumulative.push_back(sum += 1.0 / r);
    std::uint32_t seed = 5;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    auto pick = [&] {
        const double at = (next() >> 8) / static_cast<double>(1u << 24) * sum;
        return static_cast<int>(std::lower_bound(cumulative.begin(), cumulative.end(), at) - cumulative.begin()) + 1;
    };
    for (int d = 0; d < 50; ++d) {
        std::vector<std::string> chunks;
        for (int c = 0; c < 30; ++c) {
            std::string text;
            const int length = 30 + static_cast<int>(next() % 40);
            for (int w = 0; w < length; ++w) text += (w ? " " : "") + word(pick());
            chunks.push_back(text);
        }
        document("d" + std::to_string(d), "doc" + std::to_string(d) + ".md", chunks);
    }
    for (int d = 0; d < 50; d += 3) link("builtin-general", "d" + std::to_string(d));
    build_plain_index();

    const std::vector<std::vector<int>> questions = {
        {1, 2, 3},           {1, 2, 150},          {2, 900},      {1, 120, 400, 700}, {10, 12, 15, 200},
        {3, 60, 80},         {1, 2, 3, 4, 5, 300}, {250},         {1, 999},           {6, 7, 8, 40, 500, 950},
        {20, 30, 100, 1000}, {2, 4, 160, 170},
        // Rank 0 is a word no chunk holds.
        {0, 1, 2, 150},      {0, 3, 130, 140},
    };
    RankingTrace trace(*db_);
    std::set<std::vector<std::string>> plans;
    for (const auto& ranks : questions) {
        std::string question;
        for (int r : ranks) question += word(r) + " ";
        expect_same_as_plain(question, [&] { plans.insert(trace.take()); });
    }
    // The narrowed ranking answered alone, answered at its second, wider try, was given up for
    // the whole one, and was not tried.
    EXPECT_EQ(plans, (std::set<std::vector<std::string>>{
                         {"narrowed"}, {"narrowed", "narrowed"}, {"narrowed", "whole"}, {"whole"}}));
}

// Rows of two equally rare words score alike; the first try ranks one word's rows and the second
// try the other's, so the merged list must order equal scores as one statement would.
TEST_F(KbSearch, EqualScoresFromBothTriesKeepTheWholeRankingsOrder) {
    for (int d = 0; d < 40; ++d) {
        std::vector<std::string> chunks;
        for (int c = 0; c < 10; ++c)
            chunks.push_back(c == 0 ? "alphax common lorem ipsum" : c == 5 ? "betaxx common lorem ipsum"
                                                                            : "common lorem ipsum dolor");
        document("d" + std::to_string(d), "doc" + std::to_string(d) + ".md", chunks);
    }
    for (int d = 1; d < 40; d += 2) link("builtin-general", "d" + std::to_string(d));
    build_plain_index();

    RankingTrace trace(*db_);
    std::set<std::vector<std::string>> plans;
    for (const std::string question : {"alphax betaxx common", "betaxx alphax common"})
        expect_same_as_plain(question, [&] { plans.insert(trace.take()); });
    EXPECT_EQ(plans, (std::set<std::vector<std::string>>{{"narrowed", "narrowed"}}));
}

// Row sizes read by one search serve the next ones. A chunk removed and written again under the
// same id with another length, by this connection or by another process, must be ranked by its
// new length.
TEST_F(KbSearch, RowsWrittenAgainAreRankedByTheirNewLength) {
    std::vector<std::string> chunks;
    for (int c = 0; c < 12; ++c) {
        std::string text = "kafka";
        for (int w = 0; w < c; ++w) text += " lorem";
        chunks.push_back(text);
    }
    document("d1", "one.md", chunks);
    document("d2", "two.md", chunks);
    build_plain_index();
    const auto first_id = found_ids("kafka").front();

    // The best chunk (the shortest) becomes the longest one.
    auto rewrite = [&](sqlite3* handle) {
        std::string long_text = "kafka";
        for (int w = 0; w < 30; ++w) long_text += " lorem";
        const std::string sql = "DELETE FROM kb_chunks WHERE id = " + std::to_string(first_id) +
                                "; INSERT INTO kb_chunks (id, doc_id, ord, page, text) VALUES (" +
                                std::to_string(first_id) + ", 'd1', 0, 1, '" + long_text +
                                "'); INSERT INTO kb_plain(kb_plain) VALUES ('rebuild');";
        ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    };
    ASSERT_TRUE(db_->with_conn([&](db::Connection& conn) -> Status {
                       rewrite(conn.handle());
                       return {};
                   }).ok());
    expect_same_as_plain("kafka");
    EXPECT_NE(found_ids("kafka").front(), first_id);

    // Back to the short text, written by another connection to the file.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "tolvarin.db").c_str(), &other), SQLITE_OK);
    const std::string sql = "PRAGMA busy_timeout = 5000; DELETE FROM kb_chunks WHERE id = " + std::to_string(first_id) +
                            "; INSERT INTO kb_chunks (id, doc_id, ord, page, text) VALUES (" + std::to_string(first_id) +
                            ", 'd1', 0, 1, 'kafka'); INSERT INTO kb_plain(kb_plain) VALUES ('rebuild');";
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    sqlite3_close(other);
    expect_same_as_plain("kafka");
    EXPECT_EQ(found_ids("kafka").front(), first_id);
}

}  // namespace
}  // namespace tolvarin::kb
