#pragma once

// Lines that outside input can repeat at will (a frame of the service, an entry of an answer, a
// line of a log the agent reads, a record of the DNS helper) are limited, so that a peer cannot
// push every earlier line out of the rotated log: each line identity (its source id and line
// number) is written a few times per window, the rest are counted, and one line reports the count
// once the window has ended. Lines of the agent's own state go through OMBREL_LOG unlimited.
//
//   OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:92 size:{}", frame.size());
//
// The limiter is reached only after the level check has let the line through; its lock belongs
// to that one line identity, so no other log call waits for it.
// Threads: any.

#include <cstdint>
#include <string_view>

#include "core/logging/log.h"
#include "shared/mutex.h"
#include "shared/non_copyable.h"

namespace Agent {

class Clock;

// How many lines of one identity may be written per window.
struct LogRateBudget {
    uint32_t linesPerWindow = 5;
    int64_t windowNs = 60'000'000'000;
};

// The budget of one line identity.
class LogRateLimiter : NonCopyable {
public:
    LogRateLimiter(LogSite site, unsigned line, char letter, LogRateBudget budget);

    // The verdict on one line at `nowNs` (monotonic): whether to write it, and how many lines of a
    // window that has just ended were held back (to be reported before this one; 0 when none).
    struct Admission {
        bool write = false;
        uint64_t endedSuppressed = 0;
    };
    [[nodiscard]] Admission admitAt(int64_t nowNs);

    // The lines held back in a window that has ended by `nowNs`, taken so that they are reported
    // once; 0 while the window runs or when nothing was held back.
    [[nodiscard]] uint64_t takeEndedAt(int64_t nowNs);
    // Whether lines are held back that no count line has reported yet.
    [[nodiscard]] bool holdsSuppressed();

    // Admits one line now by the system clock; writes the count line of a window that has just
    // ended first.
    [[nodiscard]] bool admit();

    // Writes the line that says `count` lines of this identity were suppressed.
    void writeSuppressedCount(uint64_t count) const;

    // Test seam: no window runs and nothing is held back, as before the first line.
    void resetForTesting();

private:
    const LogSite site_;
    const unsigned line_;
    const char letter_;
    const LogRateBudget budget_;

    Mutex mutex_;
    int64_t windowStartNs_ GUARDED_BY(mutex_) = 0;
    uint32_t written_ GUARDED_BY(mutex_) = 0;  // in the current window; 0: no window runs
    uint64_t suppressed_ GUARDED_BY(mutex_) = 0;
};

// The limiter of one line identity, made on first use and kept until the process ends; a second
// call site of the same identity shares it.
LogRateLimiter& logRateLimiter(LogSite site, unsigned line, char letter);

// Writes the count line of every identity whose window has ended with lines held back. The main
// loop calls it every tick, so that a burst is reported even when no further line of it comes.
void reportSuppressedLogLines(const Clock& clock);

// Test seam: every identity starts afresh, as in a new process, so that the lines of one test do
// not spend the budget of the next. Lines held back are forgotten without a count line. Not for
// agent code.
void resetLogRateLimitsForTesting();

namespace detail {

// The line number that a log literal carries after its "{:02d} {:x}:" head; 0 when it has none.
constexpr unsigned logLineOf(std::string_view literal) {
    constexpr std::string_view head = "{:02d} {:x}:";
    if (literal.substr(0, head.size()) != head) {
        return 0;
    }
    unsigned line = 0;
    for (size_t i = head.size(); i < literal.size() && literal[i] >= '0' && literal[i] <= '9';
         ++i) {
        line = line * 10 + static_cast<unsigned>(literal[i] - '0');
    }
    return line;
}

}  // namespace detail

}  // namespace Agent

#define OMBREL_LOG_LIMITED(letter, site, literal, ...)                                            \
    do {                                                                                          \
        static_assert(::Agent::detail::logLineOf(literal) != 0,                                   \
                      "a limited line needs its fixed line number");                              \
        if (::Agent::shouldLog((letter), static_cast<unsigned>((site).component))) {              \
            static ::Agent::LogRateLimiter& ombrelLimiter =                                       \
                ::Agent::logRateLimiter((site), ::Agent::detail::logLineOf(literal), (letter));   \
            if (ombrelLimiter.admit()) {                                                          \
                ::Agent::writeLogLine((letter), ::fmt::format(FMT_STRING(literal),                \
                                                              static_cast<int>((site).component), \
                                                              (site).sourceId, ##__VA_ARGS__));   \
            }                                                                                     \
        }                                                                                         \
    } while (0)
