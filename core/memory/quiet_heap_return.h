#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "shared/non_copyable.h"

namespace Agent {

class Clock;

// Gives the heap's free memory back to the system once the agent has gone quiet after a burst,
// and from time to time while it stays busy. The heap settings keep what a burst freed for reuse
// by the next one (keepHeapAcrossBursts), and the allocator never hands back free memory that lies
// between blocks still in use; without this step a storm would leave the process hundreds of MiB
// larger for good.
//
// Quiet is read from the process's own CPU time, which covers the whole road (capture, sinks,
// bundler, the file sink's late flush) without asking each part: a tick in which the process used
// more than `busyShare` of one CPU is busy, and the heap is given back once no tick has been busy
// for `quietPeriod`. So a trickle of events does not hold a burst's memory, and a lull within a
// storm is not given back into. A busy host keeps the agent busy for good, though: while it is,
// the free memory is looked at every `busyCheckPeriod`, and given back when it holds at least
// `busyFreeBytes`. A storm may so lose what it has freed once in that period, a cost of a few
// milliseconds of faults; a burst on a busy host leaves nothing held beyond two periods.
//
// Threads: one caller (the main loop).
class QuietHeapReturn : NonCopyable {
public:
    using CpuTimeNs = std::function<int64_t()>;  // the process's CPU time so far
    using GiveBack = std::function<void()>;
    using FreeBytes = std::function<size_t()>;  // the heap's free memory that could go back

    struct Settings {
        double busyShare = 0.25;
        int64_t quietPeriodNs = 10'000'000'000;
        int64_t busyCheckPeriodNs = 20'000'000'000;
        size_t busyFreeBytes = size_t{4} << 20;
    };

    // Wall time comes from the clock's monotonic reading. The agent starts busy, so the memory its
    // start-up took is given back once it first goes quiet.
    QuietHeapReturn(const Clock& clock, CpuTimeNs cpuTimeNs, FreeBytes freeBytes, GiveBack giveBack,
                    Settings settings);
    // This process's CPU time, and free memory of every arena counted and handed back.
    explicit QuietHeapReturn(const Clock& clock);

    // Looks at the CPU used since the previous call and gives the memory back when due.
    void tick();

    // The free memory held in every arena of this process's heap (the agent's FreeBytes).
    static size_t freeHeapBytes();

private:
    const Clock& clock_;
    const CpuTimeNs cpuTimeNs_;
    const FreeBytes freeBytes_;
    const GiveBack giveBack_;
    const Settings settings_;

    bool primed_ = false;
    int64_t lastWallNs_ = 0;
    int64_t lastCpuNs_ = 0;
    // Busy since the last give-back, and when the last busy tick ended.
    bool owed_ = true;
    int64_t lastBusyNs_ = 0;
    // When the free memory was last looked at, or given back.
    int64_t lastLookNs_ = 0;
};

}  // namespace Agent
