#include "core/json.hpp"
#include "core/json_fields.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"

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

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Hostile input: every case is refused with its own message and position, and the message can be
// put in JSON and written without throwing.
TEST(StrictJson, HostileInputIsRefusedWithAReadableError) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* message_start;
        std::uint64_t line, column;  // column 0: not checked
    };
    const Case cases[] = {
        {"\xff", "invalid UTF-8", 1, 1},
        {"{\"x\":\"a\xff\"}", "invalid UTF-8", 1, 0},
        {"{\"x\":\"\xc3\"}", "invalid UTF-8", 1, 0},
        {"{\"x\":1e400}", "number out of range", 1, 0},
        {"[1e309]", "number out of range", 1, 0},
        {"[-1e309]", "number out of range", 1, 0},
        {"[\"\\ud800\"]", "syntax error while parsing value - invalid string: surrogate", 1, 0},
        {"[\"\\udc00x\"]", "syntax error while parsing value - invalid string: surrogate", 1, 0},
        {nested(json::kMaxDepth + 1), "recursion limit exceeded", 1, json::kMaxDepth + 1},
        {nested(5000), "recursion limit exceeded", 1, json::kMaxDepth + 1},
        {"{\"key\":\"x\"}\0garbage"s, "unexpected NUL byte", 1, 12},
        {"\0"s, "unexpected NUL byte", 1, 1},
        {"[1,\0]"s, "unexpected NUL byte", 1, 4},
        {"[1,}\0"s, "syntax error", 1, 4},
        {"[\"a\0b\"]"s, "syntax error while parsing value - invalid string: control character U+0000", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(unicode::to_valid_utf8(c.text.substr(0, 40)));
        auto parsed = json::parse_strict(c.text);
        ASSERT_TRUE(std::holds_alternative<json::ParseError>(parsed));
        const auto& e = std::get<json::ParseError>(parsed);
        EXPECT_EQ(e.message.rfind(c.message_start, 0), 0u) << e.message;
        EXPECT_EQ(e.line, c.line);
        if (c.column) {
            EXPECT_EQ(e.column, c.column);
        }
        EXPECT_TRUE(unicode::is_valid_utf8(e.text()));
        EXPECT_NO_THROW((void)json::Value(e.to_app_error().display()).dump());
    }
}

TEST(StrictJson, LimitsLeaveOrdinaryDocumentsAlone) {
    EXPECT_TRUE(json::parse(nested(json::kMaxDepth)).ok());
    EXPECT_EQ(json::parse("[1e308, -1e308, 18446744073709551615]").value()[0].get<double>(), 1e308);
    std::string keys = "{";
    for (int i = 0; i < 10000; ++i) keys += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    keys += "}";
    EXPECT_EQ(json::parse(keys).value().size(), 10000u);
    EXPECT_TRUE(json::parse(std::string("[\"a\\u0000b\"]")).ok());  // an escaped NUL is a character
}

// A body of `keys` keys "k0", "k1"... in objects of `per_object` keys, each object after the first
// nested in the one before under "next"; with `repeat_first_at_end`, the innermost object ends
// with its first key again. `repeat_end` is then the byte offset just past that repeated key.
struct ManyKeys {
    std::string text;
    std::size_t repeat_end = 0;
};
ManyKeys many_keys(std::size_t keys, std::size_t per_object, bool repeat_first_at_end = false) {
    ManyKeys out;
    std::size_t open = 0, first_of_object = 0;
    for (std::size_t i = 0; i < keys; ++i) {
        if (i % per_object == 0) {
            out.text += i ? ",\"next\":{" : "{";
            ++open;
            first_of_object = i;
        } else {
            out.text += ',';
        }
        out.text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    if (repeat_first_at_end) {
        out.text += ",\"k" + std::to_string(first_of_object) + "\"";
        out.repeat_end = out.text.size();
        out.text += ":true";
    }
    out.text.append(open, '}');
    return out;
}

// Objects of many keys, wide and nested, are read whole with their keys in order (the reader once
// took a time that grew with the square of an object's keys), and a repeated key is refused where
// it stands however many keys come before it; the lenient reader keeps the last value.
TEST(StrictJson, ObjectsOfManyKeysKeepTheirOrderAndTheRepeatedKeyRule) {
    struct Case {
        const char* name;
        std::size_t keys, per_object;
        bool repeated;
    };
    const Case cases[] = {
        {"10,000 keys", 10'000, 10'000, false},
        {"200,000 keys", 200'000, 200'000, false},
        {"1,000,000 keys in 500 nested objects", 1'000'000, 2'000, false},
        {"17 keys, the first again last", 17, 17, true},
        {"200,000 keys, the first again last", 200'000, 200'000, true},
        {"200,000 keys in 100 nested objects, the innermost one's first again last", 200'000, 2'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ManyKeys body = many_keys(c.keys, c.per_object, c.repeated);
        auto parsed = json::parse_strict(body.text);
        if (c.repeated) {
            ASSERT_TRUE(std::holds_alternative<json::ParseError>(parsed));
            const auto& e = std::get<json::ParseError>(parsed);
            const std::size_t first = (c.keys - 1) / c.per_object * c.per_object;
            EXPECT_EQ(e.message, "duplicate key `k" + std::to_string(first) + "`");
            EXPECT_EQ(e.line, 1u);
            EXPECT_EQ(e.column, body.repeat_end);
            // The lenient reader keeps the key's last value.
            auto lenient = json::parse_lenient(body.text);
            ASSERT_TRUE(lenient.has_value());
            const nlohmann::json* inner = &*lenient;
            while (inner->contains("next")) inner = &(*inner)["next"];
            EXPECT_EQ((*inner)["k" + std::to_string(first)], true);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<json::Value>(parsed)) << std::get<json::ParseError>(parsed).text();
        const json::Value* object = &std::get<json::Value>(parsed);
        std::size_t seen = 0;
        bool in_order = true;
        while (object) {
            const json::Value* next = nullptr;
            for (auto it = object->begin(); it != object->end(); ++it) {
                if (it.key() == "next") {
                    next = &it.value();
                    continue;
                }
                in_order = in_order && it.key() == "k" + std::to_string(seen) && it.value() == seen;
                ++seen;
            }
            object = next;
        }
        EXPECT_TRUE(in_order);
        EXPECT_EQ(seen, c.keys);
        EXPECT_EQ(json::compact(std::get<json::Value>(parsed)), body.text);
    }
}

// Every cut of a document is refused cleanly; none is taken as the whole.
TEST(StrictJson, EveryTruncationIsAnError) {
    const std::string doc = R"({"a":[1,2.5,-3e2,"x\"y\u00e9",true,null],"b":{"c":"\ud83d\ude00"}})";
    ASSERT_TRUE(json::parse(doc).ok());
    for (std::size_t n = 0; n < doc.size(); ++n) {
        SCOPED_TRACE(doc.substr(0, n));
        EXPECT_FALSE(json::parse(doc.substr(0, n)).ok());
    }
}

