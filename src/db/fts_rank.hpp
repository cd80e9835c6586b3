#pragma once
// fast_bm25(kb_fts): the value bm25(kb_fts) gives, for less work on questions of many terms.
//
// bm25_stats(kb_fts) gives, as text, what every row's score of one MATCH shares (row count,
// average length, each phrase's row count and IDF). Passed back as fast_bm25(kb_fts, stats, first),
// it spares a later statement the counting, and scores only the phrases from index `first` on:
// a statement whose expression is "(some phrases) AND (the whole question)" then ranks its rows
// exactly as the whole question alone would. fast_bm25(kb_fts, stats, first, 'kb_fts') also keeps
// the rows' sizes it reads for later statements over that table, until the sizes may have changed.

#include "core/error.hpp"
#include "db/sqlite.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::db {

// Adds fast_bm25() and bm25_stats() to the connection's full-text tables. Takes the connection's
// update hook, which tells the size cache of this connection's writes.
Status register_fast_bm25(Connection& conn);

struct Bm25Stats {
    std::int64_t rows = 0;
    double avgdl = 0;
    // Per phrase: its rows, counted only up to half the table (from there on its IDF is the floor).
    std::vector<std::int64_t> hits;
    std::vector<double> idf;

    // The most a row can score from the phrases `scored` marks (a strict bound).
    double max_score(const std::vector<bool>& scored) const;
    std::string to_text() const;
    static Result<Bm25Stats> from_text(std::string_view text);
};

}  // namespace tolvarin::db
