#pragma once

#include <cstdint>

namespace Agent {

// Nanoseconds in a second and in a millisecond, for the clocks' readings.
inline constexpr int64_t kNsPerSecond = 1'000'000'000;
inline constexpr int64_t kNsPerMs = 1'000'000;

// Where time-dependent components read the time: the agent hands them Clock::system(), tests a
// clock they set by hand. Threads: any; implementations keep no state that a read changes.
class Clock {
public:
    virtual ~Clock() = default;

    // Nanoseconds since the epoch; the coarse reading is cheaper and a few milliseconds behind.
    virtual int64_t realtimeNs() const = 0;
    virtual int64_t coarseRealtimeNs() const = 0;
    // Nanoseconds since an unspecified start that never goes back (coarse resolution): for ages
    // and periods.
    virtual int64_t monotonicNs() const = 0;

    // The operating system's clocks.
    static Clock& system();
};

}  // namespace Agent
