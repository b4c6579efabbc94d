#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "response/isolation/exclusion_rules.h"

namespace {

using Agent::ExclusionKind;

TEST(ExclusionRulesTest, ClassifiesValuesByFamilyAndRefusesWhatIsNoRange) {
    const struct {
        std::string value;
        ExclusionKind kind;
    } cases[] = {
        {"10.0.0.0/8", ExclusionKind::Ipv4},
        {"10.0.0.1", ExclusionKind::Ipv4},
        {"10.0.0.0/32", ExclusionKind::Ipv4},
        {"10.0.0.0/24x", ExclusionKind::Ipv4},  // left to the firewall program to refuse
        {"2001:db8::/32", ExclusionKind::Ipv6},
        {"::ffff:10.0.0.1", ExclusionKind::Ipv6},
        {"fd00::/128", ExclusionKind::Ipv6},
        {"10.0.0.0/33", ExclusionKind::Invalid},
        {"10.0.0.0/", ExclusionKind::Invalid},
        {"10.0.0.0/x", ExclusionKind::Invalid},
        {"10.0.0.0/99999999999", ExclusionKind::Invalid},
        {"/24", ExclusionKind::Invalid},
        {"", ExclusionKind::Invalid},
        {"reg.example.com", ExclusionKind::Invalid},
        {"fd00::/129", ExclusionKind::Invalid},
        {std::string("10.0.0.1\0/8", 11), ExclusionKind::Invalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Agent::classifyExclusion(c.value), c.kind) << c.value;
    }
}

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

}  // namespace
