/*
 * Table-driven tests for the string helpers in Agent: ASCII case mapping, trimming, quote
 * stripping, prefix checks, split, splitPair, tokenize, byteSum, errorText, toHex, the JSON
 * getters and escapeForLog. The cases aim at the edges: embedded NUL bytes, bytes above 0x7F,
 * empty inputs and delimiters, limits of zero and below, and numbers outside the int range.
 * Several tests also pin the exact form of the results, such as views that point into the caller's
 * text and the suffix added to a cut log text.
 */
#include "shared/string_utils.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using Views = std::vector<std::string_view>;
using Texts = std::vector<std::string>;

TEST(StringUtils, CaseMappingTouchesOnlyAsciiLetters) {
    // Bytes above 0x7F are not letters to these functions and stay as they are.
    const std::string mixed = "aZ09-_\xC4\xE4 {}";
    EXPECT_EQ(Agent::toUpper(mixed), "AZ09-_\xC4\xE4 {}");
    EXPECT_EQ(Agent::toLower(mixed), "az09-_\xC4\xE4 {}");
    // The embedded NUL shows the whole length is mapped, not just the bytes before the first NUL.
    EXPECT_EQ(Agent::toUpper(std::string("\0a", 2)), std::string("\0A", 2));
    // Both ends of each letter range, and the bytes just outside them.
    EXPECT_EQ(Agent::toUpper("`az{@AZ["), "`AZ{@AZ[");
    EXPECT_EQ(Agent::toLower("@AZ[`az{"), "@az[`az{");
}

