#pragma once
// Finding the library chunks that match a question, and the two shapes they are handed on in:
// the excerpts block of the model's context and the sources list the user sees.
//
//   auto rows = TRY(kb::query::search(db, "How does the Kafka consumer work?", prompt_id));
//   if (!rows.empty()) context.push_back(kb::query::excerpts_block(rows));

#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"
#include "db/records.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::kb {

// One source as the UI receives it.
struct KbHit {
    std::string doc_id;
    std::string name;
    std::optional<std::int64_t> page;
    std::string snippet;

    // {docId, name, page (null when unknown), snippet}
    json::Value to_json() const;
    static json::Value serialize_list(const std::vector<KbHit>& hits);
    bool operator==(const KbHit&) const = default;
};

inline constexpr std::size_t kSnippetChars = 280;

// One hit per row, in row order; the snippet is the first 280 characters of the chunk, untrimmed.
std::vector<KbHit> hits_with_snippets(const std::vector<db::KbSearchRow>& rows);

namespace query {

inline constexpr std::size_t kMaxTerms = 24;
inline constexpr std::int64_t kStatementRows = 18;
inline constexpr std::size_t kMaxKept = 6;
inline constexpr std::size_t kMaxPerDocument = 3;
inline constexpr std::size_t kMaxKeptChars = 6000;

// The prefix terms of a question: stop words and short words dropped, each word cut to a stem,
// known technical names added in their Russian or Latin spelling; at most 24, in text order.
std::vector<std::string> search_terms(std::string_view query);

// The FTS5 expression: each term quoted as a prefix query, joined with " OR ".
std::string match_expression(const std::vector<std::string>& terms);

// Keeps, in rank order, at most 6 rows, at most 3 of one document and at most 6,000 characters
// of text in all (the first row whatever its length).
std::vector<db::KbSearchRow> select_rows(std::vector<db::KbSearchRow> ranked);

// The chunks that best match `query`, limited to the prompt's linked documents when it has any.
// An empty term list answers nothing without touching the database.
Result<std::vector<db::KbSearchRow>> search(db::Db& db, std::string_view query,
                                            const std::optional<std::string>& prompt_id);

// The context block: a header line, then per row "[n] name, page p:" and the trimmed text.
std::string excerpts_block(const std::vector<db::KbSearchRow>& rows);

}  // namespace query
}  // namespace tolvarin::kb
