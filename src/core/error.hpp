#pragma once
// The one error type of the core, and the result type that carries it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace tolvarin {

class AppError {
public:
    // Declaration order is part of the contract (codes and debug names follow it).
    enum class Kind { Message, NotFound, Invalid, Provider, Cancelled, Io, Db, Json, Http, Shell, Other };

    // A library error carried unchanged: its own text, its debug form and its cause chain
    // (the causes start at the wrapped error's own cause, never the wrapped error itself).
    struct Wrapped {
        std::string text;
        std::string debug;
        std::vector<std::string> causes;
    };

    static AppError message(std::string text) { return AppError(Kind::Message, std::move(text)); }
    static AppError not_found(std::string text) { return AppError(Kind::NotFound, std::move(text)); }
    static AppError invalid(std::string text) { return AppError(Kind::Invalid, std::move(text)); }
    static AppError provider(std::string text) { return AppError(Kind::Provider, std::move(text)); }
    static AppError cancelled() { return AppError(Kind::Cancelled, std::string()); }

    // Io from an operating-system error number: "<description> (os error N)".
    static AppError io_errno(int error_number);
    static AppError io(const std::error_code& code);
    // Io that carries its own message (a stream failure, a child that exited badly...).
    static AppError io_message(std::string text, std::vector<std::string> causes = {});
    // Db: SQLite's message, or the description of the result code when it gave none.
    static AppError db(std::string text);
    static AppError db_no_rows() { return db("Query returned no rows"); }
    // Json: the reader's message, with " at line L column C" when it has a position (line > 0).
    static AppError json(const std::string& message, std::uint64_t line = 0, std::uint64_t column = 0);
    static AppError http(std::string text, std::vector<std::string> causes = {});
    static AppError shell(std::string text, std::vector<std::string> causes = {});
    // Other: only the outermost message is displayed; the causes form the source chain.
    static AppError other(std::string text, std::vector<std::string> causes = {});
    static AppError wrap(Kind kind, Wrapped wrapped);

    Kind kind() const { return kind_; }
    // The payload of a text kind ("" for Cancelled and wrapped kinds).
    const std::string& text() const { return text_; }
    bool is_cancelled() const { return kind_ == Kind::Cancelled; }

    std::string display() const;
    std::string debug() const;
    // The source chain, outermost cause first.
    const std::vector<std::string>& sources() const { return wrapped_.causes; }
    // The IPC error code of the kind ("message", "not_found", ...).
    const char* code() const;
    static const char* kind_name(Kind kind);

    bool operator==(const AppError& other) const {
        return kind_ == other.kind_ && text_ == other.text_ && wrapped_.text == other.wrapped_.text;
    }

private:
    AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    AppError(Kind kind, Wrapped wrapped) : kind_(kind), wrapped_(std::move(wrapped)) {}

    Kind kind_;
    std::string text_;
    Wrapped wrapped_;
};

// The display text, for log lines: "server request failed: " + to_string(err).
inline std::string to_string(const AppError& error) { return error.display(); }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(AppError error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, AppError> && !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const AppError& error() const& { return std::get<1>(v_); }
    AppError&& error() && { return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, AppError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(AppError error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const {}
    const AppError& error() const& { return *error_; }
    AppError&& error() && { return std::move(*error_); }

private:
    std::optional<AppError> error_;
};

using Status = Result<void>;

// A failure let go on purpose, in a form one can search for: `ignore(status, "why")` instead of
// discarding a Status or Result, `ignore(std::current_exception(), "why")` in a catch-all that must
// stay (destructors, thread entries, C callbacks). A failure is logged as "ignored (<why>): <error>"
// under "tolvarin_lib", at Debug unless told Warn; success logs nothing. Never throws.
enum class IgnoreLog { Debug, Warn };
namespace detail {
void log_ignored(std::string_view why, const AppError& error, IgnoreLog level) noexcept;
}
template <class T>
void ignore(const Result<T>& result, std::string_view why, IgnoreLog level = IgnoreLog::Debug) noexcept {
    if (!result.ok()) detail::log_ignored(why, result.error(), level);
}
void ignore(std::exception_ptr error, std::string_view why, IgnoreLog level = IgnoreLog::Debug) noexcept;

namespace commands {
// The IPC error object: exactly {"code", "message"} in that order.
nlohmann::ordered_json command_error_to_json(AppError error);
}  // namespace commands

}  // namespace tolvarin

// Early return of the error of a Result-valued expression; yields its value otherwise.
#define TRY(expr)                                              \
    ({                                                         \
        auto&& _try_result = (expr);                           \
        if (!_try_result.ok()) return std::move(_try_result).error(); \
        std::move(_try_result).value();                        \
    })