TEST(StringUtils, TrimRemovesOnlyTheSixAsciiWhiteSpaceBytes) {
    struct Case {
        std::string in, left, right, both;
    };
    // Only space, tab, newline, vertical tab, form feed and carriage return are trimmed; 0xA0 and
    // NUL stay.
    const Case cases[] = {
        {" \t\n\v\f\r", "", "", ""},
        {"", "", "", ""},
        {"line\r", "line\r", "line", "line"},
        {"\t a b \n", "a b \n", "\t a b", "a b"},
        {"x\xA0", "x\xA0", "x\xA0", "x\xA0"},
        {"\xA0x", "\xA0x", "\xA0x", "\xA0x"},
        {std::string("\0x\0", 3), std::string("\0x\0", 3), std::string("\0x\0", 3),
         std::string("\0x\0", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Agent::trimLeft(c.in), c.left);
        EXPECT_EQ(Agent::trimRight(c.in), c.right);
        EXPECT_EQ(Agent::trim(c.in), c.both);
    }
}

TEST(StringUtils, StripQuotesDropsOneQuoteAtEachEnd) {
    // Each end loses at most one double quote, on its own: a lone "\"" becomes empty, single
    // quotes stay and a quote inside the text stays.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"\"", ""},   {"\"\"", ""},           {"\"a\"", "a"},
        {"a\"", "a"},     {"\"a", "a"}, {"\"\"a\"\"", "\"a\""}, {"'a'", "'a'"},
        {"a\"b", "a\"b"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(Agent::stripQuotes(in), out) << in;
    }
}

TEST(StringUtils, StartsWithComparesThePrefixBytesAtTheStart) {
    const struct {
        std::string_view text, prefix;
        bool expected;
    } cases[] = {
        {"abc", "ab", true},  {"abc", "abc", true},  {"abc", "", true},   {"", "", true},
        {"ab", "abc", false}, {"abd", "abc", false}, {"xab", "ab", false}, {"", "a", false},
        {std::string_view("a\0b", 3), std::string_view("a\0", 2), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Agent::startsWith(c.text, c.prefix), c.expected) << c.text << " / " << c.prefix;
    }
}

TEST(StringUtils, SplitSkipsEmptySegmentsAndLetsTheLastStepTakeTheRest) {
    struct Case {
        std::string text;
        std::string delimiter;
        bool keep;
        int32_t maxParts;
        Views expected;
    };
    // An empty segment is dropped but still uses up one of maxParts steps, so ",a" with 1 gives
    // nothing and "a,,b" with 2 gives only "a". A non-empty segment on the last step runs to the
    // end of the text, so "a,b,c" with 2 gives "a" and "b,c". An empty delimiter, or a limit of
    // zero or below, gives no parts at all.
    const Case cases[] = {
        {"a,b,c", ",", false, 9999, {"a", "b", "c"}},
        {",a,,b,", ",", false, 9999, {"a", "b"}},
        {"a,b,c", ",", false, 2, {"a", "b,c"}},
        {"a,,b", ",", false, 2, {"a"}},
        {",a", ",", false, 1, {}},
        {"a,b", ",", false, 1, {"a,b"}},
        {"", ",", false, 9999, {}},
        {"a,b", ",", false, 0, {}},
        {"a,b", ",", false, -1, {}},
        {"a,b", "", false, 9999, {}},
        {"a;b", ";", true, 9999, {"a;", "b"}},
        {"a::b::c", "::", true, 9999, {"a:", "b:", "c"}},
        {"a::b::c", "::", false, 9999, {"a", "b", "c"}},
        {"a::b::c", "::", true, 2, {"a:", "b::c"}},
        {"ab", "abc", false, 9999, {"ab"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " | " + c.delimiter + " | " + std::to_string(c.maxParts));
        EXPECT_EQ(Agent::split(c.text, c.delimiter, c.keep, c.maxParts), c.expected);
    }
}

TEST(StringUtils, SplitReturnsViewsIntoTheCallersText) {
    const std::string text = "key=value";
    const auto parts = Agent::split(text, "=", false, 2);
    ASSERT_EQ(parts.size(), 2u);
    // The parts are views into text, not copies; "value" starts 4 bytes in, and the views become
    // invalid once text is destroyed.
    EXPECT_EQ(parts[0].data(), text.data());
    EXPECT_EQ(parts[1].data(), text.data() + 4);
}

TEST(StringUtils, SplitPairFollowsTheTwoStepSplit) {
    struct Case {
        std::string text;
        std::string_view before, after;
    };
    // These follow split with two parts: "=value" drops the empty first segment, so "value" comes
    // first, and in "a==b" the empty second segment uses up the last step, so nothing follows.
    const Case cases[] = {
        {"key=value", "key", "value"},
        {"k=v=w", "k", "v=w"},
        {"key", "key", ""},
        {"key=", "key", ""},
        {"=value", "value", ""},
        {"a==b", "a", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const auto [before, after] = Agent::splitPair(c.text, "=");
        EXPECT_EQ(before, c.before) << c.text;
        EXPECT_EQ(after, c.after) << c.text;
    }
}

TEST(StringUtils, TokenizeKeepsOrDropsEmptyItems) {
    struct Case {
        std::string text;
        bool skipEmpty;
        Texts expected;
    };
    // A trailing delimiter adds no final empty item: "a,b," gives two items and ",," gives two
    // empty ones, not three.
    const Case cases[] = {
        {"a,,b", false, {"a", "", "b"}},
        {"a,,b", true, {"a", "b"}},
        {"a,b,", false, {"a", "b"}},
        {",", false, {""}},
        {",", true, {}},
        {",a", false, {"", "a"}},
        {"", false, {}},
        {"abc", false, {"abc"}},
        {",,", false, {"", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Agent::tokenize(c.text, ',', c.skipEmpty), c.expected)
            << c.text << " skipEmpty=" << c.skipEmpty;
    }
}

// Worked sums: "ab" is 97 + 98 = 195; the item "c" adds a space and 'c', 32 + 99, for 326; two
// empty items add 32 each.
TEST(StringUtils, ByteSumCountsSignedBytesAndASpacePerItem) {
    EXPECT_EQ(Agent::byteSum("ab", {}), 195);
    EXPECT_EQ(Agent::byteSum("ab", {"c"}), 326);
    EXPECT_EQ(Agent::byteSum("", {"", ""}), 64);
    EXPECT_EQ(Agent::byteSum("", {}), 0);
    // Bytes count as signed values, so 0xFF adds -1 and 0x80 adds -128.
    EXPECT_EQ(Agent::byteSum("\xFF", {}), -1);
    EXPECT_EQ(Agent::byteSum("\x80", {"\x80"}), -128 - 128 + 32);
    // Equal to the sum of the text with each item joined by a space.
    EXPECT_EQ(Agent::byteSum("/bin/sh", {"-c", "ls \xC3\xA9"}),
              Agent::byteSum("/bin/sh -c ls \xC3\xA9", {}));
}

TEST(StringUtils, ErrorTextIsTheSystemsTextForTheNumber) {
    // The expected texts are those of the GNU C library's strerror, including its format for
    // unknown numbers.
    EXPECT_EQ(Agent::errorText(ENOENT), "No such file or directory");
    EXPECT_EQ(Agent::errorText(0), "Success");
    EXPECT_EQ(Agent::errorText(99999), "Unknown error 99999");
}

TEST(StringUtils, ToHexWritesTwoDigitsPerByteWithOptionalSeparator) {
    const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x9C};
    // The third argument selects lower case; a '\0' separator puts nothing between the digits.
    EXPECT_EQ(Agent::toHex(bytes, 2, true, '\0'), "0aff");
    EXPECT_EQ(Agent::toHex(bytes, 2, false, ':'), "0A:FF");
    EXPECT_EQ(Agent::toHex(bytes, 4, true, ' '), "0a ff 00 9c");
    EXPECT_EQ(Agent::toHex(bytes, 1, false, ':'), "0A");
    EXPECT_EQ(Agent::toHex(bytes, 0, true, '\0'), "");
    EXPECT_EQ(Agent::toHex(nullptr, 0, false, ':'), "");
}

TEST(StringUtils, JsonGettersReturnOnlyValuesOfTheirOwnType) {
    rapidjson::Document doc;
    // The document holds an embedded NUL, a duplicated name, an empty name and numbers beyond the
    // int range, each for one case below.
    const std::string json = R"({"s":"text","nul":"ab\u0000cd","num":5,"neg":-7,
        "big":3000000000,"huge":4294967297,"real":5.0,"max":2147483647,"min":-2147483648,
        "over":18446744073709551615,"t":true,"n":null,"a":[1],"o":{"x":1},"dup":"first",
        "dup":"second","":"empty name"})";
    ASSERT_FALSE(doc.Parse(json.c_str()).HasParseError());

    EXPECT_EQ(Agent::getJsonString(doc, "s"), "text");
    // The value stops at its embedded NUL.
    EXPECT_EQ(Agent::getJsonString(doc, "nul"), "ab");
    // With a duplicated name, the first member wins.
    EXPECT_EQ(Agent::getJsonString(doc, "dup"), "first");
    EXPECT_EQ(Agent::getJsonString(doc, ""), "empty name");
    // Names match byte for byte, so case and trailing spaces matter, and any other value type
    // gives "".
    for (const char* name : {"num", "t", "n", "a", "o", "missing", "S", "s "}) {
        EXPECT_EQ(Agent::getJsonString(doc, name), "") << name;
    }

    EXPECT_EQ(Agent::getJsonInt(doc, "num"), 5);
    EXPECT_EQ(Agent::getJsonInt(doc, "neg"), -7);
    EXPECT_EQ(Agent::getJsonInt(doc, "max"), 2147483647);
    EXPECT_EQ(Agent::getJsonInt(doc, "min"), -2147483647 - 1);
    // Unsigned values keep their low 32 bits: 3000000000 - 4294967296 = -1294967296, and
    // 4294967297 - 4294967296 = 1.
    EXPECT_EQ(Agent::getJsonInt(doc, "big"), -1294967296);
    EXPECT_EQ(Agent::getJsonInt(doc, "huge"), 1);
    // A value beyond the 64-bit signed range, or a real number even when whole, gives 0.
    for (const char* name : {"over", "real", "s", "t", "n", "a", "o", "missing"}) {
        EXPECT_EQ(Agent::getJsonInt(doc, name), 0) << name;
    }
}

}  // namespace

