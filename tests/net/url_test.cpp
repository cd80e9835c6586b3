/*
 * Checks percent-encoding and decoding with fixed inputs and outputs, including decoding each
 * encoded table row back to its input.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace tolvarin::net {
namespace {

TEST(UrlEncoding, PathSegmentsAndQueryValuesKeepOnlyUnreservedBytes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc-XYZ_0.9~", "abc-XYZ_0.9~"},
        {"a/b", "a%2Fb"},
        {"..", ".."},  // harmless alone: it cannot contain a slash
        {"../../admin", "..%2F..%2Fadmin"},
        {"a b+c", "a%20b%2Bc"},
        {"q?x=1&y#z", "q%3Fx%3D1%26y%23z"},
        {"100%", "100%25"},
        {"é", "%C3%A9"},
        {std::string("a\0b", 3), "a%00b"},
        {"\r\n", "%0D%0A"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
        EXPECT_EQ(encode_query_value(c.in), c.out) << c.in;
        EXPECT_EQ(percent_decode(c.out), c.in) << c.out;
    }
}

TEST(UrlEncoding, QueryStringEncodesNamesAndValuesInOrder) {
    // An empty value still keeps its "=", and a space becomes "%20" rather than "+".
    EXPECT_EQ(query_string({{"q", "a&b=c"}, {"lang", "ru"}, {"x y", ""}}), "q=a%26b%3Dc&lang=ru&x%20y=");
    EXPECT_EQ(query_string({}), "");
}

TEST(UrlEncoding, DecodeKeepsMalformedEscapes) {
    EXPECT_EQ(percent_decode("%"), "%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    // "%zz" has no hex digits and stays as it is; decoding then goes on, so "%41" still becomes
    // "A".
    EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
    // A plus is not turned into a space, matching the encoder, which writes "%2B" for a plus.
    EXPECT_EQ(percent_decode("a+b"), "a+b");
}

}  // namespace
}  // namespace tolvarin::net
