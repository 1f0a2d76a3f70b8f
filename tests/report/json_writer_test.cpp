// The JSON writer: separators, escapes, bytes that are not UTF-8, and numbers, checked byte for
// byte and read back by a JSON parser.
#include "views/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace {

using korvane::views::JsonWriter;

// The writer appends straight to the string it is given, so the result is complete once string()
// returns, with no closing call.
std::string quoted(std::string_view text) {
    std::string out;
    JsonWriter(out).string(text);
    return out;
}

TEST(JsonWriter, SeparatesMembersAndNestsContainers) {
    std::string out;
    JsonWriter w(out);
    // The calls name no commas or colons: the writer must place them itself, including after the
    // empty containers nested in "b".
    w.beginObject();
    w.key("a");
    w.integer(-3);
    w.key("b");
    w.beginArray();
    w.beginObject();
    w.endObject();
    w.beginArray();
    w.endArray();
    w.boolean(true);
    w.null();
    w.endArray();
    w.key("c");
    w.number(0.25);
    w.endObject();
    EXPECT_EQ(out, R"({"a":-3,"b":[{},[],true,null],"c":0.25})");
    EXPECT_EQ(nlohmann::json::parse(out)["b"].size(), 4u);
}

TEST(JsonWriter, EscapesTextAndReplacesBytesThatAreNotUtf8) {
    // Each byte that is not part of valid UTF-8 becomes its own U+FFFD, so the three-byte
    // surrogate gives three. The control-character case passes its length because a NUL would
    // otherwise end the text.
    const struct {
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
        {std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"kv\xff\xfe", "\"kv\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},           // overlong '/'
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
        {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},           // cut short
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const std::string out = quoted(c.text);
        EXPECT_EQ(out, c.expected);
        EXPECT_TRUE(nlohmann::json::accept(out));
    }
}

TEST(JsonWriter, NumbersReadBackExactlyAndNonFiniteIsNull) {
    // 5e-324 is the smallest positive double; the comparison is exact, so a digit too few fails.
    for (double v : {0.1, 1.000012, 1e-7, 123456789.125, -2.5e300, 5e-324}) {
        std::string out;
        JsonWriter(out).number(v);
        EXPECT_EQ(nlohmann::json::parse(out).get<double>(), v) << out;
    }
    std::string out;
    JsonWriter w(out);
    w.beginArray();
    // JSON has no NaN or infinity. INT64_MIN is included because its magnitude does not fit in
    // int64_t.
    w.number(NAN);
    w.number(INFINITY);
    w.integer(INT64_MIN);
    w.endArray();
    EXPECT_EQ(out, "[null,null,-9223372036854775808]");
}

}  // namespace
