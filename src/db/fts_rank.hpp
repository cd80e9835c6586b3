#pragma once
// fast_bm25(kb_fts): the value bm25(kb_fts) gives, for less work on questions of many terms.

#include "core/error.hpp"
#include "db/sqlite.hpp"

namespace tolvarin::db {

// Adds fast_bm25() to the connection's full-text tables.
Status register_fast_bm25(Connection& conn);

}  // namespace tolvarin::db
