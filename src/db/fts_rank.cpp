// fast_bm25(): the score FTS5's bm25() gives, to the last bit, with the phrase frequencies of a
// row counted phrase by phrase. bm25() reads them through the row's merged instance list, whose
// construction costs instances × phrases; a long question (24 prefix terms) made that most of a
// library search.

#include "db/fts_rank.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <system_error>

namespace tolvarin::db {
namespace {

constexpr double k1 = 1.2;
constexpr double b = 0.75;

// Each row's token count, as bm25 reads it from the table's sizes: one lookup per scored row,
// about half of what scoring a row costs. Kept per connection for one named
// table and dropped when the sizes may have changed: a write to that table's sizes on this
// connection, or a commit by another one.
struct SizeCache {
    std::uint64_t writes = 0;  // counted by the update hook
    std::string table;
    std::uint64_t writes_seen = 0;
    sqlite3_int64 data_version = -1;
    std::vector<std::uint32_t> sizes;  // size + 1 by rowid; 0 when not read yet

    void revalidate(sqlite3* db, std::string_view name) {
        const sqlite3_int64 version = read_data_version(db);
        if (version >= 0 && version == data_version && writes == writes_seen && name == table) return;
        sizes.clear();
        table = name;
        writes_seen = writes;
        data_version = version;
    }
    static sqlite3_int64 read_data_version(sqlite3* db) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_int64 version = -1;
        if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            version = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return version;
    }
};

// Called for every row this connection writes; only the cached table's sizes matter.
void on_row_change(void* data, int, const char*, const char* table, sqlite3_int64) {
    auto* cache = static_cast<SizeCache*>(data);
    const std::string_view name(table ? table : "");
    if (!cache->table.empty() && name.size() == cache->table.size() + 8 && name.starts_with(cache->table) &&
        name.ends_with("_docsize"))
        ++cache->writes;
}

// What every row of one statement shares: the statistics, from which phrase scoring starts, the
// frequencies of the row being scored, and the sizes already read (when the caller names the table).
struct QueryData {
    Bm25Stats stats;
    int first = 0;
    std::vector<double> freq;
    SizeCache* sizes = nullptr;
    std::size_t max_rowid = 0;
};

// The row's token count, from the cache when it holds it.
int row_size(const Fts5ExtensionApi* api, Fts5Context* fts, QueryData& data, int* size) {
    if (!data.sizes) return api->xColumnSize(fts, -1, size);
    const sqlite3_int64 rowid = api->xRowid(fts);
    auto& sizes = data.sizes->sizes;
    const bool cacheable = rowid > 0 && static_cast<std::size_t>(rowid) <= data.max_rowid;
    if (cacheable && static_cast<std::size_t>(rowid) < sizes.size() && sizes[static_cast<std::size_t>(rowid)] > 0) {
        *size = static_cast<int>(sizes[static_cast<std::size_t>(rowid)] - 1);
        return SQLITE_OK;
    }
    const int rc = api->xColumnSize(fts, -1, size);
    if (rc == SQLITE_OK && cacheable && *size >= 0) {
        if (static_cast<std::size_t>(rowid) >= sizes.size()) sizes.resize(static_cast<std::size_t>(rowid) + 1, 0);
        sizes[static_cast<std::size_t>(rowid)] = static_cast<std::uint32_t>(*size) + 1;
    }
    return rc;
}

// Counts a phrase's rows up to `limit`: from half the rows on, bm25 gives the phrase the same
// floor IDF whatever the exact count.
struct RowCount {
    sqlite3_int64 hits = 0;
    sqlite3_int64 limit = 0;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* data) {
    auto* count = static_cast<RowCount*>(data);
    return ++count->hits >= count->limit ? SQLITE_DONE : SQLITE_OK;
}

// The same statistics, in the same arithmetic, as bm25().
int count_stats(const Fts5ExtensionApi* api, Fts5Context* fts, Bm25Stats& stats) {
    const int phrases = api->xPhraseCount(fts);
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rows <= 0) rows = 1;
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    stats.rows = rows;
    stats.avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
        RowCount count{0, (rows + 1) / 2};
        rc = api->xQueryPhrase(fts, i, &count, count_row);
        const auto hits = static_cast<double>(count.hits);
        double idf = std::log((static_cast<double>(rows) - hits + 0.5) / (hits + 0.5));
        if (idf <= 0.0) idf = 1e-6;
        stats.hits.push_back(count.hits);
        stats.idf.push_back(idf);
    }
    return rc;
}

