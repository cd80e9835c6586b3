#pragma once
// A record's stored columns, listed once beside its JSON fields (db/records.cpp): the SELECT
// column text and the row reader both come from that list.

#include "core/error.hpp"
#include "db/records.hpp"
#include "db/sqlite.hpp"

#include <string>
#include <string_view>

namespace tolvarin::db {

template <class T>
struct Columns {
    // "a, b, c", each name after `prefix` (a table alias such as "c.").
    static std::string list(std::string_view prefix = {});
    static int count();
    // The record from a row that selected list() first.
    static Result<T> read(const Row& row) { return read_at(row, 0); }
    // The same when the record's columns start at `first`.
    static Result<T> read_at(const Row& row, int first);
};

}  // namespace tolvarin::db
