// Conversations, messages and the conversation list.
//
// In this file:
//   one conversation             reading, renaming, deleting, its messages and their cleanup
//   the conversation list        MATCH expressions from typed words, summary rows
//   what a search reads          each index's tokens, prefix words, frequent words
//   reading the indexes          matching rows of a full-text index
//   first matches                newest-first walk or one read per match
//   listing                      list_conversations: the page of summaries

#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "core/value_limits.hpp"
#include "db/columns.hpp"
#include "db/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <map>

namespace tolvarin::db {

// ---- one conversation ----

Result<Conversation> Db::get_conversation(std::string_view id) {
    auto found = TRY(with_conn([&](Connection& conn) {
        static const std::string sql = "SELECT " + Columns<Conversation>::list() + " FROM conversations WHERE id = ?1";
        return conn.query_optional(sql, Columns<Conversation>::read, id);
    }));
    if (!found) return AppError::not_found("conversation " + std::string(id));
    return std::move(*found);
}

Result<Conversation> Db::create_conversation(ConversationKind kind, std::string_view title,
                                             const std::optional<std::string>& provider_id,
                                             const std::optional<std::string>& model) {
    TRY(limits::check(title, limits::kTitleBytes, limits::kTitleTooLong));
    std::string id = new_uuid_v4();
    std::int64_t now = now_ms();
    TRY(with_conn([&](Connection& conn) {
        return conn.execute(
            "INSERT INTO conversations (id, kind, title, provider_id, model, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
            id, to_text(kind), title, provider_id, model, now);
    }));
    return get_conversation(id);
}

Status Db::delete_conversation(std::string_view id) {
    TRY(with_conn([&](Connection& conn) { return conn.execute("DELETE FROM conversations WHERE id = ?1", id); }));
    return {};
}

Result<Db::OlderThan> Db::count_older_than(std::int64_t cutoff) {
    return with_conn([&](Connection& conn) -> Result<OlderThan> {
        OlderThan out;
        out.conversations = TRY(conn.query_row(
            "SELECT count(*) FROM conversations WHERE updated_at < ?1 AND kind = 'ask'", first_int64, cutoff));
        out.meetings = TRY(conn.query_row(
            "SELECT count(*) FROM conversations WHERE updated_at < ?1 AND kind = 'listen'", first_int64, cutoff));
        out.dictations =
            TRY(conn.query_row("SELECT count(*) FROM dictations WHERE created_at < ?1", first_int64, cutoff));
        return out;
    });
}

Result<std::vector<std::string>> Db::shared_older_than(std::int64_t cutoff) {
    return with_conn([&](Connection& conn) {
        return conn.query_list(
            "SELECT s.conversation_id FROM shares s JOIN conversations c ON c.id = s.conversation_id "
            "WHERE c.updated_at < ?1",
            first_text, cutoff);
    });
}

Result<Db::Purged> Db::purge_older_than(std::int64_t cutoff) {
    return with_conn([&](Connection& conn) -> Result<Purged> {
        Purged out;
        out.conversations = TRY(conn.execute(
            "DELETE FROM conversations WHERE updated_at < ?1 "
            "AND NOT EXISTS (SELECT 1 FROM shares WHERE shares.conversation_id = conversations.id)",
            cutoff));
        out.dictations = TRY(conn.execute("DELETE FROM dictations WHERE created_at < ?1", cutoff));
        return out;
    });
}

Status Db::delete_all_conversations() {
    return with_conn([](Connection& conn) { return conn.execute_batch("DELETE FROM conversations;"); });
}

Status Db::set_keep_local(std::string_view id, bool keep) {
    TRY(with_conn([&](Connection& conn) {
        return conn.execute("UPDATE conversations SET keep_local = ?2 WHERE id = ?1", id,
                            static_cast<std::int64_t>(keep));
    }));
    return {};
}

Status Db::rename_conversation(std::string_view id, std::string_view title) {
    TRY(limits::check(title, limits::kTitleBytes, limits::kTitleTooLong));
    std::int64_t now = now_ms();
    TRY(with_conn([&](Connection& conn) {
        return conn.execute("UPDATE conversations SET title = ?2, updated_at = ?3 WHERE id = ?1", id, title, now);
    }));
    return {};
}

Status Db::set_cli_session_id(std::string_view id, std::string_view session_id) {
    TRY(with_conn([&](Connection& conn) {
        return conn.execute("UPDATE conversations SET cli_session_id = ?2 WHERE id = ?1", id, session_id);
    }));
    return {};
}

Result<ChatMessage> Db::insert_message(std::string_view conversation_id, MessageRole role, std::string_view content,
                                       const std::vector<AttachmentMeta>& attachments) {
    ChatMessage message;
    message.id = new_uuid_v4();
    message.created_at = now_ms();
    message.conversation_id = std::string(conversation_id);
    message.role = role;
    message.content = std::string(content);
    message.attachments = attachments;
    std::string attachments_json = AttachmentMeta::serialize_list(attachments);
    TRY(with_conn([&](Connection& conn) -> Status {
        TRY(conn.execute(
            "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            message.id, conversation_id, to_text(role), content, attachments_json, message.created_at));
        TRY(conn.execute("UPDATE conversations SET updated_at = ?2 WHERE id = ?1", conversation_id,
                         message.created_at));
        return {};
    }));
    return message;
}

Result<std::vector<ChatMessage>> Db::messages(std::string_view conversation_id) {
    return with_conn([&](Connection& conn) {
        static const std::string sql = "SELECT " + Columns<ChatMessage>::list() +
                                       " FROM messages WHERE conversation_id = ?1 ORDER BY created_at, rowid";
        return conn.query_list(sql, Columns<ChatMessage>::read, conversation_id);
    });
}

Status Db::update_message_content(std::string_view id, std::string_view content) {
    TRY(with_conn([&](Connection& conn) {
        return conn.execute("UPDATE messages SET content = ?2 WHERE id = ?1", id, content);
    }));
    return {};
}

namespace {

// Indexes the messages waiting for it in one transaction (or the caller's).
Status index_waiting(Connection& conn) {
    if (TRY(conn.query_row("SELECT EXISTS (SELECT 1 FROM messages_fts_waiting)", first_int64)) == 0) return {};
    std::optional<Transaction> writing;
    if (sqlite3_get_autocommit(conn.handle())) writing.emplace(TRY(Transaction::begin(conn)));
    TRY(conn.execute(
        "INSERT INTO messages_fts(rowid, content, conversation_id, message_id) SELECT m.rowid, m.content, "
        "m.conversation_id, m.id FROM messages_fts_waiting w JOIN messages m ON m.rowid = w.message_rowid "
        "ORDER BY w.message_rowid"));
    TRY(conn.execute("DELETE FROM messages_fts_waiting"));
    if (writing) TRY(writing->commit());
    return {};
}

}  // namespace

Status Db::index_waiting_messages() {
    return with_conn([](Connection& conn) { return index_waiting(conn); });
}

Result<std::int64_t> Db::remove_unanswered_rows() {
    return with_conn([&](Connection& conn) {
        return conn.execute("DELETE FROM messages WHERE role = 'assistant' AND content = ''");
    });
}

Status Db::remove_unanswered_row(std::string_view message_id) {
    TRY(with_conn([&](Connection& conn) {
        return conn.execute("DELETE FROM messages WHERE id = ?1 AND content = ''", message_id);
    }));
    return {};
}

// ---- the conversation list ----

namespace {

// The words of a query, split at white space as typed.
std::vector<std::string> query_words(std::string_view query) {
    std::vector<std::string> words(1);
    std::size_t offset = 0;
    while (offset < query.size()) {
        std::size_t start = offset;
        char32_t c = unicode::decode_next(query, offset);
        if (unicode::is_white_space(c)) {
            if (!words.back().empty()) words.emplace_back();
        } else {
            words.back().append(query.substr(start, offset - start));
        }
    }
    if (words.back().empty()) words.pop_back();
    return words;
}

// One phrase of a MATCH expression, quotes doubled; `prefix` adds the star.
std::string quoted(std::string_view text, bool prefix) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += prefix ? "\"*" : "\"";
    return out;
}

}  // namespace

std::string Db::match_expression(std::string_view query) {
    std::string out;
    for (const auto& word : query_words(query)) {
        if (!out.empty()) out += ' ';
        out += quoted(word, true);
    }
    return out;
}

namespace {

// The conversation's columns, then its count of messages or lines, then one more column.
std::string summary_columns() {
    return "SELECT " + Columns<Conversation>::list("c.") +
           ", CASE WHEN c.kind = 'listen' THEN COALESCE((SELECT s.lines FROM transcript_spans s WHERE "
           "s.conversation_id = c.id), 0) ELSE (SELECT COUNT(*) FROM messages m WHERE m.conversation_id = c.id) END, ";
}

// Where summary_columns() puts the count, right after the conversation's columns.
int count_column() {
    static const int column = Columns<Conversation>::count();
    return column;
}

// A row of the plain list, whose last column is the preview.
Result<ConversationSummary> read_summary(const Row& row) {
    ConversationSummary s;
    s.conversation = TRY(Columns<Conversation>::read(row));
    s.message_count = TRY(row.int64(count_column()));
    s.preview = TRY(row.text(count_column() + 1));
    return s;
}

// The first matching message and transcript line of a conversation (index row ids).
struct FirstRows {
    std::optional<std::int64_t> message_row;
    std::optional<std::int64_t> line_row;
    std::optional<std::string> line_excerpt;  // the line's excerpt where the seek that found it made one
};
using FirstMatches = std::map<std::string, FirstRows>;

// Every conversation with a match and its first matching rows (the index row ids are those of
// messages and transcript_lines): the cost grows with the number of matches. A line of a meeting
// written together is placed by the range that holds it (a small table); any other matching row
// by reading its conversation.
// None when more than `max_unplaced` lines are left to read that way.
Result<std::optional<FirstMatches>> first_matches_by_row(Connection& conn, const std::vector<std::int64_t>& message_hits,
                                                         const std::vector<std::int64_t>& line_hits,
                                                         std::size_t max_unplaced = SIZE_MAX) {
    FirstMatches first;
    std::vector<std::int64_t> unplaced_lines;
    if (!line_hits.empty()) {
        auto span_at = TRY(Statement::prepare(
            conn, "SELECT conversation_id, lines, first_row, last_row FROM transcript_spans WHERE first_row <= ?1 "
                  "ORDER BY first_row DESC LIMIT 1"));
        std::int64_t placed_to = INT64_MIN;  // the end of the last range that held a match
        for (const std::int64_t rowid : line_hits) {
            if (rowid <= placed_to) continue;  // that meeting's, and not its first
            span_at.reset();
            TRY(span_at.bind(1, rowid));
            if (TRY(span_at.step())) {
                const Row row = span_at.row();
                const std::int64_t lines = TRY(row.int64(1)), first_row = TRY(row.int64(2)),
                                   last_row = TRY(row.int64(3));
                if (last_row - first_row + 1 == lines && rowid <= last_row) {
                    first[TRY(row.text(0))].line_row = rowid;
                    placed_to = last_row;
                    continue;
                }
            }
            unplaced_lines.push_back(rowid);
            if (unplaced_lines.size() > max_unplaced) return std::optional<FirstMatches>();
        }
    }
    for (const bool messages : {true, false}) {
        const auto& hits = messages ? message_hits : unplaced_lines;
        if (hits.empty()) continue;
        json::Value ids = json::Value::array();
        for (std::int64_t rowid : hits) ids.push_back(rowid);
        auto rows = TRY(conn.query_list(
            std::string("SELECT conversation_id, MIN(rowid) FROM ") + (messages ? "messages" : "transcript_lines") +
                " WHERE rowid IN (SELECT value FROM json_each(?1)) GROUP BY conversation_id",
            [](const Row& row) -> Result<std::pair<std::string, std::int64_t>> {
                return std::make_pair(TRY(row.text(0)), TRY(row.int64(1)));
            },
            json::compact(ids)));
        for (auto& [id, rowid] : rows) {
            auto& entry = first[id];
            auto& row = messages ? entry.message_row : entry.line_row;
            if (!row || rowid < *row) row = rowid;
        }
    }
    return std::optional(std::move(first));
}

// The smallest of a conversation's rows that is in `hits` (ascending); `read` counts the rows seen.
Result<std::optional<std::int64_t>> first_hit(Statement& rows, std::string_view conversation_id,
                                               const std::vector<std::int64_t>& hits, std::size_t& read) {
    std::optional<std::int64_t> best;
    if (hits.empty()) return best;
    rows.reset();
    TRY(rows.bind(1, conversation_id));
    while (TRY(rows.step())) {
        ++read;
        const std::int64_t rowid = TRY(rows.row().int64(0));
        if ((!best || rowid < *best) && std::binary_search(hits.begin(), hits.end(), rowid)) best = rowid;
    }
    return best;
}

// ---- what a search reads ----

// The tokens FTS5 reads from each quoted word of a MATCH expression, from the engine's own
// tokenizer with the options of both conversation indexes ('unicode61', no arguments).
Result<std::vector<std::vector<std::string>>> query_tokens(Connection& conn, const std::vector<std::string>& words) {
    fts5_api* api = nullptr;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn.handle(), "SELECT fts5(?1)", -1, &raw, nullptr) != SQLITE_OK) return conn.last_error();
    sqlite3_bind_pointer(raw, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(raw);
    sqlite3_finalize(raw);
    if (!api) return AppError::db("the full-text engine is not available");
    void* user_data = nullptr;
    fts5_tokenizer methods{};
    Fts5Tokenizer* tokenizer = nullptr;
    if (api->xFindTokenizer(api, "unicode61", &user_data, &methods) != SQLITE_OK ||
        methods.xCreate(user_data, nullptr, 0, &tokenizer) != SQLITE_OK) {
        return AppError::db("the full-text tokenizer is not available");
    }
    auto add = [](void* context, int, const char* token, int size, int, int) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(token, static_cast<std::size_t>(size));
        return SQLITE_OK;
    };
    std::vector<std::vector<std::string>> out;
    int rc = SQLITE_OK;
    for (const auto& word : words) {
        if (rc != SQLITE_OK) break;
        rc = methods.xTokenize(tokenizer, &out.emplace_back(), FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, word.data(),
                               static_cast<int>(word.size()), add);
    }
    methods.xDelete(tokenizer);
    if (rc != SQLITE_OK) return AppError::db("the full-text tokenizer failed");
    return out;
}

// The lengths of the prefix indexes both conversation indexes keep (schema version 17), in
// characters of the folded word: a word this short is one list of the index, read only where asked.
constexpr std::size_t kShortestIndexedPrefix = 1, kLongestIndexedPrefix = 3;

bool prefix_indexed(std::string_view stem) {
    const std::size_t chars = unicode::length(stem);
    return chars >= kShortestIndexedPrefix && chars <= kLongestIndexedPrefix;
}

// A search's MATCH expression for one index with each prefix word written as the exact words
// of that index it covers, or kept as a prefix where a prefix index holds it. FTS5 gathers every
// row of every covered word to answer a prefix word without such an index, whatever part of the
// index a statement asks for; exact words and indexed prefixes are read only where asked.
struct IndexQuery {
    std::string expression;     // what to match: the exact form, or the typed one when not exact
    bool exact = false;         // no unindexed prefix left: cheap to ask for one conversation's rows
    bool same_phrases = false;  // one exact word per prefix word: excerpts are as the typed form's
    bool none = false;          // a word covers nothing in this index: no row matches
    // Rows that match besides those of `expression` (ascending): the rare words of a beginning that
    // covers too many words to name, read from the vocabulary once.
    std::vector<std::int64_t> extra_rows;
    bool split = false;   // a beginning written as its frequent words and the rows of the rest
    bool common = false;  // one of those words is common in this index
};

// A single typed word whose beginning covers more words than a MATCH expression should name: its
// frequent words (each in more than a few rows) become the expression, and the rows of all the rest
// are read from the index's vocabulary. None when either part is too large.
Result<std::optional<IndexQuery>> split_frequent_words(Connection& conn, const std::string& vocabulary,
                                                       const std::string& stem) {
    constexpr std::size_t kMaxFrequent = 16;
    constexpr std::size_t kRareWordRows = 64;        // instances of a word beyond which it is named
    constexpr std::size_t kCommonWordRows = 2'000;   // instances of a word worth splitting for
    constexpr std::size_t kMaxRareRows = 20'000;
    // Every word that begins with the stem sorts before this key (UTF-8 never holds 0xff).
    std::string end = stem;
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
    if (end.empty()) return std::optional<IndexQuery>();
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    auto instances = TRY(Statement::prepare(
        conn, "SELECT term, doc FROM temp." + vocabulary + " WHERE term >= ?1 AND term < ?2"));
    std::vector<std::string> frequent;
    std::vector<std::int64_t> rare;
    bool common = false;
    std::string key = stem;
    for (;;) {
        instances.reset();
        TRY(instances.bind_all(key, end));
        std::string term;
        std::size_t term_rows = 0, term_start = rare.size();
        bool restarted = false;
        while (TRY(instances.step())) {
            const Row row = instances.row();
            std::string next = TRY(row.text(0));
            if (next != term) {
                term = std::move(next);
                term_rows = 0;
                term_start = rare.size();
            }
            ++term_rows;
            if (term_rows == kRareWordRows + 1) {
                // A frequent word: named in the expression, its rows left to the index.
                rare.resize(term_start);
                if (frequent.size() == kMaxFrequent) return std::optional<IndexQuery>();
                frequent.push_back(term);
            }
            if (term_rows > kRareWordRows) {
                // Counted on until one word is known to be common, then skipped.
                if (term_rows > kCommonWordRows) common = true;
                if (common) {
                    key = term + '\x01';  // just past this word
                    restarted = true;
                    break;
                }
                continue;
            }
            rare.push_back(TRY(row.int64(1)));
            if (rare.size() > kMaxRareRows) return std::optional<IndexQuery>();
        }
        if (!restarted) break;
    }
    std::sort(rare.begin(), rare.end());
    rare.erase(std::unique(rare.begin(), rare.end()), rare.end());
    if (frequent.empty()) return std::optional<IndexQuery>();  // only rare words: the typed form reads as little
    IndexQuery out;
    out.split = true;
    out.common = common;
    if (frequent.size() > 1) out.expression += '(';
    for (std::size_t i = 0; i < frequent.size(); ++i) {
        if (i) out.expression += " OR ";
        out.expression += quoted(frequent[i], false);
    }
    if (frequent.size() > 1) out.expression += ')';
    out.exact = true;
    out.extra_rows = std::move(rare);
    return std::optional(std::move(out));
}

Result<IndexQuery> index_query(Connection& conn, const std::string& index, const std::vector<std::string>& words,
                               const std::vector<std::vector<std::string>>& word_tokens, const std::string& typed) {
    constexpr std::size_t kMaxWords = 16;  // more covered words than this: keep the prefix
    IndexQuery out;
    out.expression = typed;
    const std::string vocabulary = index + "_terms";
    TRY(conn.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp." + vocabulary + " USING fts5vocab(main, " + index +
                     ", instance)"));
    // One row per instance in term order: the first one at or after a key is the next word.
    auto next_word = TRY(Statement::prepare(conn, "SELECT term FROM temp." + vocabulary + " WHERE term >= ?1 LIMIT 1"));
    std::string expression;
    bool same_phrases = true;
    for (std::size_t w = 0; w < words.size(); ++w) {
        auto tokens = word_tokens[w];
        // A word without a token (a dash) is dropped by the engine's joining of typed words,
        // which an explicit AND would not do: such a query stays as typed.
        if (tokens.empty()) return out;
        if (!expression.empty()) expression += " AND ";
        const std::string stem = tokens.back();
        tokens.pop_back();
        std::string lead;
        for (const auto& token : tokens) lead += token + ' ';
        if (prefix_indexed(stem)) {
            next_word.reset();
            TRY(next_word.bind(1, stem));
            if (!TRY(next_word.step()) || !TRY(next_word.row().text(0)).starts_with(stem)) {
                out.none = true;
                return out;
            }
            expression += quoted(lead + stem, true);
            continue;
        }
        std::vector<std::string> covered;
        std::string key = stem;
        for (;;) {
            next_word.reset();
            TRY(next_word.bind(1, key));
            if (!TRY(next_word.step())) break;
            std::string term = TRY(next_word.row().text(0));
            if (!term.starts_with(stem)) break;
            if (covered.size() == kMaxWords) {
                if (words.size() == 1 && lead.empty()) {
                    if (auto split = TRY(split_frequent_words(conn, vocabulary, stem))) return std::move(*split);
                }
                return out;
            }
            covered.push_back(term);
            key = term + '\x01';  // just past this word and every longer word it begins (no word holds a control byte)
        }
        if (covered.empty()) {
            out.none = true;
            return out;
        }
        if (covered.size() == 1) {
            expression += quoted(lead + covered[0], false);
            continue;
        }
        same_phrases = false;
        expression += '(';
        for (std::size_t i = 0; i < covered.size(); ++i) {
            if (i) expression += " OR ";
            expression += quoted(lead + covered[i], false);
        }
        expression += ')';
    }
    out.expression = std::move(expression);
    out.exact = true;
    out.same_phrases = same_phrases;
    return out;
}

// ---- reading the indexes ----

// The rows of a full-text index that match, ascending (at most `cap`, a negative one is none); only
// the index itself is read.
Result<std::vector<std::int64_t>> matching_rows(Connection& conn, const std::string& table, const IndexQuery& query,
                                                std::int64_t cap = -1) {
    if (query.none) return std::vector<std::int64_t>();
    auto rows = TRY(conn.query_list("SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?1 ORDER BY rowid LIMIT ?2",
                                    first_int64, query.expression, cap));
    if (query.extra_rows.empty()) return rows;
    std::vector<std::int64_t> all;
    all.reserve(rows.size() + query.extra_rows.size());
    std::set_union(rows.begin(), rows.end(), query.extra_rows.begin(), query.extra_rows.end(), std::back_inserter(all));
    if (cap >= 0 && static_cast<std::int64_t>(all.size()) > cap) all.resize(static_cast<std::size_t>(cap));
    return all;
}

// The extra rows of a query between two row ids, inclusive.
std::pair<std::vector<std::int64_t>::const_iterator, std::vector<std::int64_t>::const_iterator>
extra_rows_between(const IndexQuery& query, std::int64_t low, std::int64_t high) {
    return {std::lower_bound(query.extra_rows.begin(), query.extra_rows.end(), low),
            std::upper_bound(query.extra_rows.begin(), query.extra_rows.end(), high)};
}

// Adds to `hits` (sorted) the query's extra rows between two row ids, inclusive, kept sorted.
void add_extra_rows(std::vector<std::int64_t>& hits, const IndexQuery& query, std::int64_t low, std::int64_t high) {
    const auto [extra, extra_end] = extra_rows_between(query, low, high);
    if (extra == extra_end) return;
    std::vector<std::int64_t> all;
    std::set_union(hits.begin(), hits.end(), extra, extra_end, std::back_inserter(all));
    hits = std::move(all);
}

// ---- first matches ----

// Conversations of the kind, newest first: id, updated_at, whether the title or the meeting page
// holds the query, and the number of lines and the range of their row ids (null without lines).
Result<Statement> newest_conversations(Connection& conn, const std::optional<std::string>& kind, const std::string& q) {
    auto conversations = TRY(Statement::prepare(
        conn,
        "SELECT c.id, c.updated_at, c.title LIKE '%' || ?2 || '%' OR c.id IN (SELECT conversation_id FROM "
        "meeting_pages WHERE content_md LIKE '%' || ?2 || '%'), s.lines, s.first_row, s.last_row "
        "FROM conversations c LEFT JOIN transcript_spans s ON s.conversation_id = c.id "
        "WHERE (?1 IS NULL OR c.kind = ?1) ORDER BY c.updated_at DESC"));
    TRY(conversations.bind_all(kind, q));
    return conversations;
}

// A small full-text index of the same tokenizer for rows copied out of the big ones: an expression
// matched there finds the same rows and makes the same excerpts (both depend only on a row's text
// and the expression's phrases), without opening the big index's lists in every segment. The rows
// are kept beside it as its content, so emptying it drops its lists at once.
Status open_copy_index(Connection& conn) {
    return conn.execute_batch(
        "CREATE TABLE IF NOT EXISTS temp.search_excerpt_rows (id INTEGER PRIMARY KEY, text TEXT);"
        "CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_excerpts USING fts5(text, content = 'search_excerpt_rows', "
        "content_rowid = 'id', tokenize = 'unicode61');"
        "DELETE FROM temp.search_excerpt_rows;"
        "INSERT INTO temp.search_excerpts (search_excerpts) VALUES ('delete-all');");
}

Status empty_copy_index(Connection& conn) {
    return conn.execute_batch("DELETE FROM temp.search_excerpt_rows;"
                              "INSERT INTO temp.search_excerpts (search_excerpts) VALUES ('delete-all');");
}

// The first matching line of each meeting of `batch` written together among its first `head` lines,
// with its excerpt where the expression reads as the typed one: those lines are copied into the small
// index and the expression is matched there once. Where the matches are dense, a meeting's first one
// is nearly always among them, and a seek per meeting would open the expression's lists in every
// segment of the big index. Sets each such meeting's `head_to`, the last row looked at.
template <class Visits>
Status first_lines_in_heads(Connection& conn, const IndexQuery& lines, Visits& batch, std::int64_t head) {
    TRY(open_copy_index(conn));
    auto copy = TRY(Statement::prepare(
        conn, "INSERT INTO temp.search_excerpt_rows (id, text) SELECT rowid, text FROM transcript_fts "
              "WHERE rowid BETWEEN ?1 AND ?2"));
    std::vector<std::pair<std::int64_t, std::size_t>> starts;  // first row, place in the batch
    for (std::size_t v = 0; v < batch.size(); ++v) {
        auto& visit = batch[v];
        if (!visit.line_range) continue;
        visit.head_to = std::min(visit.line_range->second, visit.line_range->first + head - 1);
        copy.reset();
        TRY(copy.bind_all(visit.line_range->first, visit.head_to));
        TRY(copy.run());
        starts.emplace_back(visit.line_range->first, v);
    }
    std::sort(starts.begin(), starts.end());
    TRY(conn.execute_batch("INSERT INTO temp.search_excerpts (rowid, text) SELECT id, text FROM temp.search_excerpt_rows"));
    auto matches = TRY(Statement::prepare(
        conn, std::string("SELECT rowid, ") +
                  (lines.same_phrases ? "snippet(search_excerpts, 0, '', '', ' … ', 12)" : "NULL") +
                  " FROM temp.search_excerpts WHERE search_excerpts MATCH ?1 ORDER BY rowid"));
    TRY(matches.bind(1, lines.expression));
    while (TRY(matches.step())) {
        const std::int64_t rowid = TRY(matches.row().int64(0));
        // The meeting whose range holds the row: ranges written together never overlap.
        auto at = std::upper_bound(starts.begin(), starts.end(), std::make_pair(rowid, SIZE_MAX));
        if (at == starts.begin()) continue;
        auto& visit = batch[std::prev(at)->second];
        if (rowid > visit.head_to || visit.first.line_row) continue;
        visit.first.line_row = rowid;
        visit.first.line_excerpt = TRY(matches.row().opt_text(1));
    }
    return empty_copy_index(conn);
}

// The first matching line of each meeting of `batch` written together, from one read of the
// matches between the lowest and highest of their rows. False (nothing set) when the guessed or
// actual number of those matches passes `per_meeting` for each such meeting.
template <class Visits>
Result<bool> place_in_ranges(Connection& conn, const IndexQuery& lines, Visits& batch, double line_density,
                             std::int64_t per_meeting) {
    std::int64_t low = INT64_MAX, high = INT64_MIN, meetings = 0;
    for (const auto& visit : batch) {
        if (!visit.line_range) continue;
        ++meetings;
        low = std::min(low, visit.line_range->first);
        high = std::max(high, visit.line_range->second);
    }
    if (meetings == 0) return true;
    const std::int64_t cap = per_meeting * meetings;
    if (line_density * static_cast<double>(high - low + 1) > static_cast<double>(cap)) return false;
    auto hits = TRY(conn.query_list(
        "SELECT rowid FROM transcript_fts WHERE transcript_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid "
        "LIMIT ?4",
        first_int64, lines.expression, low, high, cap + 1));
    if (static_cast<std::int64_t>(hits.size()) > cap) return false;
    add_extra_rows(hits, lines, low, high);
    for (auto& visit : batch) {
        if (!visit.line_range) continue;
        const auto at = std::lower_bound(hits.begin(), hits.end(), visit.line_range->first);
        if (at != hits.end() && *at <= visit.line_range->second) visit.first.line_row = *at;
    }
    return true;
}

// A common word with exact words in both indexes: walk the conversations newest first, a batch at
// a time (what the page still needs), and ask each index once per batch for its matches between
// the batch's lowest and highest rows (exact words are read only there), a meeting written
// together once for its first match inside its own range, until `limit`
// conversations qualify (ties on the last time included). None when the walk visits many
// conversations without filling the page, or its batches span many matches: the matches are
// elsewhere, and reading them all is cheaper.
//
// `line_density` guesses the matching lines per line (from the first matches); where a batch's
// meetings hold few matches each, one read of the matches over all their ranges places them
// instead of a seek per meeting.
Result<std::optional<FirstMatches>> walk_newest(Connection& conn, const IndexQuery& messages, const IndexQuery& lines,
                                                const std::optional<std::string>& kind, const std::string& q,
                                                std::int64_t limit, double line_density) {
    constexpr std::int64_t kMinBatch = 16, kMaxBatch = 256;
    // Matches per meeting below which one read over the batch's ranges costs less than a seek
    // into each meeting's range (a seek opens the expression's lists in every segment).
    constexpr std::int64_t kScannedPerMeeting = 512;
    // Lines of each meeting looked at in the small index where matches are denser than that:
    // enough that about four matches are expected among them, and few enough to cost less than
    // the seek they save (a line copied costs about a thirtieth of one).
    constexpr std::int64_t kMinHead = 4, kMaxHead = 12;
    bool scan_ranges = true;  // off once a batch's ranges held more matches than that
    constexpr std::int64_t kMaxMatchesRead = 40'000;
    const std::int64_t max_visits = 2 * limit + 100;
    auto conversations = TRY(newest_conversations(conn, kind, q));
    struct Index {
        const IndexQuery& query;
        const char* fts;
        std::optional<Statement> rows;  // a conversation's row ids
    };
    Index indexes[] = {{messages, "messages_fts", {}}, {lines, "transcript_fts", {}}};
    const char* content[] = {"messages", "transcript_lines"};
    for (int i = 0; i < 2; ++i) {
        if (indexes[i].query.none) continue;
        indexes[i].rows = TRY(Statement::prepare(
            conn, std::string("SELECT rowid FROM ") + content[i] + " WHERE conversation_id = ?1"));
    }
    // A meeting written together finds its first matching line by one seek in the index: a common
    // word or a short indexed beginning matches thousands of a batch's lines, of which each meeting
    // needs only its first.
    std::optional<Statement> first_line;
    // Where the expression reads as the typed one, the seek makes the line's excerpt too: the
    // excerpts would otherwise walk every match between the page's lines once more.
    if (indexes[1].rows)
        first_line = TRY(Statement::prepare(
            conn, std::string("SELECT rowid, ") +
                      (lines.same_phrases ? "snippet(transcript_fts, 0, '', '', ' … ', 12)" : "NULL") +
                      " FROM transcript_fts WHERE transcript_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid "
                      "LIMIT 1"));
    struct Visit {
        std::string id;
        std::int64_t updated_at = 0;
        bool text_match = false;
        std::int64_t lines = 0;
        // Lines written together: every row id from first to last is one of the conversation's lines.
        std::optional<std::pair<std::int64_t, std::int64_t>> line_range;
        std::vector<std::int64_t> rows[2];
        FirstRows first;
        std::int64_t head_to = 0;  // the last of its lines looked at in the small index
    };

    FirstMatches first;
    std::int64_t visited = 0, qualified = 0, matches_read = 0;
    std::optional<std::int64_t> last_time;
    bool more = true;
    while (more) {
        // As many as the page still needs (one more for a tie), within bounds.
        const auto wanted = static_cast<std::size_t>(std::clamp<std::int64_t>(limit - qualified + 1, kMinBatch, kMaxBatch));
        std::vector<Visit> batch;
        while (batch.size() < wanted && (more = TRY(conversations.step()))) {
            const Row row = conversations.row();
            Visit& visit = batch.emplace_back();
            visit.id = TRY(row.text(0));
            visit.updated_at = TRY(row.int64(1));
            visit.text_match = TRY(row.boolean(2));
            if (const auto lines = TRY(row.opt_int64(3))) {
                visit.lines = *lines;
                const std::int64_t first_row = TRY(row.int64(4)), last_row = TRY(row.int64(5));
                if (visit.lines > 0 && last_row - first_row + 1 == visit.lines) visit.line_range.emplace(first_row, last_row);
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (!indexes[i].rows) continue;
            std::int64_t low = INT64_MAX, high = INT64_MIN;
            bool placed = false;  // the meetings written together have their first lines
            if (i == 1 && scan_ranges) placed = TRY(place_in_ranges(conn, lines, batch, line_density, kScannedPerMeeting));
            if (i == 1 && !placed) scan_ranges = false;
            // Dense matches: each meeting's first lines first, a seek only past them.
            const auto head = line_density > 0 ? std::max<std::int64_t>(
                                                     static_cast<std::int64_t>(std::ceil(4.0 / line_density)), kMinHead)
                                               : kMaxHead + 1;
            const bool heads = i == 1 && !placed && head <= kMaxHead;
            if (heads) TRY(first_lines_in_heads(conn, lines, batch, head));
            for (auto& visit : batch) {
                if (i == 1 && visit.line_range && placed) continue;
                if (i == 1 && visit.line_range) {
                    const std::int64_t from = heads ? visit.head_to + 1 : visit.line_range->first;
                    if (!visit.first.line_row && from <= visit.line_range->second) {
                        first_line->reset();
                        TRY(first_line->bind_all(lines.expression, from, visit.line_range->second));
                        if (TRY(first_line->step())) {
                            visit.first.line_row = TRY(first_line->row().int64(0));
                            visit.first.line_excerpt = TRY(first_line->row().opt_text(1));
                        }
                    }
                    const auto [extra, extra_end] = extra_rows_between(lines, visit.line_range->first, visit.line_range->second);
                    if (extra != extra_end && (!visit.first.line_row || *extra < *visit.first.line_row)) {
                        visit.first.line_row = *extra;
                        visit.first.line_excerpt.reset();
                    }
                    continue;
                }
                if (i == 1 && visit.lines == 0) continue;
                indexes[i].rows->reset();
                TRY(indexes[i].rows->bind(1, visit.id));
                while (TRY(indexes[i].rows->step())) {
                    const std::int64_t rowid = TRY(indexes[i].rows->row().int64(0));
                    visit.rows[i].push_back(rowid);
                    low = std::min(low, rowid);
                    high = std::max(high, rowid);
                }
            }
            if (low > high) continue;
            const std::string fts = indexes[i].fts;
            auto hits = TRY(conn.query_list(
                "SELECT rowid FROM " + fts + " WHERE " + fts + " MATCH ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid "
                "LIMIT ?4",
                first_int64, indexes[i].query.expression, low, high,
                kMaxMatchesRead - matches_read + 1));
            add_extra_rows(hits, indexes[i].query, low, high);
            matches_read += static_cast<std::int64_t>(hits.size());
            if (matches_read > kMaxMatchesRead) return std::optional<FirstMatches>();
            for (auto& visit : batch) {
                auto& found = i == 0 ? visit.first.message_row : visit.first.line_row;
                if (i == 1 && visit.line_range) continue;  // sought above
                for (std::int64_t rowid : visit.rows[i]) {
                    if ((!found || rowid < *found) && std::binary_search(hits.begin(), hits.end(), rowid)) found = rowid;
                }
            }
        }
        for (auto& visit : batch) {
            if (limit >= 0 && qualified >= limit && visit.updated_at != last_time) return std::optional(std::move(first));
            if (++visited > max_visits) return std::optional<FirstMatches>();
            const bool matched = visit.first.message_row || visit.first.line_row;
            if (matched) first.emplace(visit.id, visit.first);
            if (matched || visit.text_match) {
                ++qualified;
                last_time = visit.updated_at;
            }
        }
    }
    return std::optional<FirstMatches>(std::move(first));
}

// Few matches: read each one's conversation. Many (a common word): walk the conversations newest
// first, test each one's rows against the matching ones, and stop once `limit` conversations
// qualify (ties on the last time included). Both give the set the list statement needs for its
// first `limit` rows; a walk that reads more rows than there are matches gives way to the first way.
Result<FirstMatches> first_matches(Connection& conn, const IndexQuery& messages, const IndexQuery& lines,
                                   const std::optional<std::string>& kind, const std::string& q, std::int64_t limit) {
    constexpr std::size_t kFewMatches = 2'000;
    // Where the walk gave way, lines of meetings written together are placed by one seek per
    // meeting, so this many matching lines cost less than walking the conversations one by one.
    constexpr std::size_t kPlacedLines = 30'000;
    constexpr std::size_t kRowsReadPerMatch = 4;
    if (messages.exact && lines.exact && limit >= 0) {
        // Exact words read only what is asked: a bounded look tells few matches from many.
        constexpr auto cap = static_cast<std::int64_t>(kFewMatches) + 1;
        const auto message_hits = TRY(matching_rows(conn, "messages_fts", messages, cap));
        auto line_hits = TRY(matching_rows(conn, "transcript_fts", lines, cap));
        if (message_hits.size() + line_hits.size() <= kFewMatches) {
            return std::move(*TRY(first_matches_by_row(conn, message_hits, line_hits)));
        }
        // The walk reads only the page's share of the matches, one read per batch where its
        // meetings hold few each; reading every match (below) pays where they sit in old ones.
        const double line_density = line_hits.size() <= kFewMatches
                                        ? 0.0
                                        : static_cast<double>(line_hits.size()) /
                                              static_cast<double>(line_hits.back() - line_hits.front() + 1);
        if (auto walked = TRY(walk_newest(conn, messages, lines, kind, q, limit, line_density)))
            return std::move(*walked);
        if (message_hits.size() <= kFewMatches) {
            bool all_lines = line_hits.size() <= kFewMatches;
            if (!all_lines) {
                // The first matches' density over the rest of the lines tells whether reading them
                // all is worth it; a wrong guess costs time, not results.
                const std::int64_t last_row = TRY(conn.query_row(
                    "SELECT COALESCE(MAX(rowid), 0) FROM transcript_lines", first_int64));
                const double seen = static_cast<double>(line_hits.back() - line_hits.front() + 1);
                const double estimate = static_cast<double>(line_hits.size()) *
                                        static_cast<double>(std::max(last_row, line_hits.back()) - line_hits.front() + 1) / seen;
                if (estimate <= static_cast<double>(kPlacedLines)) {
                    line_hits = TRY(matching_rows(conn, "transcript_fts", lines, static_cast<std::int64_t>(kPlacedLines) + 1));
                    all_lines = line_hits.size() <= kPlacedLines;
                }
            }
            if (all_lines) {
                if (auto placed = TRY(first_matches_by_row(conn, message_hits, line_hits, kFewMatches)))
                    return std::move(*placed);
            }
        }
    }
    const auto message_hits = TRY(matching_rows(conn, "messages_fts", messages));
    const auto line_hits = TRY(matching_rows(conn, "transcript_fts", lines));
    const std::size_t hits = message_hits.size() + line_hits.size();
    if (hits <= kFewMatches) return std::move(*TRY(first_matches_by_row(conn, message_hits, line_hits)));

    auto conversations = TRY(newest_conversations(conn, kind, q));
    auto message_rows = TRY(Statement::prepare(conn, "SELECT rowid FROM messages WHERE conversation_id = ?1"));
    auto line_rows = TRY(Statement::prepare(conn, "SELECT rowid FROM transcript_lines WHERE conversation_id = ?1"));

    FirstMatches first;
    std::size_t read = 0;
    std::int64_t qualified = 0;
    std::optional<std::int64_t> last_time;
    while (TRY(conversations.step())) {
        const Row row = conversations.row();
        const std::int64_t updated_at = TRY(row.int64(1));
        if (limit >= 0 && qualified >= limit && updated_at != last_time) break;  // a negative limit is none
        const std::string id = TRY(row.text(0));
        const bool text_match = TRY(row.boolean(2));
        FirstRows rows;
        rows.message_row = TRY(first_hit(message_rows, id, message_hits, read));
        rows.line_row = TRY(first_hit(line_rows, id, line_hits, read));
        if (read > hits * kRowsReadPerMatch) return std::move(*TRY(first_matches_by_row(conn, message_hits, line_hits)));
        const bool matched = rows.message_row || rows.line_row;
        if (matched) first.emplace(id, rows);
        if (matched || text_match) {
            ++qualified;
            last_time = updated_at;
        }
    }
    return first;
}

}  // namespace

// ---- listing ----

Result<std::vector<ConversationSummary>> Db::list_conversations(std::optional<ConversationKind> kind,
                                                                std::optional<std::string_view> query,
                                                                std::int64_t limit) {
    std::optional<std::string> kind_text;
    if (kind) kind_text = to_text(*kind);
    std::string q = query ? unicode::trim(*query) : std::string();
    bool search = unicode::length(q) >= 2;

    if (!search) {
        static const std::string sql = summary_columns() +
            "CASE WHEN c.kind = 'listen' THEN COALESCE("
            "(SELECT substr(content_md, 1, 400) FROM meeting_pages p WHERE p.conversation_id = c.id AND p.status = 'ready'), "
            "(SELECT text FROM transcript_lines t WHERE t.conversation_id = c.id ORDER BY offset_ms DESC LIMIT 1), '') "
            "ELSE COALESCE((SELECT substr(content, 1, 160) FROM messages m WHERE m.conversation_id = c.id "
            "ORDER BY created_at DESC LIMIT 1), '') END "
            "FROM conversations c WHERE (?1 IS NULL OR c.kind = ?1) ORDER BY c.updated_at DESC LIMIT ?2";
        return with_conn([&](Connection& conn) {
            return conn.query_list(sql, read_summary, kind_text, limit);
        });
    }

    const std::string typed = match_expression(q);

    struct Found {
        ConversationSummary summary;
        std::optional<std::int64_t> message_row;
        std::optional<std::int64_t> line_row;
        std::optional<std::string> line_excerpt;
    };
    return with_conn([&](Connection& conn) -> Result<std::vector<ConversationSummary>> {
        // One read transaction for the whole search: its statements see one state of the file and
        // take the file's locks once, not at every step of a statement run per match or per meeting.
        TRY(index_waiting(conn));
        std::optional<Transaction> reading;
        if (sqlite3_get_autocommit(conn.handle())) reading.emplace(TRY(Transaction::begin(conn)));
        const auto words = query_words(q);
        const auto tokens = TRY(query_tokens(conn, words));
        IndexQuery message_query = TRY(index_query(conn, "messages_fts", words, tokens, typed));
        IndexQuery line_query = TRY(index_query(conn, "transcript_fts", words, tokens, typed));
        // Splitting a beginning pays only where one of its words is common: gathering the typed
        // form's rows then costs more than walking the conversations.
        if (!message_query.common && !line_query.common) {
            for (IndexQuery* query : {&message_query, &line_query}) {
                if (query->split) {
                    *query = IndexQuery();
                    query->expression = typed;
                }
            }
        }
        auto first = TRY(first_matches(conn, message_query, line_query, kind_text, q, limit));
        json::Value ids = json::Value::array();
        for (const auto& [id, rows] : first) ids.push_back(id);

        static const std::string sql = summary_columns() +
            "c.id FROM conversations c WHERE (?1 IS NULL OR c.kind = ?1) AND ("
            "c.title LIKE '%' || ?2 || '%' "
            "OR c.id IN (SELECT value FROM json_each(?3)) "
            "OR c.id IN (SELECT conversation_id FROM meeting_pages WHERE content_md LIKE '%' || ?2 || '%')) "
            "ORDER BY c.updated_at DESC LIMIT ?4";
        auto found = TRY(conn.query_list(
            sql,
            [&](const Row& row) -> Result<Found> {
                Found f;
                f.summary.conversation = TRY(Columns<Conversation>::read(row));
                f.summary.message_count = TRY(row.int64(count_column()));
                auto hit = first.find(f.summary.conversation.id);
                if (hit != first.end()) {
                    f.message_row = hit->second.message_row;
                    if (!f.message_row) {
                        f.line_row = hit->second.line_row;
                        f.line_excerpt = std::move(hit->second.line_excerpt);
                    }
                }
                return f;
            },
            kind_text, q, json::compact(ids), limit));

        // Excerpts of the chosen rows only. Where each typed word is one exact word of the index, the
        // matches between the chosen rows are walked in order with an excerpt made only for those
        // rows; past a bound the rest are sought one by one, since a common word's range holds far more
        // matches than the page shows.
        auto seek_excerpts = [&](const std::string& t, const IndexQuery& query, const json::Value& ids,
                                 std::int64_t low, std::int64_t high) -> Result<std::map<std::int64_t, std::string>> {
            constexpr std::int64_t kScannedMatches = 20'000;
            std::map<std::int64_t, std::string> out;
            auto rows = TRY(conn.query_list(
                "SELECT rowid, CASE WHEN rowid IN (SELECT value FROM json_each(?4)) THEN snippet(" + t +
                    ", 0, '', '', ' … ', 12) END FROM " + t + " WHERE " + t +
                    " MATCH ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid LIMIT ?5",
                [](const Row& row) -> Result<std::pair<std::int64_t, std::optional<std::string>>> {
                    return std::make_pair(TRY(row.int64(0)), TRY(row.opt_text(1)));
                },
                query.expression, low, high, json::compact(ids), kScannedMatches));
            for (auto& [rowid, text] : rows)
                if (text) out.emplace(rowid, std::move(*text));
            if (static_cast<std::int64_t>(rows.size()) < kScannedMatches) return out;
            const std::int64_t scanned_to = rows.back().first;
            auto one = TRY(Statement::prepare(conn, "SELECT snippet(" + t + ", 0, '', '', ' … ', 12) FROM " + t +
                                                        " WHERE " + t + " MATCH ?1 AND rowid = ?2"));
            for (const auto& id : ids) {
                const std::int64_t rowid = id.get<std::int64_t>();
                if (rowid <= scanned_to) continue;
                one.reset();
                TRY(one.bind_all(query.expression, rowid));
                if (TRY(one.step())) out.emplace(rowid, TRY(one.row().text(0)));
            }
            return out;
        };
        // Otherwise (a word written as several, an unindexed beginning) the big index would gather
        // every match of the history first: the chosen rows are copied into the small index and the
        // typed expression is matched there.
        auto copied_excerpts = [&](const std::string& t, const char* column,
                                   const json::Value& ids) -> Result<std::map<std::int64_t, std::string>> {
            TRY(open_copy_index(conn));
            TRY(conn.execute("INSERT INTO temp.search_excerpt_rows (id, text) SELECT rowid, " + std::string(column) +
                                 " FROM " + t + " WHERE rowid IN (SELECT value FROM json_each(?1))",
                             json::compact(ids)));
            TRY(conn.execute_batch("INSERT INTO temp.search_excerpts (rowid, text) SELECT id, text FROM "
                                   "temp.search_excerpt_rows"));
            auto rows = TRY(conn.query_list(
                "SELECT rowid, snippet(search_excerpts, 0, '', '', ' … ', 12) FROM temp.search_excerpts "
                "WHERE search_excerpts MATCH ?1",
                [](const Row& row) -> Result<std::pair<std::int64_t, std::string>> {
                    return std::make_pair(TRY(row.int64(0)), TRY(row.text(1)));
                },
                typed));
            TRY(empty_copy_index(conn));
            return std::map<std::int64_t, std::string>(std::make_move_iterator(rows.begin()),
                                                       std::make_move_iterator(rows.end()));
        };
        auto excerpts = [&](const char* table, const char* column, const IndexQuery& query, bool messages_index,
                            auto pick) -> Result<std::map<std::int64_t, std::string>> {
            json::Value ids = json::Value::array();
            std::int64_t low = INT64_MAX, high = INT64_MIN;
            for (const auto& f : found) {
                if (auto r = pick(f)) {
                    ids.push_back(*r);
                    low = std::min(low, *r);
                    high = std::max(high, *r);
                }
            }
            if (ids.empty()) return std::map<std::int64_t, std::string>();
            // Lines are short, and a dense word's matches between the page's lines are many: they
            // are always copied. Messages are long and their index small.
            if (messages_index && query.exact && query.same_phrases) return seek_excerpts(table, query, ids, low, high);
            return copied_excerpts(table, column, ids);
        };
        auto message_excerpts =
            TRY(excerpts("messages_fts", "content", message_query, true, [](const Found& f) { return f.message_row; }));
        auto line_excerpts = TRY(excerpts("transcript_fts", "text", line_query, false, [](const Found& f) {
            return f.line_excerpt ? std::nullopt : f.line_row;
        }));

        std::vector<ConversationSummary> out;
        out.reserve(found.size());
        for (auto& f : found) {
            std::string excerpt;
            if (f.message_row) {
                auto it = message_excerpts.find(*f.message_row);
                if (it != message_excerpts.end()) excerpt = it->second;
            } else if (f.line_excerpt) {
                excerpt = std::move(*f.line_excerpt);
            } else if (f.line_row) {
                auto it = line_excerpts.find(*f.line_row);
                if (it != line_excerpts.end()) excerpt = it->second;
            }
            if (!excerpt.empty()) f.summary.match_line = std::move(excerpt);
            out.push_back(std::move(f.summary));
        }
        if (reading) TRY(reading->commit());
        return out;
    });
}

}  // namespace tolvarin::db
