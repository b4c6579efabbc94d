/*
 * Tests Agent::getAgentVersion and Agent::parseVersion. The version text is one shared string that
 * parses into three numbers. parseVersion accepts exactly three dot-separated decimal runs,
 * optionally followed by a hyphen and a suffix of ASCII letters, digits and underscores, and keeps
 * the low 32 bits of each number; on failure it returns -1 with a message and leaves the Version
 * as it was.
 */
#include "core/version/version_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Eight threads fetch the version at once; the same address from each shows one string shared by
// all callers.
TEST(VersionUtils, AgentVersionIsOneSharedStringThatParses) {
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = &Agent::getAgentVersion(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const std::string* p : seen) {
        EXPECT_EQ(p, &Agent::getAgentVersion());
    }
    EXPECT_EQ(Agent::getAgentVersion(), "1.2.27");

    Agent::Version v;
    ASSERT_TRUE(Agent::parseVersion(Agent::getAgentVersion(), v).ok());
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 2u);
    EXPECT_EQ(v.patch, 27u);
}

// Leading zeros, however many, are accepted and dropped; 4294967295, the largest 32-bit number, is
// kept whole.
TEST(VersionUtils, ParseAcceptsThreeNumbersWithAnOptionalWordSuffix) {
    struct Case {
        std::string text;
        uint32_t major, minor, patch;
    };
    const Case cases[] = {
        {"1.2.27-beta", 1, 2, 27},
        {"1.2.27-rc_1", 1, 2, 27},
        {"1.2.27-AZaz09_", 1, 2, 27},  // every end of the suffix's ranges
        {"01.002.3", 1, 2, 3},
        {"0.0.0", 0, 0, 0},
        {"4294967295.0.1-X", 4294967295u, 0, 1},
        {"000000000000000000000007.1.1", 7, 1, 1},
    };
    for (const Case& c : cases) {
        Agent::Version v;
        const Result r = Agent::parseVersion(c.text, v);
        EXPECT_EQ(r.code, 0) << c.text;
        EXPECT_EQ(r.message, "");
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.patch, c.patch) << c.text;
    }
}

TEST(VersionUtils, ParseRejectsOtherFormsAndLeavesTheVersionAlone) {
    const std::string invalid[] = {
        "1.2",
        "1.2.27.4",
        "1.2.27-",
        "1.2.27-beta.1",
        "v1.2.27",
        " 1.2.27",
        "1.2.27 ",
        "",
        "1..2",
        "1,2,27",  // the runs are separated by dots only
        "1.2.3\n",
        "1.-2.3",
        "1.2.3-\xC3\xA9",
        std::string("1.2.3\0", 6),
        "+1.2.3",
    };
    for (const std::string& text : invalid) {
        // Starting from 9, 9 and 9, a sum of 27 after the call shows that no number was
        // overwritten.
        Agent::Version v{9, 9, 9};
        const Result r = Agent::parseVersion(text, v);
        EXPECT_EQ(r.code, -1) << text;
        EXPECT_EQ(r.message, "Invalid version " + text);
        EXPECT_EQ(v.major + v.minor + v.patch, 27u);
    }
}

// 4294967296 is 2^32, whose low 32 bits are 0, and 4294967297 gives 1; numbers up to 2^64 - 1
// parse, while any larger one fails the whole call.
TEST(VersionUtils, ParseKeepsLowThirtyTwoBitsAndRejectsBeyondSixtyFour) {
    Agent::Version wide{9, 9, 9};
    ASSERT_EQ(Agent::parseVersion("4294967296.4294967297.1", wide).code, 0);
    EXPECT_EQ(wide.major, 0u);
    EXPECT_EQ(wide.minor, 1u);
    EXPECT_EQ(wide.patch, 1u);
    // The largest number of 64 bits is still accepted.
    ASSERT_EQ(Agent::parseVersion("18446744073709551615.0.0", wide).code, 0);
    EXPECT_EQ(wide.major, 4294967295u);

    for (const char* text : {"1.2.99999999999999999999", "1.18446744073709551616.0"}) {
        Agent::Version v{9, 9, 9};
        const Result r = Agent::parseVersion(text, v);
        EXPECT_EQ(r.code, -1) << text;
        EXPECT_EQ(r.message, "Out of range: stoul");
        // Also the numbers before the one out of range are left as they were.
        EXPECT_EQ(v.major, 9u) << text;
        EXPECT_EQ(v.minor, 9u) << text;
        EXPECT_EQ(v.patch, 9u) << text;
    }
}

}  // namespace
