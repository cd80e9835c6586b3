// fast_bm25(): the score FTS5's bm25() gives, to the last bit, with the phrase frequencies of a
// row counted phrase by phrase. bm25() reads them through the row's merged instance list, whose
// construction costs instances × phrases; a long question (24 prefix terms) made that most of a
// library search.

#include "db/fts_rank.hpp"

#include <sqlite3.h>

#include <cmath>
#include <vector>

namespace tolvarin::db {
namespace {

// What every row of one query shares: bm25's average length and per-phrase IDF.
struct QueryData {
    double avgdl = 0;
    std::vector<double> idf;
    std::vector<double> freq;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
    ++*static_cast<sqlite3_int64*>(count);
    return SQLITE_OK;
}

// The same statistics, in the same arithmetic, as bm25().
int query_data(const Fts5ExtensionApi* api, Fts5Context* fts, QueryData** out) {
    if (auto* data = static_cast<QueryData*>(api->xGetAuxdata(fts, 0))) {
        *out = data;
        return SQLITE_OK;
    }
    auto* data = new QueryData;
    const int phrases = api->xPhraseCount(fts);
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rows <= 0) rows = 1;
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    data->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
        sqlite3_int64 hits = 0;
        rc = api->xQueryPhrase(fts, i, &hits, count_row);
        double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
        if (idf <= 0.0) idf = 1e-6;
        data->idf.push_back(idf);
    }
    data->freq.assign(static_cast<std::size_t>(phrases), 0.0);
    if (rc == SQLITE_OK) rc = api->xSetAuxdata(fts, data, [](void* p) { delete static_cast<QueryData*>(p); });
    else delete data;
    if (rc == SQLITE_OK) *out = data;
    return rc;
}

void fast_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    QueryData* data = nullptr;
    int rc = query_data(api, fts, &data);
    const std::size_t phrases = data ? data->idf.size() : 0;
    for (std::size_t i = 0; rc == SQLITE_OK && i < phrases; ++i) {
        double count = 0;
        Fts5PhraseIter it;
        int column = 0;
        int offset = 0;
        rc = api->xPhraseFirst(fts, static_cast<int>(i), &it, &column, &offset);
        for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) count += 1.0;
        data->freq[i] = count;
    }
    int size = 0;
    if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &size);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    const double length = static_cast<double>(size);
    double score = 0.0;
    for (std::size_t i = 0; i < phrases; ++i) {
        const double f = data->freq[i];
        score += data->idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * length / data->avgdl)));
    }
    sqlite3_result_double(ctx, -1.0 * score);
}

}  // namespace

Status register_fast_bm25(Connection& conn) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.handle(), "SELECT fts5(?1)", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        rc = sqlite3_step(stmt);
        rc = sqlite3_finalize(stmt);
    }
    if (rc != SQLITE_OK || !api) return AppError::db("the full-text engine is not available");
    rc = api->xCreateFunction(api, "fast_bm25", nullptr, fast_bm25, nullptr);
    if (rc != SQLITE_OK) return AppError::db(sqlite3_errstr(rc));
    return {};
}

}  // namespace tolvarin::db
