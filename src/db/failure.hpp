#pragma once
// The common ways the database fails a user (another program holds it, the disk is full or
// read-only, the file is damaged), told apart from the engine's or the system's text so that
// every road can say the same sentence and what to do next.

#include "core/error.hpp"

#include <string_view>

namespace tolvarin::db {

// Start-up could not open the database for another reason (the engine's text is shown beside it).
inline constexpr const char* kCouldNotOpen = "Tolvarin could not open its database.";
// A command that needs the database, asked before start-up has opened it.
inline constexpr const char* kNotOpenYet = "Tolvarin's database is not open yet.";

enum class StoreFailure { None, Locked, Full, ReadOnly, Corrupt };

StoreFailure store_failure(const AppError& error);
// "locked", "full", "readOnly", "corrupt"; "" for None.
std::string_view store_failure_name(StoreFailure failure);
// The sentence a user reads (it is the translation key too); "" for None.
std::string_view store_failure_sentence(StoreFailure failure);
// The error with the sentence instead of the engine's text when it is one of the common ways;
// the error itself otherwise.
AppError user_facing(const AppError& error);

}  // namespace tolvarin::db
