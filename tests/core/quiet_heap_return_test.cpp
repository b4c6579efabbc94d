// When the heap is given back: only after the agent has been quiet for the whole period, never in
// a storm or a lull shorter than the period, once per busy spell, with a trickle counted as quiet.

#include "core/memory/quiet_heap_return.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/manual_clock.h"

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int kBusy = 600;     // CPU ms in a one-second tick
constexpr int kTrickle = 200;  // under the busy share of a quarter CPU
constexpr int kQuarter = 250;  // the busy share itself
// The monotonic clock counts from boot, so the first call does not come at 0.
constexpr int64_t kBootedNs = 3'600 * 1000 * kMs;

struct QuietCase {
    const char* name;
    std::vector<int> cpuMsPerTick;  // CPU used in each one-second tick after the first call
    std::vector<int> givenBackAt;  // the ticks (1 = one second after the first call) that give back
};

// Calls `heap` once, then once a second for each entry of `cpuMsPerTick`, the CPU used in that
// second; `tick` and `cpuNs` are what the heap's callbacks read.
void runTicks(Agent::QuietHeapReturn& heap, TestSupport::ManualClock& clock,
              const std::vector<int>& cpuMsPerTick, int& tick, int64_t& cpuNs) {
    heap.tick();
    for (const int cpuMs : cpuMsPerTick) {
        ++tick;
        clock.advanceSeconds(1);
        cpuNs += cpuMs * kMs;
        heap.tick();
    }
}

std::vector<int> repeat(std::vector<int> ticks, int value, int count) {
    ticks.insert(ticks.end(), count, value);
    return ticks;
}

std::vector<int> alternating(int first, int second, int pairs) {
    std::vector<int> ticks;
    for (int i = 0; i < pairs; ++i) {
        ticks.push_back(first);
        ticks.push_back(second);
    }
    return ticks;
}

TEST(QuietHeapReturn, GivesBackOnlyAfterAWholeQuietPeriodAndOncePerBusySpell) {
    const std::vector<QuietCase> cases = {
        // What start-up took goes back when the agent first goes quiet, and only then.
        {"start-up", repeat({}, 0, 25), {10}},
        {"storm then quiet", repeat(repeat({}, kBusy, 5), 0, 15), {15}},
        {"lull shorter than the period",
         repeat(repeat(repeat(repeat({}, kBusy, 2), 0, 9), kBusy, 2), 0, 12),
         {23}},
        {"trickle counts as quiet", repeat(repeat({}, kBusy, 1), kTrickle, 14), {11}},
        {"a quarter of a CPU is not yet busy", repeat(repeat({}, kBusy, 1), kQuarter, 14), {11}},
        {"each storm once", repeat(repeat(repeat({}, 0, 12), kBusy, 3), 0, 14), {10, 25}},
    };
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::ManualClock clock(1'700'000'000'000'000'000, kBootedNs);
        int64_t cpuNs = 0;
        std::vector<int> givenBackAt;
        int tick = 0;
        Agent::QuietHeapReturn heap(
            clock, [&] { return cpuNs; }, [] { return size_t{0}; },
            [&] { givenBackAt.push_back(tick); }, Agent::QuietHeapReturn::Settings{});
        runTicks(heap, clock, c.cpuMsPerTick, tick, cpuNs);
        EXPECT_EQ(givenBackAt, c.givenBackAt);
    }
}

