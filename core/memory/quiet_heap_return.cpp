#include "core/memory/quiet_heap_return.h"

#include <malloc.h>
#include <time.h>

#include <utility>

#include "shared/clock.h"

namespace Agent {

namespace {

int64_t processCpuTimeNs() {
    timespec now{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) {
        return 0;  // reads as an idle tick: at worst a give-back comes early, never too late
    }
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

void returnFreeHeap() {
    // Every arena: whole free pages anywhere in the heap, and the main heap's free top.
    (void)::malloc_trim(0);
}

}  // namespace

QuietHeapReturn::QuietHeapReturn(const Clock& clock, CpuTimeNs cpuTimeNs, FreeBytes freeBytes,
                                 GiveBack giveBack, Settings settings)
    : clock_(clock),
      cpuTimeNs_(std::move(cpuTimeNs)),
      freeBytes_(std::move(freeBytes)),
      giveBack_(std::move(giveBack)),
      settings_(settings) {}

QuietHeapReturn::QuietHeapReturn(const Clock& clock)
    : QuietHeapReturn(clock, processCpuTimeNs, freeHeapBytes, returnFreeHeap, Settings{}) {}

size_t QuietHeapReturn::freeHeapBytes() {
    // Free chunks in every arena, the tops included; mapped blocks are never held free.
    return ::mallinfo2().fordblks;
}

void QuietHeapReturn::tick() {
    const int64_t wallNs = clock_.monotonicNs();
    const int64_t cpuNs = cpuTimeNs_();
    if (!primed_) {
        primed_ = true;
        lastBusyNs_ = wallNs;
        lastLookNs_ = wallNs;
    } else {
        const int64_t elapsedNs = wallNs - lastWallNs_;
        const int64_t usedNs = cpuNs - lastCpuNs_;
        if (elapsedNs > 0 && static_cast<double>(usedNs) > settings_.busyShare * elapsedNs) {
            owed_ = true;
            lastBusyNs_ = wallNs;
            if (wallNs - lastLookNs_ >= settings_.busyCheckPeriodNs) {
                lastLookNs_ = wallNs;
                if (freeBytes_() >= settings_.busyFreeBytes) {
                    giveBack_();
                }
            }
        } else if (owed_ && wallNs - lastBusyNs_ >= settings_.quietPeriodNs) {
            giveBack_();
            owed_ = false;
            lastLookNs_ = wallNs;
        }
    }
    lastWallNs_ = wallNs;
    lastCpuNs_ = cpuNs;
}

}  // namespace Agent
