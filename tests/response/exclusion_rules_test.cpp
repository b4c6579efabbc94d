/*
 * Checks the exclusion helpers of network isolation with table-driven cases. classifyExclusion
 * sorts a text into IPv4, IPv6 or Invalid, and isValidPrefixLength judges a prefix per address
 * family. describeRefusedExclusions turns refused values into one bounded, escaped message,
 * exclusionDifference is a sorted multiset difference, and buildExclusionBatch writes insert or
 * delete rules as one filter-table batch.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

#include "response/isolation/exclusion_rules.h"

namespace {

using Agent::ExclusionKind;

// A value passes only as a whole address or address/prefix with nothing around it. The Invalid
// rows cover prefixes above 32 or 128, empty or non-digit prefixes, prefixes too large for any
// integer, leading zeros, signs, spaces, newlines, commas, a NUL kept by the explicit length 11,
// zone suffixes, host names and short dotted forms. A bare address and /0 pass for both families.
TEST(ExclusionRulesTest, ClassifiesValuesByFamilyAndRefusesWhatIsNoRange) {
    const struct {
        std::string value;
        ExclusionKind kind;
    } cases[] = {
        {"10.0.0.0/8", ExclusionKind::Ipv4},
        {"10.0.0.1", ExclusionKind::Ipv4},
        {"10.0.0.0/32", ExclusionKind::Ipv4},
        {"10.0.0.0/29", ExclusionKind::Ipv4},
        {"2001:db8::/32", ExclusionKind::Ipv6},
        {"::ffff:10.0.0.1", ExclusionKind::Ipv6},
        {"fd00::/128", ExclusionKind::Ipv6},
        {"10.0.0.0/33", ExclusionKind::Invalid},
        {"10.0.0.0/", ExclusionKind::Invalid},
        {"10.0.0.0/x", ExclusionKind::Invalid},
        {"10.0.0.0/99999999999", ExclusionKind::Invalid},
        {"10.0.0.0/4294967304", ExclusionKind::Invalid},  // 2^32 + 8 must not wrap to 8
        {"/24", ExclusionKind::Invalid},
        {"", ExclusionKind::Invalid},
        {"reg.example.com", ExclusionKind::Invalid},
        {"fd00::/129", ExclusionKind::Invalid},
        {std::string("10.0.0.1\0/8", 11), ExclusionKind::Invalid},
        {std::string("10.0.0.0/8\0", 11), ExclusionKind::Invalid},
        // Nothing may follow the range: the firewall programs would read a second value, a
        // second argument or a second input line out of it.
        {"10.1.1.1/8,10.2.2.2", ExclusionKind::Invalid},
        {"10.0.0.0/8x", ExclusionKind::Invalid},
        {"10.0.0.0/24x", ExclusionKind::Invalid},
        {"10.0.0.0/1A", ExclusionKind::Invalid},  // a letter is no digit, even below 32
        {"1.2.3.4/32\n", ExclusionKind::Invalid},
        {"1.2.3.4\n", ExclusionKind::Invalid},
        {"1.2.3.4/32 -j DROP", ExclusionKind::Invalid},
        {"1.2.3.4 ", ExclusionKind::Invalid},
        {" 1.2.3.4", ExclusionKind::Invalid},
        {"10.0.0.0/8/8", ExclusionKind::Invalid},
        {"10.0.0.0/+8", ExclusionKind::Invalid},
        {"10.0.0.0/-0", ExclusionKind::Invalid},
        {"10.0.0.0/010", ExclusionKind::Invalid},  // octal to the firewall programs
        {"10.0.0.0/08", ExclusionKind::Invalid},   // a leading zero of two digits too
        {"10.0.0.0/00", ExclusionKind::Invalid},
        {"fd00::/064", ExclusionKind::Invalid},
        {"10.0.0.0/10", ExclusionKind::Ipv4},  // a zero that does not lead
        {"10.0.0.0/0", ExclusionKind::Ipv4},
        {"0.0.0.0/0", ExclusionKind::Ipv4},
        {"fd00::/0", ExclusionKind::Ipv6},
        {"fd00::/1280", ExclusionKind::Invalid},
        {"fd00::/64,fd01::", ExclusionKind::Invalid},
        {"fe80::1%eth0", ExclusionKind::Invalid},
        {"010.0.0.1", ExclusionKind::Invalid},
        {"1.2.3", ExclusionKind::Invalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Agent::classifyExclusion(c.value), c.kind) << c.value;
    }
}

// A prefix length is one only for the two address families; any other is refused.
TEST(ExclusionRulesTest, APrefixLengthOfAnotherFamilyIsRefused) {
    // The second argument is the text's length, one byte here; the same "8" passes for AF_INET and
    // AF_INET6 and fails for AF_UNIX, so another family fails whatever its digits.
    EXPECT_TRUE(Agent::isValidPrefixLength("8", 1, AF_INET));
    EXPECT_TRUE(Agent::isValidPrefixLength("8", 1, AF_INET6));
    EXPECT_FALSE(Agent::isValidPrefixLength("8", 1, AF_UNIX));
}

TEST(ExclusionRulesTest, RefusedValuesAreNamedByIndexEscapedAndBounded) {
    using namespace std::string_literals;
    EXPECT_EQ(Agent::describeRefusedExclusions({"10.0.0.0/8", "fd00::/8"}), "");
    EXPECT_EQ(Agent::describeRefusedExclusions({}), "");
    EXPECT_EQ(Agent::describeRefusedExclusions(
                  {"10.0.0.0/8", "bogus", "fd00::/8", "1.2.3.4/32\n-j DROP"s, "a,b"}),
              "refused exclusions: [1] 'bogus', [3] '1.2.3.4/32\\n-j DROP', [4] 'a,b'");

    // A hostile order: many values, each huge and full of control bytes.
    std::vector<std::string> values(100, std::string(10000, '\x1b'));
    // With the one valid value at index 0, the 100 bad ones take indices 1 to 100; ten are listed,
    // [1] through [10], and the other 90 are only counted, hence the ending " and 90 more".
    values.insert(values.begin(), "10.0.0.1");
    const std::string text = Agent::describeRefusedExclusions(values);
    // rfind at position 0 is a starts-with test: the first listed value must open with its byte
    // escaped as \x1b, not raw.
    EXPECT_EQ(text.rfind("refused exclusions: [1] '\\x1b", 0), 0u) << text.substr(0, 80);
    EXPECT_NE(text.find("[10] '"), std::string::npos);
    EXPECT_EQ(text.find("[11] '"), std::string::npos);
    // Each listed value is cut short and marked with its full size, which with the count keeps the
    // text under 4096 bytes though the input holds a million.
    EXPECT_NE(text.find("... (10000 bytes)'"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 12), " and 90 more");
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_LT(text.size(), 4096u);

    // At the bound every refusal is listed and nothing is left to count; one more is counted.
    const struct {
        size_t refused;
        const char* ending;
    } bounds[] = {
        {Agent::kMaxListedRefusals, "[9] 'x9'"},
        {Agent::kMaxListedRefusals + 1, "[9] 'x9' and 1 more"},
    };
    // These endings need kMaxListedRefusals to be 10: with ten values x0 to x9 all are listed, the
    // last as [9]; with eleven, x10 is left out and counted as 1 more. No [10] appears in either.
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.refused);
        std::vector<std::string> bad;
        for (size_t i = 0; i < b.refused; ++i) {
            bad.push_back("x" + std::to_string(i));
        }
        const std::string described = Agent::describeRefusedExclusions(bad);
        EXPECT_EQ(described.find("[10] '"), std::string::npos) << described;
        const std::string ending(b.ending);
        ASSERT_GE(described.size(), ending.size()) << described;
        EXPECT_EQ(described.substr(described.size() - ending.size()), ending) << described;
    }
}

// One entry of a is removed per matching entry of b: two copies less one leave one, one less two
// leave none. The result is in string order, so "10" precedes "10.0" and "10.1".
TEST(ExclusionRulesTest, DifferenceCountsDuplicatesAndComesOutSorted) {
    using List = std::vector<std::string>;
    const struct {
        List a;
        List b;
        List expected;
    } cases[] = {
        {{"10.0.0.2", "10.0.0.1"}, {"10.0.0.3", "10.0.0.2"}, {"10.0.0.1"}},
        {{"10.0.0.3", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}, {"10.0.0.3"}},
        {{"10.0.0.1", "10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1"}},
        {{"10.0.0.1"}, {"10.0.0.1", "10.0.0.1"}, {}},
        {{"10.1", "10", "10.0"}, {}, {"10", "10.0", "10.1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Agent::exclusionDifference(c.a, c.b), c.expected);
    }
}

// The rules sit between a *filter header and a COMMIT line; each value gives an INPUT rule with
// -s, then an OUTPUT rule with -d, in the given order, and true turns every -I into -D.
TEST(ExclusionRulesTest, ABatchHoldsTheSameRulesAsTheCommandsInTheirOrder) {
    const std::string marked = " -j ACCEPT -m comment --comment ombrel-isolate\n";
    EXPECT_EQ(Agent::buildExclusionBatch({"10.0.0.0/8", "fd00::1"}, false),
              "*filter\n-I INPUT -s 10.0.0.0/8" + marked + "-I OUTPUT -d 10.0.0.0/8" + marked +
                  "-I INPUT -s fd00::1" + marked + "-I OUTPUT -d fd00::1" + marked + "COMMIT\n");
    EXPECT_EQ(
        Agent::buildExclusionBatch({"10.0.0.1"}, true),
        "*filter\n-D INPUT -s 10.0.0.1" + marked + "-D OUTPUT -d 10.0.0.1" + marked + "COMMIT\n");
}

}  // namespace