// A busy host keeps the agent busy for good: the free memory is looked at every check period and
// given back when there is enough of it, whatever the quiet rule says.
TEST(QuietHeapReturn, ABusyAgentGivesBackEachCheckPeriodWhenEnoughIsFree) {
    const Agent::QuietHeapReturn::Settings defaults;
    EXPECT_EQ(defaults.busyCheckPeriodNs, 20'000 * kMs);
    EXPECT_EQ(defaults.busyFreeBytes, size_t{4} << 20);
    const size_t kEnough = defaults.busyFreeBytes;
    struct BusyCase {
        const char* name;
        std::vector<int> cpuMsPerTick;
        size_t freeBytes;
        std::vector<int> givenBackAt;
        int looks;  // how often the free memory was counted
    };
    const std::vector<BusyCase> cases = {
        {"busy for good, enough free", repeat({}, kBusy, 65), kEnough, {20, 40, 60}, 3},
        {"busy for good, a byte short", repeat({}, kBusy, 65), kEnough - 1, {}, 3},
        {"a burst on a busy host, then the quiet rule",
         repeat(repeat({}, kBusy, 30), 0, 12),
         kEnough,
         {20, 40},
         1},
        {"a quiet give-back restarts the period", repeat(repeat({}, 0, 10), kBusy, 25), kEnough,
         {10, 30},
         1},
        {"busy every other tick: never quiet, still looked at", alternating(kBusy, 0, 31),
         kEnough,
         {21, 41, 61},
         3},
    };
    for (const BusyCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::ManualClock clock(1'700'000'000'000'000'000, kBootedNs);
        int64_t cpuNs = 0;
        int looks = 0;
        std::vector<int> givenBackAt;
        int tick = 0;
        Agent::QuietHeapReturn heap(
            clock, [&] { return cpuNs; },
            [&] {
                ++looks;
                return c.freeBytes;
            },
            [&] { givenBackAt.push_back(tick); }, defaults);
        runTicks(heap, clock, c.cpuMsPerTick, tick, cpuNs);
        EXPECT_EQ(givenBackAt, c.givenBackAt);
        EXPECT_EQ(looks, c.looks);
    }
}

// What the agent counts as free: blocks freed between blocks in use count, blocks in use do not.
TEST(QuietHeapReturn, FreeHeapBytesCountsWhatWasFreedBetweenBlocksInUse) {
    constexpr size_t kBlock = 64 * 1024;
    constexpr int kBlocks = 64;
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(std::malloc(kBlock));
        ASSERT_NE(blocks.back(), nullptr);
        std::memset(blocks.back(), 1, kBlock);
    }
    const size_t before = Agent::QuietHeapReturn::freeHeapBytes();
    for (int i = 0; i < kBlocks; i += 2) {
        std::free(blocks[i]);
        blocks[i] = nullptr;
    }
    const size_t after = Agent::QuietHeapReturn::freeHeapBytes();
    EXPECT_GE(after, before + kBlocks / 2 * kBlock);
    for (void* block : blocks) {
        std::free(block);
    }
}

int64_t processCpuNs() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 * kMs + now.tv_nsec;
}

// The pages wholly inside a heap block, past the allocator's own words at its start.
struct Pages {
    uintptr_t begin;
    size_t count;
};

bool resident(const Pages& pages) {
    std::vector<unsigned char> in(pages.count);
    if (::mincore(reinterpret_cast<void*>(pages.begin), pages.count * ::getpagesize(), in.data()) !=
        0) {
        return false;
    }
    for (const unsigned char page : in) {
        if ((page & 1) == 0) {
            return false;
        }
    }
    return true;
}

// The agent's own set-up: busy is read from this process's CPU time, and what goes back is the free
// memory between the blocks still in use.
TEST(QuietHeapReturn, ThisProcesssCpuTimeMarksABusyTickAndFreePagesInTheHeapGoBack) {
    TestSupport::ManualClock clock(1'700'000'000'000'000'000, kBootedNs);
    Agent::QuietHeapReturn heap(clock);
    heap.tick();
    // A millisecond in which this process used two milliseconds of CPU is busy.
    clock.advanceNs(kMs);
    const int64_t burnUntil = processCpuNs() + 2 * kMs;
    while (processCpuNs() < burnUntil) {
    }
    heap.tick();

    // Every other block is freed, so the free ones lie between blocks in use, below the heap's top.
    const size_t page = static_cast<size_t>(::getpagesize());
    constexpr size_t kBlock = 96 * 1024;  // below the allocator's default size for a mapping
    std::vector<char*> blocks;
    for (int i = 0; i < 16; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
        ASSERT_NE(blocks.back(), nullptr);
        std::memset(blocks.back(), 1, kBlock);
    }
    std::vector<Pages> freed;
    for (size_t i = 0; i < blocks.size(); i += 2) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(blocks[i]);
        const uintptr_t begin = (start + 2 * page - 1) / page * page;
        const uintptr_t end = (start + kBlock) / page * page;
        std::free(blocks[i]);
        blocks[i] = nullptr;
        freed.push_back(Pages{begin, (end - begin) / page});
    }
    for (auto it = freed.begin(); it != freed.end();) {
        it = resident(*it) ? it + 1 : freed.erase(it);  // a block the free itself handed back
    }
    ASSERT_FALSE(freed.empty());

    // Ten seconds after the start, but not yet ten seconds after the busy millisecond.
    clock.advanceNs(5000 * kMs);
    heap.tick();
    clock.advanceNs(5000 * kMs - kMs);
    heap.tick();
    for (const Pages& pages : freed) {
        EXPECT_TRUE(resident(pages)) << "given back before a whole quiet period";
    }
    clock.advanceSeconds(1);
    heap.tick();
    for (const Pages& pages : freed) {
        EXPECT_FALSE(resident(pages)) << "free pages kept after a whole quiet period";
    }
    for (char* block : blocks) {
        std::free(block);
    }
}

}  // namespace
