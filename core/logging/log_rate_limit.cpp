#include "core/logging/log_rate_limit.h"

#include <atomic>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/module/test_settings.h"
#include "shared/clock.h"

namespace Agent {

namespace {

// The budget of every identity. OMBREL_TEST_LOG_WINDOW_MS shortens the window for the tests that
// run the real agent, as OMBREL_TEST_TICK_MS shortens its tick.
LogRateBudget processBudget() {
    LogRateBudget budget;
    if (const auto window =
            TestSettings::milliseconds("OMBREL_TEST_LOG_WINDOW_MS", std::chrono::minutes(1))) {
        budget.windowNs = static_cast<int64_t>(window->count()) * kNsPerMs;
    }
    return budget;
}

// Every identity's limiter. Never freed: a thread may still log while the process exits.
class LimiterRegistry {
public:
    LogRateLimiter& get(LogSite site, unsigned line, char letter) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        std::unique_ptr<LogRateLimiter>& slot = limiters_[{site.sourceId, line}];
        if (!slot) {
            slot = std::make_unique<LogRateLimiter>(site, line, letter, budget_);
        }
        return *slot;
    }

    // Reports every window that has ended; true when some window still runs with lines held
    // back. Lock order: the registry's lock, then a limiter's. The count lines are written once
    // the lock is released, so that a first line of another identity does not wait for the file.
    [[nodiscard]] bool report(int64_t nowNs) EXCLUDES(mutex_) {
        std::vector<std::pair<const LogRateLimiter*, uint64_t>> ended;
        bool left = false;
        {
            MutexLock lock(mutex_);
            for (auto& [identity, limiter] : limiters_) {
                const uint64_t count = limiter->takeEndedAt(nowNs);
                if (count != 0) {
                    ended.emplace_back(limiter.get(), count);
                } else {
                    left = left || limiter->holdsSuppressed();
                }
            }
        }
        // The limiters are never freed, so the pointers outlive the lock.
        for (const auto& [limiter, count] : ended) {
            limiter->writeSuppressedCount(count);
        }
        return left;
    }

    void resetForTesting() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        for (auto& [identity, limiter] : limiters_) {
            limiter->resetForTesting();
        }
        pending.store(false, std::memory_order_relaxed);
    }

    // Set when a line was held back since the last report, so that a quiet log costs the main
    // loop one load per tick.
    std::atomic<bool> pending{false};

private:
    const LogRateBudget budget_ = processBudget();
    Mutex mutex_;
    std::map<std::pair<unsigned, unsigned>, std::unique_ptr<LogRateLimiter>> limiters_
        GUARDED_BY(mutex_);
};

LimiterRegistry& registry() {
    static LimiterRegistry* const instance = new LimiterRegistry;
    return *instance;
}

}  // namespace

LogRateLimiter::LogRateLimiter(LogSite site, unsigned line, char letter, LogRateBudget budget)
    : site_(site), line_(line), letter_(letter), budget_(budget) {}

LogRateLimiter::Admission LogRateLimiter::admitAt(int64_t nowNs) {
    MutexLock lock(mutex_);
    Admission admission;
    if (written_ == 0 || nowNs - windowStartNs_ >= budget_.windowNs) {
        admission.endedSuppressed = std::exchange(suppressed_, 0);
        windowStartNs_ = nowNs;
        written_ = 1;
        admission.write = true;
    } else if (written_ < budget_.linesPerWindow) {
        ++written_;
        admission.write = true;
    } else {
        ++suppressed_;
    }
    return admission;
}

uint64_t LogRateLimiter::takeEndedAt(int64_t nowNs) {
    MutexLock lock(mutex_);
    if (suppressed_ == 0 || nowNs - windowStartNs_ < budget_.windowNs) {
        return 0;
    }
    // The window is over; the next line opens a new one.
    written_ = 0;
    return std::exchange(suppressed_, 0);
}

bool LogRateLimiter::holdsSuppressed() {
    MutexLock lock(mutex_);
    return suppressed_ != 0;
}

void LogRateLimiter::resetForTesting() {
    MutexLock lock(mutex_);
    windowStartNs_ = 0;
    written_ = 0;
    suppressed_ = 0;
}

bool LogRateLimiter::admit() {
    const Admission admission = admitAt(Clock::system().monotonicNs());
    if (admission.endedSuppressed != 0) {
        writeSuppressedCount(admission.endedSuppressed);
    }
    if (!admission.write) {
        registry().pending.store(true, std::memory_order_relaxed);
    }
    return admission.write;
}

void LogRateLimiter::writeSuppressedCount(uint64_t count) const {
    if (!shouldLog(letter_, static_cast<unsigned>(site_.component))) {
        return;
    }
    writeLogLine(letter_,
                 fmt::format("{:02d} {:x}:{} {} more lines like this were suppressed",
                             static_cast<int>(site_.component), site_.sourceId, line_, count));
}

LogRateLimiter& logRateLimiter(LogSite site, unsigned line, char letter) {
    return registry().get(site, line, letter);
}

void reportSuppressedLogLines(const Clock& clock) {
    LimiterRegistry& limiters = registry();
    if (!limiters.pending.exchange(false, std::memory_order_relaxed)) {
        return;
    }
    if (limiters.report(clock.monotonicNs())) {
        // Windows still running keep their counts; look again at the next tick.
        limiters.pending.store(true, std::memory_order_relaxed);
    }
}

void resetLogRateLimitsForTesting() { registry().resetForTesting(); }

}  // namespace Agent
