#pragma once

#include <time.h>

#include <cstdint>

namespace Agent {

// The current time of `clock` in nanoseconds: since the epoch for the CLOCK_REALTIME clocks, since
// an unspecified start for the CLOCK_MONOTONIC ones.
inline int64_t clockNowNs(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace Agent
