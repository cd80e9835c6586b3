// Conversations, messages and the conversation list.
//
// In this file:
//   one conversation             reading, renaming, deleting, its messages and their cleanup
//   the conversation list        MATCH expressions from typed words, summary rows
//   what a search reads          each index's tokens, prefix words, frequent words
//   reading the indexes          matching rows of a full-text index
//   first matches                one read per match, or the page's candidates probed one by one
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
#include <tuple>
#include <utility>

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

// ---- what a search reads ----

// The engine's own 'unicode61' tokenizer with the options of both conversation indexes (no
// arguments): the tokens it gives are those FTS5 reads from a query's words and indexes of a row.
class Tokenizer {
public:
    static Result<Tokenizer> open(Connection& conn) {
        fts5_api* api = nullptr;
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(conn.handle(), "SELECT fts5(?1)", -1, &raw, nullptr) != SQLITE_OK) return conn.last_error();
        sqlite3_bind_pointer(raw, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(raw);
        sqlite3_finalize(raw);
        if (!api) return AppError::db("the full-text engine is not available");
        Tokenizer t;
        void* user_data = nullptr;
        if (api->xFindTokenizer(api, "unicode61", &user_data, &t.methods_) != SQLITE_OK ||
            t.methods_.xCreate(user_data, nullptr, 0, &t.tokenizer_) != SQLITE_OK) {
            t.tokenizer_ = nullptr;
            return AppError::db("the full-text tokenizer is not available");
        }
        return t;
    }
    Tokenizer(Tokenizer&& other) noexcept
        : methods_(other.methods_), tokenizer_(std::exchange(other.tokenizer_, nullptr)) {}
    Tokenizer& operator=(Tokenizer&&) = delete;
    ~Tokenizer() {
        if (tokenizer_) methods_.xDelete(tokenizer_);
    }

    // `query`: the words of a MATCH expression, else a row's text.
    Status tokens(std::string_view text, bool query, std::vector<std::string>& out) {
        out.clear();
        auto add = [](void* context, int, const char* token, int size, int, int) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(token, static_cast<std::size_t>(size));
            return SQLITE_OK;
        };
        const int flags = query ? FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX : FTS5_TOKENIZE_DOCUMENT;
        if (methods_.xTokenize(tokenizer_, &out, flags, text.data(), static_cast<int>(text.size()), add) != SQLITE_OK)
            return AppError::db("the full-text tokenizer failed");
        return {};
    }

private:
    Tokenizer() = default;
    fts5_tokenizer methods_{};
    Fts5Tokenizer* tokenizer_ = nullptr;
};

// An expression of exact words and beginnings, as FTS5 matches it against one row's tokens: every
// part holds one of its phrases, a phrase being tokens in a row, the last one a beginning when
// `prefix` is set.
struct Phrase {
    std::vector<std::string> tokens;
    bool prefix = false;
};
using AllOf = std::vector<std::vector<Phrase>>;  // each part: any of its phrases

bool phrase_in(const Phrase& phrase, const std::vector<std::string>& tokens) {
    const std::size_t n = phrase.tokens.size();
    if (n == 0 || tokens.size() < n) return false;
    for (std::size_t at = 0; at + n <= tokens.size(); ++at) {
        std::size_t i = 0;
        for (; i < n; ++i) {
            const bool last = i + 1 == n;
            if (last && phrase.prefix ? !tokens[at + i].starts_with(phrase.tokens[i])
                                      : tokens[at + i] != phrase.tokens[i])
                break;
        }
        if (i == n) return true;
    }
    return false;
}

bool all_of_in(const AllOf& parts, const std::vector<std::string>& tokens) {
    return std::all_of(parts.begin(), parts.end(), [&](const auto& any) {
        return std::any_of(any.begin(), any.end(), [&](const Phrase& p) { return phrase_in(p, tokens); });
    });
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
    // What an extra row must match too (the other typed words), empty when nothing: the rare words
    // are one word's, so a row of them matches when it matches the rest.
    std::string extra_check;
    bool split = false;   // a beginning written as its frequent words and the rows of the rest
    bool common = false;  // one of those words is common in this index
    // The exact expression as a row's tokens are matched against it (set when nothing else matches).
    std::optional<AllOf> parts;
    // The typed words other than short beginnings, joined as in `expression`; set when both kinds
    // were typed. A short beginning is said in most rows: the rows of the other words (and the extra
    // rows), far fewer, hold every match, and a row among them matches when its tokens match `parts`.
    std::string sparse;
    // The phrases of `sparse` when it is one typed word's, any of which makes a row of it: each is
    // read on its own, which costs less than the engine's merging of them all.
    std::vector<std::string> sparse_any;
};

