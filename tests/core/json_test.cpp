#include "core/json.hpp"

#include <gtest/gtest.h>

namespace tolvarin {
namespace {

TEST(StrictJson, AcceptsDocumentsAndKeepsKeyOrder) {
    auto v = json::parse(" {\"b\": 1, \"a\": [1.5, \"é\", null, true]}\n");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->begin().key(), "b");
    EXPECT_EQ(json::compact(*v), R"({"b":1,"a":[1.5,"é",null,true]})");
}

TEST(StrictJson, RefusesWithMessageAndPosition) {
    struct Case {
        const char* text;
        const char* message_start;
        std::uint64_t line, column;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value", 1, 0},
        {"  \n ", "EOF while parsing a value", 2, 1},
        {"{\"a\":1} x", "trailing characters", 1, 9},
        {"{\"a\":1}{}", "trailing characters", 1, 8},
        {"{\"a\":1,\n \"a\":2}", "duplicate key `a`", 2, 4},
        {"{\"x\":{\"a\":1,\"a\":2}}", "duplicate key `a`", 1, 15},
        {"{\"a\":", "", 1, 5},
        {"[1,\n tru]", "", 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = json::parse_strict(c.text);
        ASSERT_TRUE(std::holds_alternative<json::ParseError>(parsed));
        const auto& e = std::get<json::ParseError>(parsed);
        EXPECT_EQ(e.message.rfind(c.message_start, 0), 0u) << e.message;
        EXPECT_EQ(e.line, c.line);
        if (c.column) EXPECT_EQ(e.column, c.column);
        EXPECT_EQ(e.to_app_error().kind(), AppError::Kind::Json);
        EXPECT_NE(e.to_app_error().display().find(" at line "), std::string::npos);
    }
}

TEST(StrictJson, SameKeyInSiblingObjectsIsFine) {
    EXPECT_TRUE(json::parse(R"([{"a":1},{"a":2}])").ok());
    EXPECT_TRUE(json::parse(R"({"a":{"a":1}})").ok());
}

TEST(StrictJson, ValuesEqualSeparatesIntegersFromFloats) {
    auto v = [](const char* t) { return json::parse(t).value(); };
    EXPECT_FALSE(json::values_equal(v("1"), v("1.0")));
    EXPECT_TRUE(json::values_equal(v("1"), json::Value(1u)));
    EXPECT_FALSE(json::values_equal(v("-1"), json::Value(std::uint64_t(18446744073709551615ull))));
    EXPECT_TRUE(json::values_equal(v(R"({"a":[1,{"b":2.5}]})"), v(R"({"a":[1,{"b":2.5}]})")));
    EXPECT_FALSE(json::values_equal(v(R"({"a":[1,{"b":2}]})"), v(R"({"a":[1,{"b":2.0}]})")));
    // key order does not matter for equality
    EXPECT_TRUE(json::values_equal(v(R"({"a":1,"b":2})"), v(R"({"b":2,"a":1})")));
    EXPECT_FALSE(json::values_equal(v(R"({"a":1})"), v(R"({"a":1,"b":2})")));
}

TEST(StrictJson, ShortestRoundTripFloats) {
    EXPECT_EQ(json::compact(json::Value(0.1)), "0.1");
    EXPECT_EQ(json::compact(json::Value(1.0)), "1.0");
    EXPECT_EQ(json::compact(json::Value(2.5e-7)), "2.5e-07");
    EXPECT_EQ(json::pretty(json::parse(R"({"a":[1]})").value()), "{\n  \"a\": [\n    1\n  ]\n}");
}

}  // namespace
}  // namespace tolvarin