TEST(StrictJson, QuotedInputInAnErrorIsCutAndValidUtf8) {
    std::string huge = "[" + std::string(1 << 20, 't') + "\xff]";
    auto parsed = json::parse_strict(huge);
    ASSERT_TRUE(std::holds_alternative<json::ParseError>(parsed));
    EXPECT_LT(std::get<json::ParseError>(parsed).message.size(), 200u);
    EXPECT_EQ(unicode::to_valid_utf8("a\xff" "b\xe2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(unicode::to_valid_utf8("ok \xEF\xBF\xBD é"), "ok \xEF\xBF\xBD é");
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

// A text written alone is the string compact() writes for it, into whatever the caller holds:
// escapes, non-ASCII, invalid UTF-8 replaced, across the writer's buffer and size limits, and a
// bad text leaves nothing behind for the next one on the same thread; and the size counted for
// a tree holding it.
TEST(JsonWrite, StringsAsTheTreeWritesThem) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    const std::string straddle = std::string(511, 'a') + "\xc3\xa9" + std::string(600, 'b');
    const std::string cases[] = {
        "",
        "plain words ",
        "quote \" backslash \\ slash / tab \t",
        controls,
        std::string("nul \0 inside", 12),
        "\x7f del",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82 \xe2\x80\xa8",
        "lone continuation \x80 end",
        "cut sequence \xe2\x82",
        "\xe2\x82",
        "overlong \xc0\xaf",
        "surrogate \xed\xa0\x80",
        "beyond \xf4\x90\x80\x80",
        "\xff\xfe",
        straddle,
        std::string(64 * 1024, 'x'),
        std::string(64 * 1024 + 1, '"'),
        std::string(70'000, 'y') + "\xc3",
        "after a bad text",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        std::string out = "head:";
        json::append_string(out, text);
        EXPECT_EQ(out, "head:" + json::compact(json::Value(text)));
        // The size counted ahead is what is written.
        const json::Value tree = {{"type", "done"}, {"text", text}, {"n", {1, -2.5, nullptr, true}}};
        EXPECT_EQ(json::compact_size(tree), json::compact(tree).size());
    }
}

// The fields read in one pass are the values a parsed tree holds at the same paths, for repeated
// keys, nesting, wrong kinds and texts the lenient reader refuses.
TEST(JsonFields, SameValuesAsTheParsedTree) {
    static constexpr json::FieldPath kPaths[] = {
        {"a"}, {"a", "b"}, {"list", json::kFirst, "x", "y"}, {"list", json::kFirst}, {"n"},
    };
    const std::vector<std::string> texts = {
        R"({"a":"one","n":5})",
        R"({"a":"one","a":{"b":2},"n":-4})",
        R"({"a":{"b":"x","b":null},"n":1.5})",
        R"({"a":{"b":{"c":1}},"a":7})",
        R"({"list":[{"x":{"y":"first"}},{"x":{"y":"second"}}]})",
        R"({"list":[1,{"x":{"y":"second"}}],"n":18446744073709551615})",
        R"({"list":[[{"x":{"y":"nested"}}]],"list":[{"x":{"y":true}}]})",
        R"({"list":{"x":{"y":"not an array"}}})",
        R"({"x":{"a":"deeper a is another path"},"a":[1,2]})",
        R"(["a",{"a":1}])",
        R"("a")",
        R"({"a":"one"} trailing)",
        R"({"a":"one",})",
        std::string("{\"a\":\"one\"}\0{\"a\":2}", 20),
        std::string(600, '[') + std::string(600, ']'),
        "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}",
        // the nesting limit exactly, and one past it
        std::string(512, '[') + std::string(512, ']'),
        std::string(513, '[') + std::string(513, ']'),
        "{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}",
        "{\"a\":" + std::string(512, '[') + std::string(512, ']') + "}",
        "",
        " \t\r\n{\"a\" : \"spaced\" } \n",
        "\xEF\xBB\xBF{\"a\":\"after a byte order mark\"}",
        // escapes: a surrogate pair, lone halves, a bad escape, a raw control character
        R"({"a":"\ud83d\ude00 \u00e9 \n\t\"\\\/"})",
        R"({"a":"\ud83d"})",
        R"({"a":"\ude00"})",
        R"({"a":"\ud83d\u0041"})",
        R"({"a":"\x41"})",
        R"({"a":"\u12G4"})",
        "{\"a\":\"tab\there\"}",
        std::string("{\"a\":\"nul") + '\0' + "inside\"}",
        // invalid UTF-8 inside and outside a string
        "{\"a\":\"\xC3\x28\"}",
        "{\"a\":\"\xE2\x82\"}",
        "{\"a\":\"\xED\xA0\x80\"}",
        "{\"a\":\"\xC0\xAF\"}",
        "{\"a\":\"one\"}\xFF",
        // numbers at and beyond the edges of what 64 bits hold
        R"({"n":9223372036854775807})",
        R"({"n":9223372036854775808})",
        R"({"n":-9223372036854775808})",
        R"({"n":-9223372036854775809})",
        R"({"n":18446744073709551616})",
        R"({"n":123456789012345678901234567890})",
        R"({"n":1e400})",
        R"({"n":-1e400})",
        R"({"n":1e-400})",
        R"({"n":2.5E+3})",
        R"({"n":0.1})",
        R"({"n":01})",
        R"({"n":1.})",
        R"({"n":.5})",
        R"({"n":-})",
        R"({"n":+1})",
        R"({"n":NaN})",
        R"({"n":tru})",
        R"({"n":false,"a":null})",
        R"({"list":[],"a":{}})",
        R"({"list":[{}],"a":[]})",
        R"({"a":"cut)",
        R"({"a":)",
        R"({"a" "b"})",
        R"({'a':1})",
        R"({"a":1}{"a":2})",
        R"({"a":1} /* note */)",
        // texts larger than what the reader keeps buffers for between reads
        "{\"list\":[{\"x\":{\"y\":\"" + std::string(100000, 'y') + "\"}}],\"a\":\"big\"}",
        "{\"a\":\"" + std::string(100000, 'y'),
        "{\"a\":\"small after big\"}",
    };
    auto expected_at = [](const nlohmann::json* at, const json::FieldPath& path) -> const nlohmann::json* {
        for (std::size_t i = 0; at && i < path.size; ++i) {
            const json::FieldStep& step = path.steps[i];
            if (step.first) {
                at = at->is_array() && !at->empty() ? &at->front() : nullptr;
            } else if (at->is_object()) {
                auto it = at->find(std::string(step.key));
                at = it == at->end() ? nullptr : &*it;
            } else {
                at = nullptr;
            }
        }
        return at;
    };
    for (const auto& text : texts) {
        json::FieldReader fields(kPaths);
        const bool ok = fields.read(text);
        const auto tree = json::parse_lenient(text);
        ASSERT_EQ(ok, tree.has_value()) << text;
        for (std::size_t i = 0; i < std::size(kPaths); ++i) {
            const json::Field& got = fields[i];
            const nlohmann::json* want = tree ? expected_at(&*tree, kPaths[i]) : nullptr;
            SCOPED_TRACE(text + " path " + std::to_string(i));
            if (!want) {
                EXPECT_FALSE(got.present());
            } else if (want->is_string()) {
                ASSERT_TRUE(got.is_string());
                EXPECT_EQ(got.text, want->get<std::string>());
            } else if (want->is_object()) {
                EXPECT_TRUE(got.is_object());
            } else if (want->is_array()) {
                EXPECT_TRUE(got.is_array());
            } else if (want->is_number()) {
                EXPECT_EQ(got.number(), want->get<double>());
                EXPECT_EQ(got.count().has_value(), want->is_number_unsigned());
            } else if (want->is_boolean()) {
                EXPECT_EQ(got.kind, json::Field::Kind::Bool);
                EXPECT_EQ(got.boolean, want->get<bool>());
            } else {
                EXPECT_EQ(got.kind, json::Field::Kind::Null);
            }
        }
    }
}

}  // namespace
}  // namespace tolvarin
