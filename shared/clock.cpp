/*
 * Backs Clock::system() with one shared SystemClock that reads the kernel clocks through
 * clockNowNs.
 */
#include "shared/clock.h"

#include "shared/clock_utils.h"

namespace Agent {

namespace {

class SystemClock final : public Clock {
public:
    int64_t realtimeNs() const override { return clockNowNs(CLOCK_REALTIME); }
    int64_t coarseRealtimeNs() const override { return clockNowNs(CLOCK_REALTIME_COARSE); }
    // The coarse monotonic clock, matching the header's promise for monotonicNs.
    int64_t monotonicNs() const override { return clockNowNs(CLOCK_MONOTONIC_COARSE); }
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace Agent
