// AppError: the core's one error type, its kinds and the texts it carries.

#include "core/error.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"

#include <cstring>

namespace tolvarin {

// On Linux, 2 gives the text "No such file or directory (os error 2)"; the debug form holds the
// same number and description.
AppError AppError::io_errno(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text, possibly not in the buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    Wrapped w;
    w.text = std::string(text) + " (os error " + std::to_string(error_number) + ")";
    w.debug = "Os { code: " + std::to_string(error_number) + ", message: \"" + text + "\" }";
    return AppError(Kind::Io, std::move(w));
}

AppError AppError::io(const std::error_code& code) {
    // Values in these two categories are errno numbers on POSIX systems, so they can take the
    // errno route. Other categories number their errors their own way, so only their message is
    // kept.
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return io_errno(code.value());
    }
    return io_message(code.message());
}

AppError AppError::io_message(std::string text, std::vector<std::string> causes) {
    Wrapped w{text, "Custom { error: \"" + text + "\" }", std::move(causes)};
    return AppError(Kind::Io, std::move(w));
}

AppError AppError::db(std::string text) {
    Wrapped w{text, "SqliteFailure(\"" + text + "\")", {}};
    return AppError(Kind::Db, std::move(w));
}

AppError AppError::json(const std::string& message, std::uint64_t line, std::uint64_t column) {
    Wrapped w;
    w.text = message;
    if (line != 0) {
        w.text += " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
    w.debug = "Error(\"" + message + "\", line: " + std::to_string(line) +
              ", column: " + std::to_string(column) + ")";
    return AppError(Kind::Json, std::move(w));
}

AppError AppError::http(std::string text, std::vector<std::string> causes) {
    Wrapped w{text, "Error(\"" + text + "\")", std::move(causes)};
    return AppError(Kind::Http, std::move(w));
}

AppError AppError::shell(std::string text, std::vector<std::string> causes) {
    Wrapped w{text, "Error(\"" + text + "\")", std::move(causes)};
    return AppError(Kind::Shell, std::move(w));
}

AppError AppError::other(std::string text, std::vector<std::string> causes) {
    Wrapped w{text, "\"" + text + "\"", std::move(causes)};
    return AppError(Kind::Other, std::move(w));
}

// The kind should be one of the wrapped kinds: display() and debug() read text_ for the text
// kinds, and this constructor leaves text_ empty.
AppError AppError::wrap(Kind kind, Wrapped wrapped) { return AppError(kind, std::move(wrapped)); }

// Text kinds get their prefix here, so factories must be given the bare text: not_found("x") shows
// "not found: x". Wrapped kinds reach the default case and show the library's text unchanged.
std::string AppError::display() const {
    switch (kind_) {
        case Kind::Message: return text_;
        case Kind::NotFound: return "not found: " + text_;
        case Kind::Invalid: return "invalid input: " + text_;
        case Kind::Provider: return "provider error: " + text_;
        case Kind::Cancelled: return "cancelled";
        default: return wrapped_.text;
    }
}

namespace {
// The replace handler substitutes invalid UTF-8; nlohmann's default handler would throw from dump
// instead.
std::string quoted(const std::string& text) {
    // The debug form of a text: quoted and escaped as JSON escapes it.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

// Text kinds are quoted here, while wrapped kinds bring a finished debug form: not_found("x")
// gives NotFound("x"), and db("x") gives Db(SqliteFailure("x")).
std::string AppError::debug() const {
    switch (kind_) {
        case Kind::Message:
        case Kind::NotFound:
        case Kind::Invalid:
        case Kind::Provider: return std::string(kind_name(kind_)) + "(" + quoted(text_) + ")";
        case Kind::Cancelled: return "Cancelled";
        default: return std::string(kind_name(kind_)) + "(" + wrapped_.debug + ")";
    }
}

const char* AppError::kind_name(Kind kind) {
    switch (kind) {
        case Kind::Message: return "Message";
        case Kind::NotFound: return "NotFound";
        case Kind::Invalid: return "Invalid";
        case Kind::Provider: return "Provider";
        case Kind::Cancelled: return "Cancelled";
        case Kind::Io: return "Io";
        case Kind::Db: return "Db";
        case Kind::Json: return "Json";
        case Kind::Http: return "Http";
        case Kind::Shell: return "Shell";
        case Kind::Other: return "Other";
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler that
    // checks switches over enums can point out a newly added kind.
    return "Other";
}

const char* AppError::code() const {
    switch (kind_) {
        case Kind::Message: return "message";
        case Kind::NotFound: return "not_found";
        case Kind::Invalid: return "invalid";
        case Kind::Provider: return "provider";
        case Kind::Cancelled: return "cancelled";
        case Kind::Io: return "io";
        case Kind::Db: return "db";
        case Kind::Json: return "json";
        case Kind::Http: return "http";
        case Kind::Shell: return "shell";
        case Kind::Other: return "other";
    }
    return "other";
}

namespace commands {
// An ordered object keeps insertion order, so the code must be set before the message. The message
// is made valid UTF-8 because wrapped texts may hold other bytes, on which a default dump would
// throw.
nlohmann::ordered_json command_error_to_json(AppError error) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["code"] = error.code();
    object["message"] = unicode::to_valid_utf8(error.display());
    return object;
}
}  // namespace commands

namespace detail {

void log_ignored(std::string_view why, const AppError& error, IgnoreLog level) noexcept {
    // Formatting and display() allocate and may throw; an exception leaving a noexcept function
    // would end the process.
    try {
        log::write(level == IgnoreLog::Warn ? log::Level::Warn : log::Level::Debug, "tolvarin_lib",
                   fmt::format("ignored ({}): {}", why, error.display()));
    } catch (...) {
        // The log itself failed: nothing is left to tell.
    }
}

}  // namespace detail

void ignore(std::exception_ptr error, std::string_view why, IgnoreLog level) noexcept {
    // std::current_exception() is null when no exception is being handled, so such a call logs
    // nothing.
    if (!error) return;
    try {
        // Rethrowing is how the exception's type and message are recovered from the pointer. The
        // outer try is needed because the handlers build strings, and a throw inside a handler is
        // not caught by its sibling handlers.
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            detail::log_ignored(why, AppError::other(e.what()), level);
        } catch (...) {
            detail::log_ignored(why, AppError::other("unknown exception"), level);
        }
    } catch (...) {
        // Out of memory for the message: nothing is left to tell.
    }
}

}  // namespace tolvarin
