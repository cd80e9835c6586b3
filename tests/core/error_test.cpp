/*
 * Pins down how AppError shows itself to the outside: the JSON object a failed command answers
 * with, the display text, the chain of sources and the debug form. It also covers errors built
 * from errno values and std::error_code, and how TRY hands an error from one Result-returning
 * function to its caller. The system error texts expected here are those of Linux.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace tolvarin {
namespace {

// The message holds the full text after any prefix the kind adds, and is compared with both the
// JSON message and display().
struct ErrorCase {
    const char* name;
    AppError error;
    const char* code;
    std::string message;
};

TEST(AppError, IpcObjectForEveryKind) {
    // The prefix depends on the kind: not_found("conversation 42") gives "not found: conversation
    // 42", while message() adds nothing. A JSON error gets its position appended when line and
    // column are given, as with 3 and 14. The sources "inner" and "root" stay out of the message.
    const ErrorCase cases[] = {
        {"message", AppError::message("Could not reach the server."), "message", "Could not reach the server."},
        {"empty message", AppError::message(""), "message", ""},
        {"not found", AppError::not_found("conversation 42"), "not_found", "not found: conversation 42"},
        {"invalid", AppError::invalid("settings patch rejected: x"), "invalid", "invalid input: settings patch rejected: x"},
        {"provider", AppError::provider("HTTP 500"), "provider", "provider error: HTTP 500"},
        {"cancelled", AppError::cancelled(), "cancelled", "cancelled"},
        {"io errno", AppError::io_errno(ENOENT), "io", "No such file or directory (os error 2)"},
        {"io message", AppError::io_message("pipe closed"), "io", "pipe closed"},
        {"db no rows", AppError::db_no_rows(), "db", "Query returned no rows"},
        {"json no position", AppError::json("EOF while parsing a value"), "json", "EOF while parsing a value"},
        {"json position", AppError::json("expected value", 3, 14), "json", "expected value at line 3 column 14"},
        {"http", AppError::http("Couldn't connect to server"), "http", "Couldn't connect to server"},
        {"shell", AppError::shell("unknown path"), "shell", "unknown path"},
        {"other", AppError::other("outer", {"inner", "root"}), "other", "outer"},
        // payloads stand unchanged: quotes, line breaks, non-ASCII
        {"quotes", AppError::message("say \"hi\"\nnext\tline"), "message", "say \"hi\"\nnext\tline"},
        {"non-ascii", AppError::not_found("conversation «ёжик» 🦔"), "not_found", "not found: conversation «ёжик» 🦔"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto object = commands::command_error_to_json(c.error);
        EXPECT_EQ(object.size(), 2u);
        EXPECT_EQ(object.begin().key(), "code");
        EXPECT_EQ(object["code"], c.code);
        EXPECT_EQ(object["message"], c.message);
        EXPECT_EQ(c.error.display(), c.message);
    }
}

TEST(AppError, JsonTextEscapesPayloadExactlyOnce) {
    // The payload holds real quotes and a real line break. In the dumped text each gets a single
    // backslash, and é stays as it is.
    auto text = commands::command_error_to_json(AppError::message("a \"q\"\nb é")).dump();
    EXPECT_EQ(text, R"({"code":"message","message":"a \"q\"\nb é"})");
}

TEST(AppError, SourceChainAndDebugForm) {
    EXPECT_TRUE(AppError::message("x").sources().empty());
    EXPECT_TRUE(AppError::cancelled().sources().empty());
    auto other = AppError::other("outer", {"inner", "root"});
    // Sources are listed from the outermost cause to the root.
    EXPECT_EQ(other.sources(), (std::vector<std::string>{"inner", "root"}));
    auto io = AppError::io_message("read failed", {"connection reset"});
    EXPECT_EQ(io.display(), "read failed");
    EXPECT_EQ(io.sources(), std::vector<std::string>{"connection reset"});

    EXPECT_EQ(AppError::cancelled().debug(), "Cancelled");
    EXPECT_EQ(AppError::not_found("a\"b").debug(), R"(NotFound("a\"b"))");
    // Searching backwards from position 0 can match at the start alone, so a result of 0 means the
    // text begins with "Io(".
    EXPECT_EQ(AppError::io_errno(EACCES).debug().rfind("Io(", 0), 0u);
}

TEST(AppError, FromErrorCode) {
    std::error_code ec;
    (void)std::filesystem::file_size("/definitely/not/here", ec);
    // This overload of file_size reports the failure through ec and does not throw. The missing
    // path gives ENOENT, which is 2.
    ASSERT_TRUE(ec);
    EXPECT_EQ(AppError::io(ec).display(), "No such file or directory (os error 2)");
    EXPECT_EQ(AppError::io(ec).kind(), AppError::Kind::Io);
}

Result<int> half(int n) {
    if (n % 2) return AppError::invalid("odd");
    return n / 2;
}

// TRY yields the value or returns the error from this function. With 8 the steps are 4, then 2.
Result<int> quarter(int n) {
    int h = TRY(half(n));
    return TRY(half(h));
}

TEST(Result, TryPropagatesTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    // Here 6 halves to 3, and 3 is odd, so the error comes from the second call, inside the return
    // expression.
    auto r = quarter(6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "invalid input: odd");
}

}  // namespace
}  // namespace tolvarin