// A single typed word whose beginning covers more words than a MATCH expression should name: its
// frequent words (each in more than a few rows) become the expression, and the rows of all the rest
// are read from the index's vocabulary. None when either part is too large.
Result<std::optional<IndexQuery>> split_frequent_words(Connection& conn, const std::string& vocabulary,
                                                       const std::string& stem) {
    // A word spelled two ways with its endings ("internationalise", "internationalize"…) begins
    // twenty or more frequent words; past this bound the typed beginning gathers every row of every
    // word it covers on each search, several times what a window of the named words costs.
    constexpr std::size_t kMaxFrequent = 64;
    constexpr std::size_t kRareWordRows = 64;        // instances of a word beyond which it is named
    constexpr std::size_t kCommonWordRows = 2'000;   // instances of a word worth splitting for
    // The rare words' rows are read from the vocabulary at about what the typed beginning costs to
    // gather them, and it gathers every frequent word's rows besides (over a second where the
    // beginning is said in half the lines).
    constexpr std::size_t kMaxRareRows = 100'000;
    constexpr std::size_t kFewInstances = 4'096;  // every instance of the beginning's words, read in one go
    // Every word that begins with the stem sorts before this key (UTF-8 never holds 0xff).
    std::string end = stem;
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
    if (end.empty()) return std::optional<IndexQuery>();
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    auto read = TRY(Statement::prepare(
        conn, "SELECT term, doc FROM temp." + vocabulary + " WHERE term >= ?1 AND term < ?2"));
    std::vector<std::string> frequent;
    std::vector<std::int64_t> rare;
    bool common = false;
    std::size_t instances = 0;  // all of them while no word is common
    std::string key = stem;
    for (;;) {
        read.reset();
        TRY(read.bind_all(key, end));
        std::string term;
        std::size_t term_rows = 0, term_start = rare.size();
        bool restarted = false;
        while (TRY(read.step())) {
            ++instances;
            const Row row = read.row();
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
    // Only rare words, or all the words together in few rows: the typed form reads as little.
    if (frequent.empty() || (!common && instances <= kFewInstances)) return std::optional<IndexQuery>();
    std::sort(rare.begin(), rare.end());
    rare.erase(std::unique(rare.begin(), rare.end()), rare.end());
    IndexQuery out;
    out.split = true;
    out.common = common;
    if (frequent.size() > 1) out.expression += '(';
    for (std::size_t i = 0; i < frequent.size(); ++i) {
        if (i) out.expression += " OR ";
        out.expression += out.sparse_any.emplace_back(quoted(frequent[i], false));
    }
    if (frequent.size() > 1) out.expression += ')';
    out.exact = true;
    out.extra_rows = std::move(rare);
    return std::optional(std::move(out));
}

Result<IndexQuery> index_query(Connection& conn, Tokenizer& tokenizer, const std::string& index,
                               const std::vector<std::string>& words,
                               const std::vector<std::vector<std::string>>& word_tokens, const std::string& typed) {
    constexpr std::size_t kMaxWords = 16;  // more covered words than this: keep the prefix
    IndexQuery out;
    out.expression = typed;
    const std::string vocabulary = index + "_terms";
    TRY(conn.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp." + vocabulary + " USING fts5vocab(main, " + index +
                     ", instance)"));
    // One row per instance in term order: the first one at or after a key is the next word.
    auto next_word = TRY(Statement::prepare(conn, "SELECT term FROM temp." + vocabulary + " WHERE term >= ?1 LIMIT 1"));
    std::vector<std::string> parts;  // one per typed word, joined by AND
    AllOf all_of;                     // the same, phrase by phrase, as FTS5 reads each phrase's text
    auto phrase = [&](const std::string& text, bool prefix) -> Result<std::string> {
        Phrase& p = all_of.back().emplace_back();
        p.prefix = prefix;
        TRY(tokenizer.tokens(text, true, p.tokens));
        return quoted(text, prefix);
    };
    std::optional<IndexQuery> split;  // the one word written as its frequent words and rare rows
    std::size_t split_word = 0;
    bool same_phrases = true;
    std::vector<bool> short_beginning(words.size(), false);
    std::vector<std::vector<std::string>> any_of(words.size());  // each word's phrases
    for (std::size_t w = 0; w < words.size(); ++w) {
        auto tokens = word_tokens[w];
        // A word without a token (a dash) is dropped by the engine's joining of typed words,
        // which an explicit AND would not do: such a query stays as typed.
        if (tokens.empty()) return out;
        std::string& expression = parts.emplace_back();
        all_of.emplace_back();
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
            expression += TRY(phrase(lead + stem, true));
            short_beginning[w] = true;
            continue;
        }
        std::vector<std::string> covered;
        std::string key = stem;
        bool split_here = false;
        for (;;) {
            next_word.reset();
            TRY(next_word.bind(1, key));
            if (!TRY(next_word.step())) break;
            std::string term = TRY(next_word.row().text(0));
            if (!term.starts_with(stem)) break;
            if (covered.size() == kMaxWords) {
                // One such word can be split (a word of several tokens is a phrase: it stays typed).
                if (split || !lead.empty()) return out;
                split = TRY(split_frequent_words(conn, vocabulary, stem));
                if (!split) return out;
                split_here = true;
                break;
            }
            covered.push_back(term);
            key = term + '\x01';  // just past this word and every longer word it begins (no word holds a control byte)
        }
        if (split_here) {
            expression = split->expression;
            any_of[w] = split->sparse_any;
            split_word = w;
            continue;
        }
        if (covered.empty()) {
            out.none = true;
            return out;
        }
        if (covered.size() == 1) {
            expression += any_of[w].emplace_back(TRY(phrase(lead + covered[0], false)));
            continue;
        }
        same_phrases = false;
        expression += '(';
        for (std::size_t i = 0; i < covered.size(); ++i) {
            if (i) expression += " OR ";
            expression += any_of[w].emplace_back(TRY(phrase(lead + covered[i], false)));
        }
        expression += ')';
    }
    auto joined = [&](std::optional<std::size_t> leave_out, bool sparse_only = false) {
        std::string text;
        for (std::size_t w = 0; w < parts.size(); ++w) {
            if (w == leave_out || (sparse_only && short_beginning[w])) continue;
            if (!text.empty()) text += " AND ";
            text += parts[w];
        }
        return text;
    };
    const auto shorts = std::count(short_beginning.begin(), short_beginning.end(), true);
    const bool mixed = shorts > 0 && shorts < static_cast<std::ptrdiff_t>(parts.size());
    // The one word that is not a short beginning, if one.
    std::vector<std::string> sparse_any;
    if (mixed && shorts + 1 == static_cast<std::ptrdiff_t>(parts.size()))
        for (std::size_t w = 0; w < parts.size(); ++w)
            if (!short_beginning[w]) sparse_any = any_of[w];
    if (split) {
        out = std::move(*split);
        out.extra_check = joined(split_word);
        out.expression = joined(std::nullopt);
        // A row matches the frequent words or is one of the rare words' rows exactly when it
        // holds a token that begins with the typed word: the rows' tokens are matched as typed.
        out.parts.emplace();
        for (const auto& tokens : word_tokens) out.parts->push_back({Phrase{tokens, true}});
        out.sparse_any = std::move(sparse_any);
        if (mixed) out.sparse = joined(std::nullopt, true);
        return out;
    }
    out.expression = joined(std::nullopt);
    out.exact = true;
    out.same_phrases = same_phrases;
    out.parts = std::move(all_of);
    out.sparse_any = std::move(sparse_any);
    if (mixed) out.sparse = joined(std::nullopt, true);
    return out;
}

// ---- reading the indexes ----

Result<std::vector<std::int64_t>> rows_matching_check(Connection& conn, const std::string& table,
                                                      const IndexQuery& query, std::vector<std::int64_t> rows);

// The rows of a full-text index that match, ascending (at most `cap`, a negative one is none); only
// the index itself is read.
Result<std::vector<std::int64_t>> matching_rows(Connection& conn, const std::string& table, const IndexQuery& query,
                                                std::int64_t cap = -1) {
    if (query.none) return std::vector<std::int64_t>();
    auto rows = TRY(conn.query_list("SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?1 ORDER BY rowid LIMIT ?2",
                                    first_int64, query.expression, cap));
    if (query.extra_rows.empty()) return rows;
    // Past a full capped read no extra row can be among the first `cap`.
    auto extras_end = query.extra_rows.end();
    if (cap >= 0 && static_cast<std::int64_t>(rows.size()) == cap && !rows.empty())
        extras_end = std::upper_bound(query.extra_rows.begin(), query.extra_rows.end(), rows.back());
    const auto extras = TRY(rows_matching_check(conn, table, query, {query.extra_rows.begin(), extras_end}));
    std::vector<std::int64_t> all;
    all.reserve(rows.size() + extras.size());
    std::set_union(rows.begin(), rows.end(), extras.begin(), extras.end(), std::back_inserter(all));
    if (cap >= 0 && static_cast<std::int64_t>(all.size()) > cap) all.resize(static_cast<std::size_t>(cap));
    return all;
}

// The extra rows of a query between two row ids, inclusive.
std::pair<std::vector<std::int64_t>::const_iterator, std::vector<std::int64_t>::const_iterator>
extra_rows_between(const IndexQuery& query, std::int64_t low, std::int64_t high) {
    return {std::lower_bound(query.extra_rows.begin(), query.extra_rows.end(), low),
            std::upper_bound(query.extra_rows.begin(), query.extra_rows.end(), high)};
}

// ---- first matches ----

// A small full-text index of the same tokenizer for rows copied out of the big ones: an expression
// matched there finds the same rows and makes the same excerpts (both depend only on a row's text
// and the expression's phrases), without gathering what a prefix word covers over the whole history.
// The rows are kept beside it as its content, so emptying it drops its lists at once.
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

// The indexed text of a conversation index's rows.
std::string text_column(const std::string& table) { return table == "messages_fts" ? "content" : "text"; }

// Those of `rows` (ascending) that match the query's check, all of them when it has none: their
// text is read and its tokens matched as typed, which costs far less than asking the index per row
// or copying the rows into a small index.
Result<std::vector<std::int64_t>> rows_matching_check(Connection& conn, const std::string& table,
                                                      const IndexQuery& query, std::vector<std::int64_t> rows) {
    if (query.extra_check.empty() || rows.empty()) return rows;
    if (!query.parts) return AppError::db("a search's rows cannot be matched by their words");
    json::Value ids = json::Value::array();
    for (std::int64_t rowid : rows) ids.push_back(rowid);
    auto tokenizer = TRY(Tokenizer::open(conn));
    auto texts = TRY(Statement::prepare(conn, "SELECT rowid, " + text_column(table) + " FROM " + table +
                                                  " WHERE rowid IN (SELECT value FROM json_each(?1)) ORDER BY rowid"));
    TRY(texts.bind(1, json::compact(ids)));
    std::vector<std::int64_t> out;
    std::vector<std::string> tokens;
    while (TRY(texts.step())) {
        const Row row = texts.row();
        TRY(tokenizer.tokens(TRY(row.opt_text(1)).value_or(""), false, tokens));
        if (all_of_in(*query.parts, tokens)) out.push_back(TRY(row.int64(0)));
    }
    return out;
}

// Whether one conversation's rows in one index hold a match, and the first that does. An exact
// expression (whole words, short indexed beginnings) is asked for the conversation's own rows: one
// seek into its range, so the cost follows the conversations probed, not the matches of the history.
// Otherwise the matches were gathered once and the conversation's rows are looked up among them.
class Probe {
public:
    // `density`: matches per row of the index, as a bounded first read found them (0: unknown).
    // `tokenizer`: the index's, for matching a candidate's first rows by their text.
    // `sparse_density`: rows of the query's sparse words per row of the index, where most of them
    // match (0: the candidates' rows are not sought that way).
    static Result<Probe> make(Connection& conn, const char* fts, const char* table, const IndexQuery& query,
                              std::optional<std::vector<std::int64_t>> gathered, double density = 0,
                              Tokenizer* tokenizer = nullptr, double sparse_density = 0) {
        Probe p(query, fts);
        p.gathered_ = std::move(gathered);
        p.density_ = density;
        p.tokenizer_ = tokenizer;
        if (tokenizer && query.parts && !query.sparse.empty()) p.sparse_density_ = sparse_density;
        if (query.none) return p;
        p.rows_ = TRY(Statement::prepare(
            conn, std::string("SELECT rowid FROM ") + table + " WHERE conversation_id = ?1 ORDER BY rowid"));
        if (p.gathered_) return p;
        const std::string where = std::string(" FROM ") + fts + " WHERE " + fts + " MATCH ?1 AND ";
        p.in_range_ = TRY(Statement::prepare(conn, "SELECT rowid" + where + "rowid BETWEEN ?2 AND ?3 ORDER BY rowid"));
        p.at_row_ = TRY(Statement::prepare(conn, "SELECT rowid" + where + "rowid = ?2"));
        if (tokenizer && query.parts && (!query.extra_check.empty() || p.sparse_density_ > 0))
            p.text_at_ = TRY(Statement::prepare(conn, "SELECT " + text_column(fts) + " FROM " + fts + " WHERE rowid = ?1"));
        if (tokenizer && query.parts && density * kFirstRowsRead >= 1)
            p.first_texts_ = TRY(Statement::prepare(conn, "SELECT rowid, " + text_column(fts) + " FROM " + fts +
                                                              " WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid LIMIT ?3"));
        return p;
    }

    // How densely the sparse words of the query are said over the rows of a bounded first read
    // (`hits`, ascending, of the whole expression): 0 where many of their rows do not match the
    // rest, so that a short beginning said in fewer rows costs the index less than their texts.
    static Result<double> sparse_density(Connection& conn, const char* fts, const IndexQuery& query,
                                         const std::optional<std::vector<std::int64_t>>& hits) {
        if (query.none || query.sparse.empty() || !query.parts || !hits || hits->empty()) return 0.0;
        // At most three rows read for every two matches.
        const auto limit = 3 * static_cast<std::int64_t>(hits->size()) / 2;
        const auto rows = TRY(conn.query_row(std::string("SELECT count(*) FROM (SELECT rowid FROM ") + fts + " WHERE " +
                                                 fts + " MATCH ?1 AND rowid BETWEEN ?2 AND ?3 LIMIT ?4)",
                                             first_int64, query.sparse, hits->front(), hits->back(), limit + 1));
        if (rows > limit) return 0.0;
        return static_cast<double>(std::max<std::int64_t>(rows, 1)) /
               static_cast<double>(hits->back() - hits->front() + 1);
    }

    // Whether a row's tokens match the query.
    Result<bool> row_matches(std::int64_t rowid) {
        if (!text_at_) return AppError::db("a search's rows cannot be matched by their words");
        text_at_->reset();
        TRY(text_at_->bind(1, rowid));
        if (!TRY(text_at_->step())) return false;
        TRY(tokenizer_->tokens(TRY(text_at_->row().opt_text(0)).value_or(""), false, row_tokens_));
        return all_of_in(*query_->parts, row_tokens_);
    }

    // Whether an extra row of the query matches its check too.
    Result<bool> extra_matches(std::int64_t rowid) {
        if (query_->extra_check.empty()) return true;
        return row_matches(rowid);
    }

    // `span`: the conversation's number of rows and the range of their ids when known without
    // reading them (transcript_spans); otherwise the rows are read.
    Result<std::optional<std::int64_t>> first(std::string_view id,
                                              std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> span) {
        std::optional<std::int64_t> none;
        if (query_->none) return none;
        std::int64_t count = 0, low = 0, high = 0;
        if (span) std::tie(count, low, high) = *span;
        rows_of_.clear();
        // A range as wide as its number of rows holds only the conversation's rows.
        const bool together = span && count > 0 && high - low + 1 == count;
        if (!together) {
            if (span && count <= 0) return none;
            rows_->reset();
            TRY(rows_->bind(1, id));
            while (TRY(rows_->step())) rows_of_.push_back(TRY(rows_->row().int64(0)));
            if (rows_of_.empty()) return none;
            low = rows_of_.front();
            high = rows_of_.back();
            if (static_cast<std::int64_t>(rows_of_.size()) == high - low + 1) rows_of_.clear();  // together after all
        }
        auto mine = [&](std::int64_t rowid) {
            return rowid >= low && rowid <= high &&
                   (rows_of_.empty() || std::binary_search(rows_of_.begin(), rows_of_.end(), rowid));
        };
        if (gathered_) {
            for (auto at = std::lower_bound(gathered_->begin(), gathered_->end(), low);
                 at != gathered_->end() && *at <= high; ++at) {
                if (mine(*at)) return std::optional(*at);
            }
            return none;
        }
        if (sparse_density_ > 0 && rows_of_.empty()) {
            // Where matches are dense the candidate's first lines mostly hold one.
            if (first_texts_) {
                const auto [found, checked_to] = TRY(first_of_texts(low, high));
                if (found) return found;
                low = checked_to + 1;
                if (low > high) return none;
            }
            return first_of_sparse(low, high);
        }
        // The rare words of a long beginning, read from the vocabulary. Those that must be checked
        // against the other words are asked only before the expression's own first match.
        if (!query_->extra_check.empty()) {
            if (first_texts_ && rows_of_.empty()) {
                const auto [found, checked_to] = TRY(first_of_texts(low, high));
                if (found) return found;
                low = checked_to + 1;
                if (low > high) return none;
            }
            const auto found = TRY(first_of_expression(low, high, mine));
            for (auto [at, end] = extra_rows_between(*query_, low, found ? *found - 1 : high); at != end; ++at) {
                if (mine(*at) && TRY(extra_matches(*at))) return std::optional(*at);
            }
            return found;
        }
        std::optional<std::int64_t> best;
        for (auto [at, end] = extra_rows_between(*query_, low, high); at != end; ++at) {
            if (mine(*at)) {
                best = *at;
                break;
            }
        }
        if (best) high = *best - 1;
        if (low > high) return best;
        if (first_texts_ && rows_of_.empty()) {
            const auto [found, checked_to] = TRY(first_of_texts(low, high));
            if (found) return found;
            low = checked_to + 1;
            if (low > high) return best;
        }
        if (auto found = TRY(first_of_expression(low, high, mine))) return found;
        return best;
    }

    // From now on the matches are read once, all of them, and each conversation's rows looked up
    // among them: where the page fills slowly, the matches sit in few conversations.
    Status gather(Connection& conn) {
        if (gathered_ || query_->none) return {};
        gathered_ = TRY(matching_rows(conn, fts_, *query_));
        return {};
    }

private:
    // Where matches are dense, a candidate's first rows mostly hold one: a statement that asks the
    // index seeks every phrase in every segment, reading a few rows' text and matching their
    // tokens costs a small part of that.
    static constexpr std::int64_t kFirstRowsRead = 16;

    // The first of the rows from `low` (all of them the candidate's, up to `high`) that the
    // expression matches, among the first few, and the last row read.
    Result<std::pair<std::optional<std::int64_t>, std::int64_t>> first_of_texts(std::int64_t low, std::int64_t high) {
        first_texts_->reset();
        TRY(first_texts_->bind_all(low, high, kFirstRowsRead));
        std::int64_t read = 0, checked_to = low - 1;
        while (TRY(first_texts_->step())) {
            ++read;
            const Row row = first_texts_->row();
            checked_to = TRY(row.int64(0));
            TRY(tokenizer_->tokens(TRY(row.opt_text(1)).value_or(""), false, row_tokens_));
            if (all_of_in(*query_->parts, row_tokens_)) return std::pair(std::optional(checked_to), checked_to);
        }
        // Fewer rows than asked for: the range holds no more.
        if (read < kFirstRowsRead) checked_to = high;
        return std::pair(std::optional<std::int64_t>(), checked_to);
    }

    // The conversation's first row between `low` and `high` that the expression itself matches.
    template <class Mine>
    Result<std::optional<std::int64_t>> first_of_expression(std::int64_t low, std::int64_t high, const Mine& mine) {
        std::optional<std::int64_t> none;
        if (low > high) return none;
        // Rows spread thinly over a wide range (a chat continued much later) are sought one by one;
        // otherwise the matches of the range are read until one is the conversation's.
        constexpr std::int64_t kSeekBelowShare = 8;
        if (!rows_of_.empty() && static_cast<std::int64_t>(rows_of_.size()) * kSeekBelowShare < high - low + 1) {
            for (std::int64_t rowid : rows_of_) {
                if (rowid < low) continue;
                if (rowid > high) break;
                at_row_->reset();
                TRY(at_row_->bind_all(query_->expression, rowid));
                if (TRY(at_row_->step())) return std::optional(rowid);
            }
            return none;
        }
        if (TRY(read_window(low, high))) {
            for (auto at = std::lower_bound(window_.begin(), window_.end(), low); at != window_.end() && *at <= high;
                 ++at) {
                if (mine(*at)) return std::optional(*at);
            }
            return none;
        }
        in_range_->reset();
        TRY(in_range_->bind_all(query_->expression, low, high));
        while (TRY(in_range_->step())) {
            const std::int64_t rowid = TRY(in_range_->row().int64(0));
            if (mine(rowid)) return std::optional(rowid);
        }
        return none;
    }

    Probe(const IndexQuery& query, const char* fts) : query_(&query), fts_(fts) {}

    // The first row between `low` and `high` (all of them the candidate's) among those of the sparse
    // words and the extra rows whose tokens match the query. The rows of the sparse words are read a
    // stretch at a time, as for sparse matches: the next candidates, older, are looked up among them.
    Result<std::optional<std::int64_t>> first_of_sparse(std::int64_t low, std::int64_t high) {
        if (!(sparse_high_ >= sparse_low_ && low >= sparse_low_ && high <= sparse_high_)) {
            constexpr double kWindowRows = 16'384;
            const auto span =
                static_cast<std::int64_t>(std::max(static_cast<double>(high - low + 1), kWindowRows / sparse_density_));
            sparse_high_ = high;
            sparse_low_ = std::min(low, high - span + 1);
            sparse_.clear();
            const bool apart = query_->sparse_any.size() > 1;
            for (std::size_t i = 0; i < (apart ? query_->sparse_any.size() : 1); ++i) {
                in_range_->reset();
                TRY(in_range_->bind_all(apart ? query_->sparse_any[i] : query_->sparse, sparse_low_, sparse_high_));
                while (TRY(in_range_->step())) sparse_.push_back(TRY(in_range_->row().int64(0)));
            }
            if (apart) {
                std::sort(sparse_.begin(), sparse_.end());
                sparse_.erase(std::unique(sparse_.begin(), sparse_.end()), sparse_.end());
            }
        }
        auto at = std::lower_bound(sparse_.begin(), sparse_.end(), low);
        auto [extra, extra_end] = extra_rows_between(*query_, low, high);
        for (;;) {
            const bool sparse_left = at != sparse_.end() && *at <= high, extra_left = extra != extra_end;
            if (!sparse_left && !extra_left) return std::optional<std::int64_t>();
            std::int64_t rowid = 0;
            if (sparse_left && (!extra_left || *at <= *extra)) {
                rowid = *at++;
                if (extra_left && *extra == rowid) ++extra;
            } else {
                rowid = *extra++;
            }
            if (TRY(row_matches(rowid))) return std::optional(rowid);
        }
    }

    // Each statement seeks every phrase of the expression in every segment of the index, which
    // costs as much as reading a few hundred matches. Where matches are sparse (a long beginning
    // written as many words), the matches of a window of rows below the candidate are read at once
    // and the next candidates, older and so lower, are looked up among them. True when
    // `window_` holds every match between `low` and `high`.
    Result<bool> read_window(std::int64_t low, std::int64_t high) {
        if (density_ <= 0) return false;
        if (window_high_ >= window_low_ && low >= window_low_ && high <= window_high_) return true;
        // Worth it only while a candidate holds fewer matches than a statement's seeks cost.
        constexpr double kMatchesPerSeek = 400;
        const auto quotes = std::count(query_->expression.begin(), query_->expression.end(), '"');
        const double phrases = std::max(1.0, static_cast<double>(quotes) / 2);
        const double rows = static_cast<double>(high - low + 1);
        if (density_ * rows > kMatchesPerSeek * phrases) return false;
        constexpr double kWindowMatches = 4'096;
        const auto span = static_cast<std::int64_t>(std::max(rows, kWindowMatches / density_));
        window_high_ = high;
        window_low_ = std::min(low, high - span + 1);
        window_.clear();
        in_range_->reset();
        TRY(in_range_->bind_all(query_->expression, window_low_, window_high_));
        while (TRY(in_range_->step())) window_.push_back(TRY(in_range_->row().int64(0)));
        return true;
    }

    const IndexQuery* query_;
    const char* fts_;
    std::optional<std::vector<std::int64_t>> gathered_;
    std::optional<Statement> rows_, in_range_, at_row_, first_texts_, text_at_;
    Tokenizer* tokenizer_ = nullptr;
    std::vector<std::string> row_tokens_;
    std::vector<std::int64_t> rows_of_;  // the conversation's rows where they are not one range
    double density_ = 0;
    double sparse_density_ = 0;
    std::vector<std::int64_t> sparse_;  // every row of the sparse words between sparse_low_ and sparse_high_
    std::int64_t sparse_low_ = 0, sparse_high_ = -1;
    std::vector<std::int64_t> window_;  // every match between window_low_ and window_high_
    std::int64_t window_low_ = 0, window_high_ = -1;
};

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
        std::optional<std::int64_t> line_row;  // set only without a matching message
    };
    return with_conn([&](Connection& conn) -> Result<std::vector<ConversationSummary>> {
        // One read transaction for the whole search: its statements see one state of the file and
        // take the file's locks once, not at every step of a statement run per conversation.
        TRY(index_waiting(conn));
        std::optional<Transaction> reading;
        if (sqlite3_get_autocommit(conn.handle())) reading.emplace(TRY(Transaction::begin(conn)));
        const auto words = query_words(q);
        auto tokenizer = TRY(Tokenizer::open(conn));
        std::vector<std::vector<std::string>> tokens;
        for (const auto& word : words) TRY(tokenizer.tokens(word, true, tokens.emplace_back()));
        const IndexQuery message_query = TRY(index_query(conn, tokenizer, "messages_fts", words, tokens, typed));
        const IndexQuery line_query = TRY(index_query(conn, tokenizer, "transcript_fts", words, tokens, typed));

        // Few matches: each one's conversation is read, and the list statement picks the page. An
        // exact expression reads only as far as asked, so a bounded look tells few from many; one
        // that is not exact gathers every match of a beginning, whatever part is asked for, so its
        // matches are read once, all of them.
        constexpr std::int64_t kFewMatches = 2'000;
        std::optional<std::vector<std::int64_t>> message_hits, line_hits;
        message_hits = TRY(matching_rows(conn, "messages_fts", message_query, message_query.exact ? kFewMatches + 1 : -1));
        line_hits = TRY(matching_rows(conn, "transcript_fts", line_query, line_query.exact ? kFewMatches + 1 : -1));
        const bool few = static_cast<std::int64_t>(message_hits->size() + line_hits->size()) <= kFewMatches;

        std::vector<Found> found;
        if (few) {
            auto first = std::move(*TRY(first_matches_by_row(conn, *message_hits, *line_hits)));
            json::Value ids = json::Value::array();
            for (const auto& [id, rows] : first) ids.push_back(id);
            static const std::string sql = summary_columns() +
                "c.id FROM conversations c WHERE (?1 IS NULL OR c.kind = ?1) AND ("
                "c.title LIKE '%' || ?2 || '%' "
                "OR c.id IN (SELECT value FROM json_each(?3)) "
                "OR c.id IN (SELECT conversation_id FROM meeting_pages WHERE content_md LIKE '%' || ?2 || '%')) "
                "ORDER BY c.updated_at DESC LIMIT ?4";
            found = TRY(conn.query_list(
                sql,
                [&](const Row& row) -> Result<Found> {
                    Found f;
                    f.summary.conversation = TRY(Columns<Conversation>::read(row));
                    f.summary.message_count = TRY(row.int64(count_column()));
                    if (auto hit = first.find(f.summary.conversation.id); hit != first.end()) {
                        f.message_row = hit->second.message_row;
                        if (!f.message_row) f.line_row = hit->second.line_row;
                    }
                    return f;
                },
                kind_text, q, json::compact(ids), limit));
        } else {
            // Many matches: the page is chosen in the list's own order, newest first, each candidate
            // probed in each index until the page is full.
            // How densely the bounded first read found matches, for each index read that far.
            auto density = [](const std::optional<std::vector<std::int64_t>>& hits) {
                if (!hits || static_cast<std::int64_t>(hits->size()) <= kFewMatches) return 0.0;
                return static_cast<double>(hits->size()) / static_cast<double>(hits->back() - hits->front() + 1);
            };
            const double message_density = density(message_hits), line_density = density(line_hits);
            // Where a short beginning sits beside sparse words, how densely those are said.
            const double message_sparse =
                message_density > 0 ? TRY(Probe::sparse_density(conn, "messages_fts", message_query, message_hits)) : 0.0;
            const double line_sparse =
                line_density > 0 ? TRY(Probe::sparse_density(conn, "transcript_fts", line_query, line_hits)) : 0.0;
            // A bounded read that came back short holds every match of its index: the candidates are
            // looked up among them, without a statement each.
            auto capped = [](const std::optional<std::vector<std::int64_t>>& hits) {
                return hits && static_cast<std::int64_t>(hits->size()) > kFewMatches;
            };
            if (message_query.exact && capped(message_hits)) message_hits.reset();
            if (line_query.exact && capped(line_hits)) line_hits.reset();
            auto messages = TRY(Probe::make(conn, "messages_fts", "messages", message_query, std::move(message_hits),
                                            message_density, &tokenizer, message_sparse));
            auto lines = TRY(Probe::make(conn, "transcript_fts", "transcript_lines", line_query, std::move(line_hits),
                                         line_density, &tokenizer, line_sparse));
            static const std::string sql = summary_columns() +
                "c.title LIKE '%' || ?2 || '%' OR c.id IN (SELECT conversation_id FROM meeting_pages WHERE "
                "content_md LIKE '%' || ?2 || '%'), s.lines, s.first_row, s.last_row "
                "FROM conversations c LEFT JOIN transcript_spans s ON s.conversation_id = c.id "
                "WHERE (?1 IS NULL OR c.kind = ?1) ORDER BY c.updated_at DESC";
            auto candidates = TRY(Statement::prepare(conn, sql));
            TRY(candidates.bind_all(kind_text, q));
            const int text_column = count_column() + 1;
            // Conversations probed one by one before the rest are looked up among all the matches.
            const std::int64_t probes = 2 * std::max<std::int64_t>(limit, 0) + 100;
            std::int64_t visited = 0;
            while ((limit < 0 || static_cast<std::int64_t>(found.size()) < limit) && TRY(candidates.step())) {
                if (++visited == probes && limit >= 0) {
                    TRY(messages.gather(conn));
                    TRY(lines.gather(conn));
                }
                const Row row = candidates.row();
                Found f;
                f.summary.conversation = TRY(Columns<Conversation>::read(row));
                f.summary.message_count = TRY(row.int64(count_column()));
                const std::string& id = f.summary.conversation.id;
                f.message_row = TRY(messages.first(id, std::nullopt));
                if (!f.message_row) {
                    std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> span;
                    if (auto count = TRY(row.opt_int64(text_column + 1)))
                        span.emplace(*count, TRY(row.int64(text_column + 2)), TRY(row.int64(text_column + 3)));
                    else
                        span.emplace(0, 0, 0);  // no lines at all
                    f.line_row = TRY(lines.first(id, span));
                }
                if (f.message_row || f.line_row || TRY(row.boolean(text_column))) found.push_back(std::move(f));
            }
        }

        // Excerpts of the page's rows only: they are copied into the small index and the typed
        // expression is matched there, which gives the excerpts the big index would.
        auto excerpts = [&](const char* table, const char* column,
                            auto pick) -> Result<std::map<std::int64_t, std::string>> {
            json::Value ids = json::Value::array();
            for (const auto& f : found)
                if (auto r = pick(f)) ids.push_back(*r);
            if (ids.empty()) return std::map<std::int64_t, std::string>();
            TRY(open_copy_index(conn));
            TRY(conn.execute("INSERT INTO temp.search_excerpt_rows (id, text) SELECT rowid, " + std::string(column) +
                                 " FROM " + table + " WHERE rowid IN (SELECT value FROM json_each(?1))",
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
        auto message_excerpts = TRY(excerpts("messages_fts", "content", [](const Found& f) { return f.message_row; }));
        auto line_excerpts = TRY(excerpts("transcript_fts", "text", [](const Found& f) { return f.line_row; }));

        std::vector<ConversationSummary> out;
        out.reserve(found.size());
        for (auto& f : found) {
            const auto& from = f.message_row ? message_excerpts : line_excerpts;
            const auto row = f.message_row ? f.message_row : f.line_row;
            if (row) {
                if (auto it = from.find(*row); it != from.end() && !it->second.empty()) f.summary.match_line = it->second;
            }
            out.push_back(std::move(f.summary));
        }
        if (reading) TRY(reading->commit());
        return out;
    });
}

}  // namespace tolvarin::db
