#pragma once

#include <atomic>
#include <cstdint>

#include "shared/clock.h"

namespace TestSupport {

// A clock that moves only when the test moves it. Threads: any.
class ManualClock final : public Agent::Clock {
public:
    explicit ManualClock(int64_t realtimeNs = 1'700'000'000'000'000'000, int64_t monotonicNs = 0)
        : realtime_(realtimeNs), monotonic_(monotonicNs) {}

    int64_t realtimeNs() const override { return realtime_.load(); }
    int64_t coarseRealtimeNs() const override { return realtime_.load(); }
    int64_t monotonicNs() const override { return monotonic_.load(); }

    // Moves both readings forward.
    void advanceNs(int64_t ns) {
        realtime_ += ns;
        monotonic_ += ns;
    }
    void advanceSeconds(int64_t seconds) { advanceNs(seconds * 1'000'000'000); }

private:
    std::atomic<int64_t> realtime_;
    std::atomic<int64_t> monotonic_;
};

}  // namespace TestSupport
