#pragma once

#include <time.h>

#include <cstdint>

#include "shared/clock.h"

namespace Agent {

// The current time of `clock` in nanoseconds: since the epoch for the CLOCK_REALTIME clocks, since
// an unspecified start for the CLOCK_MONOTONIC ones.
inline int64_t clockNowNs(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

// A reading in nanoseconds (not negative, as every reading of these clocks) as the timespec that
// clock_gettime would have filled.
inline timespec timespecOfNs(int64_t ns) {
    timespec at{};
    at.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    at.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    return at;
}

}  // namespace Agent
