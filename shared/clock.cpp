#include "shared/clock.h"

#include <time.h>

namespace Agent {

namespace {

int64_t nowNs(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

class SystemClock final : public Clock {
public:
    int64_t realtimeNs() const override { return nowNs(CLOCK_REALTIME); }
    int64_t coarseRealtimeNs() const override { return nowNs(CLOCK_REALTIME_COARSE); }
    int64_t monotonicNs() const override { return nowNs(CLOCK_MONOTONIC_COARSE); }
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace Agent
