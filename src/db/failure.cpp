// The common ways the database fails a user, told apart so that each gets its own sentence.

#include "db/failure.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tolvarin::db {
namespace {

// The engine's message for a code, possibly followed by its own detail.
bool engine_said(const std::string& text, int code) { return text.starts_with(sqlite3_errstr(code)); }

// Io errors carry "<strerror> (os error N)".
bool system_said(const std::string& text, int error_number) {
    return text.ends_with("(os error " + std::to_string(error_number) + ")");
}

}  // namespace

StoreFailure store_failure(const AppError& error) {
    const std::string text = error.display();
    if (error.kind() == AppError::Kind::Db) {
        if (engine_said(text, SQLITE_BUSY) || engine_said(text, SQLITE_LOCKED)) return StoreFailure::Locked;
        if (engine_said(text, SQLITE_FULL)) return StoreFailure::Full;
        if (engine_said(text, SQLITE_READONLY)) return StoreFailure::ReadOnly;
        // A write or a sync the system refused: the engine says only "disk I/O error".
        if (engine_said(text, SQLITE_IOERR)) {
            if (system_said(text, ENOSPC) || system_said(text, EDQUOT)) return StoreFailure::Full;
            if (system_said(text, EROFS)) return StoreFailure::ReadOnly;
        }
        // A damaged schema has a message of its own, under SQLITE_CORRUPT's code.
        if (engine_said(text, SQLITE_CORRUPT) || engine_said(text, SQLITE_NOTADB) ||
            text.starts_with("malformed database schema"))
            return StoreFailure::Corrupt;
        return StoreFailure::None;
    }
    if (error.kind() == AppError::Kind::Io) {
        if (system_said(text, ENOSPC) || system_said(text, EDQUOT)) return StoreFailure::Full;
        if (system_said(text, EROFS) || system_said(text, EACCES) || system_said(text, EPERM))
            return StoreFailure::ReadOnly;
    }
    return StoreFailure::None;
}

std::string_view store_failure_name(StoreFailure failure) {
    switch (failure) {
        case StoreFailure::None: return "";
        case StoreFailure::Locked: return "locked";
        case StoreFailure::Full: return "full";
        case StoreFailure::ReadOnly: return "readOnly";
        case StoreFailure::Corrupt: return "corrupt";
    }
    return "";
}

std::string_view store_failure_sentence(StoreFailure failure) {
    switch (failure) {
        case StoreFailure::None: return "";
        case StoreFailure::Locked:
            return "Another program is using Tolvarin's database. Close it (or the other copy of Tolvarin), then try again.";
        case StoreFailure::Full: return "The disk is full. Free some space, then try again.";
        case StoreFailure::ReadOnly:
            return "Tolvarin's database cannot be written: its disk or folder is read-only. Check the folder's permissions, then try again.";
        case StoreFailure::Corrupt:
            return "Tolvarin's database is damaged. Move the file aside or restore it from a backup, then try again.";
    }
    return "";
}

AppError user_facing(const AppError& error) {
    const StoreFailure failure = store_failure(error);
    if (failure == StoreFailure::None) return error;
    if (error.kind() == AppError::Kind::Io) return AppError::io_message(std::string(store_failure_sentence(failure)));
    return AppError::db(std::string(store_failure_sentence(failure)));
}

}  // namespace tolvarin::db
