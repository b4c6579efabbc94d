#pragma once

#include <cstdint>
#include <functional>

#include "shared/non_copyable.h"

namespace Agent {

class Clock;

// Gives the heap's free memory back to the system once the agent has gone quiet after a burst.
// The heap settings keep what a burst freed for reuse by the next one (keepHeapAcrossBursts), and
// the allocator never hands back free memory that lies between blocks still in use; without this
// step a storm would leave the process hundreds of MiB larger for good.
//
// Quiet is read from the process's own CPU time, which covers the whole road (capture, sinks,
// bundler, the file sink's late flush) without asking each part: a tick in which the process used
// more than `busyShare` of one CPU is busy, and the heap is given back once no tick has been busy
// for `quietPeriod`. So a trickle of events does not hold a burst's memory, a storm is never cut
// into by a give-back, and a host that keeps the agent busy keeps the heap it is using.
//
// Threads: one caller (the main loop).
class QuietHeapReturn : NonCopyable {
public:
    using CpuTimeNs = std::function<int64_t()>;  // the process's CPU time so far
    using GiveBack = std::function<void()>;

    struct Settings {
        double busyShare = 0.25;
        int64_t quietPeriodNs = 10'000'000'000;
    };

    // Wall time comes from the clock's monotonic reading. The agent starts busy, so the memory its
    // start-up took is given back once it first goes quiet.
    QuietHeapReturn(const Clock& clock, CpuTimeNs cpuTimeNs, GiveBack giveBack, Settings settings);
    // This process's CPU time, and free memory handed back from every arena.
    explicit QuietHeapReturn(const Clock& clock);

    // Looks at the CPU used since the previous call and gives the memory back when due.
    void tick();

private:
    const Clock& clock_;
    const CpuTimeNs cpuTimeNs_;
    const GiveBack giveBack_;
    const Settings settings_;

    bool primed_ = false;
    int64_t lastWallNs_ = 0;
    int64_t lastCpuNs_ = 0;
    // Busy since the last give-back, and when the last busy tick ended.
    bool owed_ = true;
    int64_t lastBusyNs_ = 0;
};

}  // namespace Agent
