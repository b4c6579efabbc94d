#include "capture/process/process_chain_map.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int64_t kShell = 500;
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kStart = 7'000'000'000ULL;

TEST(ProcessChainMap, NewChainIdPacksPidCreateTimeAndParent) {
    ProcessChainMap map;
    EXPECT_EQ(map.join(1, 256, (1u << 20) - 1), (1ULL << 48) + 256);
    // Only the low 16 bits of the pid survive; the create time counts from bit 20 upward.
    EXPECT_EQ(ProcessChainMap::makeChainId(0x10002, 0, 3ULL << 20), (2ULL << 48) ^ (3ULL << 20));
}

TEST(ProcessChainMap, PipelineSiblingsShareAChainWithin10Ms) {
    ProcessChainMap map;
    const uint64_t first = map.join(1000, kShell, kStart);
    EXPECT_EQ(map.join(1001, kShell, kStart + 3 * kMs), first);
    EXPECT_EQ(map.join(1003, kShell, kStart - 9 * kMs), first) << "the window applies both ways";

    // 40 ms later: a new chain replaces the shell's old one.
    const uint64_t later = map.join(1010, kShell, kStart + 40 * kMs);
    EXPECT_NE(later, first);
    EXPECT_EQ(map.join(1011, kShell, kStart + 41 * kMs), later);
}

TEST(ProcessChainMap, TheJoinWindowEndsJustBefore10Ms) {
    const struct {
        int64_t offsetNs;
        bool joins;
    } cases[] = {
        {10 * kMs - 1, true},
        {10 * kMs, false},
        {-static_cast<int64_t>(10 * kMs - 1), true},
        {-static_cast<int64_t>(10 * kMs), false},
    };
    for (const auto& c : cases) {
        ProcessChainMap map;
        const uint64_t chain = map.join(1000, kShell, kStart);
        EXPECT_EQ(map.join(1001, kShell, kStart + c.offsetNs) == chain, c.joins) << c.offsetNs;
    }
}

TEST(ProcessChainMap, AfterEveryMemberLeftOnlyAnAdjacentPidJoins) {
    struct Case {
        int64_t pid;
        bool joins;
    };
    for (const Case& c :
         {Case{1001, true}, Case{999, true}, Case{1002, false}, Case{1500, false}}) {
        ProcessChainMap map;
        const uint64_t chain = map.join(1000, kShell, kStart);
        map.leave(1000, kShell);
        const uint64_t id = map.join(c.pid, kShell, kStart + 5 * kMs);
        EXPECT_EQ(id == chain, c.joins) << "pid " << c.pid;
    }
}

// `a | b | c`: pids of one pipeline need not be consecutive on a busy host, and its members end
// in any order. While one member is still running, a late sibling joins whatever its pid.
TEST(ProcessChainMap, ALateSiblingJoinsWhileAnyMemberRuns) {
    constexpr int64_t kA = 1000;
    constexpr int64_t kB = 1003;  // another process forked between a and b
    struct Case {
        const char* name;
        std::vector<int64_t> left;  // members that ended before the late sibling started
        int64_t latePid;
        bool joins;
    };
    const Case cases[] = {
        {"a ended, b runs", {kA}, 1007, true},
        {"b ended, a runs", {kB}, 1007, true},
        {"both ended, a pid next to none", {kA, kB}, 1007, false},
        {"both ended, a pid next to b", {kA, kB}, kB + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessChainMap map;
        const uint64_t chain = map.join(kA, kShell, kStart);
        ASSERT_EQ(map.join(kB, kShell, kStart + kMs), chain);
        for (const int64_t pid : c.left) {
            EXPECT_EQ(map.leave(pid, kShell), 0u);
        }
        EXPECT_EQ(map.join(c.latePid, kShell, kStart + 3 * kMs) == chain, c.joins);
    }
}

// The shell that runs a pipeline may itself be a member of its parent's chain (a subshell in a
// pipeline); its own pipeline's chain outlives it, as only a shell whose parent has no chain takes
// its chain with it.
TEST(ProcessChainMap, AShellInAChainOfItsParentLeavesItsOwnChainBehind) {
    constexpr int64_t kGrandparent = 400;
    ProcessChainMap map;
    map.join(kShell, kGrandparent, kStart - 50 * kMs);
    const uint64_t chain = map.join(1000, kShell, kStart);
    EXPECT_EQ(map.leave(kShell, kGrandparent), 0u);
    EXPECT_EQ(map.join(1005, kShell, kStart + kMs), chain);
}

TEST(ProcessChainMap, LeavingParentWithoutChainOfItsOwnDropsItsChain) {
    ProcessChainMap map;
    const uint64_t chain = map.join(1000, kShell, kStart);
    EXPECT_EQ(map.leave(kShell, 1), 0u);  // the shell ends; its parent (1) has no chain
    EXPECT_NE(map.join(1001, kShell, kStart + kMs), chain)
        << "a fresh chain after the old one was dropped";

    EXPECT_EQ(map.leave(4242, 4241), 0u) << "a process in no chain changes nothing";
}

// Chains left behind by shells that ended under a parent with a chain of its own stay; past the
// bound the ones that started first go, and the newest still take their siblings.
TEST(ProcessChainMap, ChainsPastTheBoundGoEarliestStartFirst) {
    ProcessChainMap map;
    const int count = static_cast<int>(ProcessChainMap::kMaxChains) + 1;
    // Parent pids fall as the starts go on, so an order by pid is the reverse of the starts.
    constexpr int64_t kHighestParent = 1'000'000;
    std::vector<uint64_t> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(map.join(10 * i + 5, kHighestParent - i, kStart + i * 20 * kMs));
    }
    // The sibling of each chain's first process, 1 ms after it: joins only a chain still kept.
    int kept = 0;
    int lastGone = -1;
    int firstKept = count;
    for (int i = count - 1; i >= 0; --i) {
        if (map.join(10 * i + 6, kHighestParent - i, kStart + (i * 20 + 1) * kMs) == ids[i]) {
            ++kept;
            firstKept = i;
        } else if (lastGone < 0) {
            lastGone = i;
        }
    }
    EXPECT_EQ(lastGone + 1, firstKept) << "a later start went before an earlier one";
    EXPECT_LE(kept, static_cast<int>(ProcessChainMap::kMaxChains));
    EXPECT_GE(kept, static_cast<int>(ProcessChainMap::kMaxChains) / 2);
}

// The bound itself: every chain stays up to it; one past it leaves exactly three quarters, the
// ones that started last.
TEST(ProcessChainMap, TheBoundKeepsEveryChainUpToItAndThreeQuartersOnePastIt) {
    constexpr int kMax = static_cast<int>(ProcessChainMap::kMaxChains);
    for (const auto& [count, kept] : {std::pair{kMax, kMax}, std::pair{kMax + 1, kMax / 4 * 3}}) {
        SCOPED_TRACE(count);
        ProcessChainMap map;
        std::vector<uint64_t> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(map.join(10 * i + 5, 10'000 + i, kStart + i * 20 * kMs));
        }
        // Newest first, so that the chains a probe starts anew come after every kept one was seen.
        int firstKept = count;
        while (firstKept > 0 && map.join(10 * (firstKept - 1) + 6, 10'000 + firstKept - 1,
                                         kStart + ((firstKept - 1) * 20 + 1) * kMs) ==
                                    ids[firstKept - 1]) {
            --firstKept;
        }
        EXPECT_EQ(count - firstKept, kept);
    }
}

}  // namespace
