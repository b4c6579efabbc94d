// When the heap is given back: only after the agent has been quiet for the whole period, never in
// a storm or a lull shorter than the period, once per busy spell, with a trickle counted as quiet.

#include "core/memory/quiet_heap_return.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/manual_clock.h"

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int kBusy = 600;     // CPU ms in a one-second tick
constexpr int kTrickle = 200;  // under the busy share of a quarter CPU

struct QuietCase {
    const char* name;
    std::vector<int> cpuMsPerTick;  // CPU used in each one-second tick after the first call
    std::vector<int> givenBackAt;  // the ticks (1 = one second after the first call) that give back
};

std::vector<int> repeat(std::vector<int> ticks, int value, int count) {
    ticks.insert(ticks.end(), count, value);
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
        {"each storm once", repeat(repeat(repeat({}, 0, 12), kBusy, 3), 0, 14), {10, 25}},
    };
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::ManualClock clock;
        int64_t cpuNs = 0;
        std::vector<int> givenBackAt;
        int tick = 0;
        Agent::QuietHeapReturn heap(
            clock, [&] { return cpuNs; }, [&] { givenBackAt.push_back(tick); },
            Agent::QuietHeapReturn::Settings{});
        heap.tick();
        for (const int cpuMs : c.cpuMsPerTick) {
            ++tick;
            clock.advanceSeconds(1);
            cpuNs += cpuMs * kMs;
            heap.tick();
        }
        EXPECT_EQ(givenBackAt, c.givenBackAt);
    }
}

}  // namespace