// Counted on the statement's first row, or read from the stats and first phrase it was given.
int query_data(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv,
               QueryData** out, const char** error) {
    if (auto* data = static_cast<QueryData*>(api->xGetAuxdata(fts, 0))) {
        *out = data;
        return SQLITE_OK;
    }
    auto data = std::make_unique<QueryData>();
    int rc = SQLITE_OK;
    if (argc == 0) {
        rc = count_stats(api, fts, data->stats);
    } else {
        const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
        auto stats = Bm25Stats::from_text(text ? text : "");
        data->first = argc > 1 ? sqlite3_value_int(argv[1]) : 0;
        if (!stats.ok() || data->first < 0 ||
            static_cast<std::size_t>(api->xPhraseCount(fts) - data->first) != stats.value().idf.size()) {
            *error = "fast_bm25: the statistics do not fit the query";
            return SQLITE_ERROR;
        }
        data->stats = std::move(stats).value();
        if (argc > 2 && sqlite3_value_type(argv[2]) == SQLITE_TEXT) {
            auto* cache = static_cast<SizeCache*>(api->xUserData(fts));
            cache->revalidate(sqlite3_context_db_handle(ctx), reinterpret_cast<const char*>(sqlite3_value_text(argv[2])));
            data->sizes = cache;
            // Row ids are dense in practice; a sparse table is read as before rather than
            // growing the cache far beyond its row count.
            data->max_rowid = static_cast<std::size_t>(4 * data->stats.rows + 65'536);
        }
    }
    if (rc != SQLITE_OK) return rc;
    data->freq.assign(data->stats.idf.size(), 0.0);
    rc = api->xSetAuxdata(fts, data.get(), [](void* p) { delete static_cast<QueryData*>(p); });
    if (rc == SQLITE_OK) *out = data.release();
    return rc;
}

void fast_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    QueryData* data = nullptr;
    const char* error = nullptr;
    int rc = query_data(api, fts, ctx, argc, argv, &data, &error);
    if (error) {
        sqlite3_result_error(ctx, error, -1);
        return;
    }
    const std::size_t phrases = data ? data->stats.idf.size() : 0;
    for (std::size_t i = 0; rc == SQLITE_OK && i < phrases; ++i) {
        double count = 0;
        Fts5PhraseIter it;
        int column = 0;
        int offset = 0;
        rc = api->xPhraseFirst(fts, data->first + static_cast<int>(i), &it, &column, &offset);
        for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) count += 1.0;
        data->freq[i] = count;
    }
    int size = 0;
    if (rc == SQLITE_OK) rc = row_size(api, fts, *data, &size);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    const double length = static_cast<double>(size);
    const double avgdl = data->stats.avgdl;
    double score = 0.0;
    for (std::size_t i = 0; i < phrases; ++i) {
        const double f = data->freq[i];
        score += data->stats.idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * length / avgdl)));
    }
    sqlite3_result_double(ctx, -1.0 * score);
}

void bm25_stats(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
    Bm25Stats stats;
    if (int rc = count_stats(api, fts, stats); rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    const std::string text = stats.to_text();
    sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

template <class T>
void append_number(std::string& out, T value) {
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    if (!out.empty()) out += ' ';
    out.append(buffer, end);
}

template <class T>
bool read_number(std::string_view& text, T& value) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

double Bm25Stats::max_score(const std::vector<bool>& scored) const {
    double sum = 0.0;
    for (std::size_t i = 0; i < idf.size() && i < scored.size(); ++i)
        if (scored[i]) sum += idf[i];
    // A phrase's share stays below idf × (k1 + 1); the margin covers the rounding of the sum.
    return sum * (k1 + 1.0) * (1.0 + 1e-9);
}

// "rows avgdl count (hits idf)...", each double in its shortest form that reads back exactly.
std::string Bm25Stats::to_text() const {
    std::string out;
    append_number(out, rows);
    append_number(out, avgdl);
    append_number(out, idf.size());
    for (std::size_t i = 0; i < idf.size(); ++i) {
        append_number(out, hits[i]);
        append_number(out, idf[i]);
    }
    return out;
}

Result<Bm25Stats> Bm25Stats::from_text(std::string_view text) {
    Bm25Stats stats;
    std::size_t count = 0;
    if (!read_number(text, stats.rows) || !read_number(text, stats.avgdl) || !read_number(text, count) ||
        count > 10'000)
        return AppError::db("malformed bm25 statistics");
    stats.hits.resize(count);
    stats.idf.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        if (!read_number(text, stats.hits[i]) || !read_number(text, stats.idf[i]))
            return AppError::db("malformed bm25 statistics");
    if (!text.empty()) return AppError::db("malformed bm25 statistics");
    return stats;
}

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
    auto cache = std::make_unique<SizeCache>();
    sqlite3_update_hook(conn.handle(), on_row_change, cache.get());
    rc = api->xCreateFunction(api, "fast_bm25", cache.release(), fast_bm25,
                              [](void* p) { delete static_cast<SizeCache*>(p); });
    if (rc == SQLITE_OK) rc = api->xCreateFunction(api, "bm25_stats", nullptr, bm25_stats, nullptr);
    if (rc != SQLITE_OK) return AppError::db(sqlite3_errstr(rc));
    return {};
}

}  // namespace tolvarin::db