TEST(StringUtils, EscapeForLogKeepsOutsideTextOnOneReadableLine) {
    struct Case {
        std::string input;
        size_t bound;
        std::string expected;
    };
    // Control bytes become escapes and backslashes are doubled, so one entry stays on one line.
    // Ill-formed UTF-8 becomes the three-byte replacement character. A text longer than the bound
    // is cut and gets its full length in bytes; a text exactly at the bound is kept whole.
    const std::vector<Case> cases = {
        {"plain text", 512, "plain text"},
        {"line1\nforged\r\tend", 512, "line1\\nforged\\r\\tend"},
        {std::string("a\0b", 3), 512, "a\\0b"},
        {"back\\slash", 512, "back\\\\slash"},
        {"\x01\x1f\x7f", 512, "\\x01\\x1f\\x7f"},
        {"caf\xc3\xa9", 512, "caf\xc3\xa9"},
        {"bad\xff", 512, "bad\xef\xbf\xbd"},
        {"abcdefgh", 4, "abcd... (8 bytes)"},
        {"abcd", 4, "abcd"},
        {"ab\xc3\xa9", 3, "ab\xef\xbf\xbd... (4 bytes)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Agent::escapeForLog(c.input, c.bound), c.expected) << c.input;
    }
    // Without a bound given, a text is cut at 512 bytes.
    EXPECT_EQ(Agent::escapeForLog(std::string(600, 'a')), std::string(512, 'a') + "... (600 bytes)");
}
