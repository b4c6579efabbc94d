#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>

#include "pipeline/exec_history.h"

namespace TestSupport {

// An ExecHistory whose answers the test sets: by default the capture has read everything and no
// process executed anything. Threads: any.
class FakeExecHistory final : public ExecHistory {
public:
    uint64_t now() const override {
        struct timespec time {};
        ::clock_gettime(CLOCK_REALTIME, &time);
        return static_cast<uint64_t>(time.tv_sec) * 1'000'000'000u +
               static_cast<uint64_t>(time.tv_nsec);
    }
    bool waitForRead(uint64_t until, std::chrono::milliseconds /*wait*/) override {
        ++waits_;
        return until <= readThrough_.load();
    }
    bool executedSince(int64_t pid, uint64_t since,
                       uint64_t until = kNoLaterBound) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = latest_.find(pid);
        return found != latest_.end() && found->second > since && found->second <= until;
    }

    // Process `pid` executed a program at `time`.
    void noteExecution(int64_t pid, uint64_t time) {
        std::lock_guard<std::mutex> lock(mutex_);
        latest_[pid] = time;
    }
    // The capture has read up to `time` and no further.
    void readThrough(uint64_t time) { readThrough_.store(time); }
    int waits() const { return waits_.load(); }

private:
    mutable std::mutex mutex_;  // guards latest_
    std::map<int64_t, uint64_t> latest_;
    std::atomic<uint64_t> readThrough_{std::numeric_limits<uint64_t>::max()};
    std::atomic<int> waits_{0};
};

}  // namespace TestSupport
