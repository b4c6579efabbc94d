#include "core/logging/log_rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "shared/clock.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/text_count.h"

namespace Agent {
namespace {

constexpr LogSite kLog{LogComponent::ServerComm, 0x16e02};
constexpr int64_t kSecondNs = 1'000'000'000;

TEST(LogRateLimiter, WritesAFewLinesPerWindowAndReportsTheRestOnce) {
    LogRateLimiter limiter(kLog, 92, 'W', LogRateBudget{5, 60 * kSecondNs});
    TestSupport::ManualClock clock(0, 1000 * kSecondNs);

    int written = 0;
    for (int i = 0; i < 100; ++i) {
        const LogRateLimiter::Admission admission = limiter.admitAt(clock.monotonicNs());
        written += admission.write ? 1 : 0;
        EXPECT_EQ(admission.endedSuppressed, 0u);
        clock.advanceNs(kSecondNs / 10);  // 10 s in all: one window
    }
    EXPECT_EQ(written, 5);
    EXPECT_TRUE(limiter.holdsSuppressed());

    // The window runs from its first line: nothing is reported before it ends.
    clock.advanceSeconds(49);
    EXPECT_EQ(limiter.takeEndedAt(clock.monotonicNs()), 0u);

    // The first line of the next window brings the count of the last one, once.
    clock.advanceSeconds(1);
    const LogRateLimiter::Admission next = limiter.admitAt(clock.monotonicNs());
    EXPECT_TRUE(next.write);
    EXPECT_EQ(next.endedSuppressed, 95u);
    EXPECT_FALSE(limiter.holdsSuppressed());
    EXPECT_EQ(limiter.takeEndedAt(clock.monotonicNs() + 61 * kSecondNs), 0u);
}

TEST(LogRateLimiter, EndedWindowIsReportedWithoutAFurtherLineAndTheNextOneStartsAfresh) {
    LogRateLimiter limiter(kLog, 68, 'E', LogRateBudget{2, 10 * kSecondNs});
    TestSupport::ManualClock clock(0, 0);
    for (int i = 0; i < 7; ++i) {
        (void)limiter.admitAt(clock.monotonicNs());
    }
    clock.advanceSeconds(10);
    EXPECT_EQ(limiter.takeEndedAt(clock.monotonicNs()), 5u);
    EXPECT_EQ(limiter.takeEndedAt(clock.monotonicNs()), 0u) << "reported once";

    // A full budget again, with nothing left over to report.
    clock.advanceSeconds(1);
    for (int i = 0; i < 2; ++i) {
        const LogRateLimiter::Admission admission = limiter.admitAt(clock.monotonicNs());
        EXPECT_TRUE(admission.write);
        EXPECT_EQ(admission.endedSuppressed, 0u);
    }
    EXPECT_FALSE(limiter.admitAt(clock.monotonicNs()).write);
}

TEST(LogRateLimiter, ThreadsHittingOneLineShareOneBudget) {
    LogRateLimiter limiter(kLog, 187, 'W', LogRateBudget{5, 3600 * kSecondNs});
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                written += limiter.admitAt(0).write ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(written.load(), 5);
    EXPECT_EQ(limiter.takeEndedAt(3600 * kSecondNs), 79995u);
}

TEST(LogRateLimiter, LineNumberComesFromTheLiteral) {
    static_assert(detail::logLineOf("{:02d} {:x}:92 size:{}") == 92);
    static_assert(detail::logLineOf("{:02d} {:x}:1185 answer refused") == 1185);
    static_assert(detail::logLineOf("{:02d} {:x}:{} {}") == 0);
    static_assert(detail::logLineOf("size:{}") == 0);
    SUCCEED();
}

// Through the real logger: a flood of one line gives five lines, another line keeps its own
// budget, the same line from a second call site shares the first one's, and the main loop's
// report writes one count line with the line's own level and head once the window has ended.
TEST(LimitedLogLines, FloodGivesAFewLinesAndOneCountLineInTheLinesOwnFormat) {
    const std::optional<std::string> log = TestSupport::logLinesOf(
        [] {
            for (int i = 0; i < 1000; ++i) {
                OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:92 size:{}", i);
                if (i % 10 == 0) {
                    OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:68 Expected: {}, Got: {}", i, 0);
                }
            }
            for (int i = 0; i < 3; ++i) {
                OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:92 size:{}", -1);  // another call site
            }
            // Not yet: the windows still run.
            reportSuppressedLogLines(Clock::system());
            OMBREL_LOG('W', kLog, "{:02d} {:x}:1 before the report");
            const TestSupport::ManualClock later(0, Clock::system().monotonicNs() + 61 * kSecondNs);
            reportSuppressedLogLines(later);
            reportSuppressedLogLines(later);  // once only
        },
        3);
    ASSERT_TRUE(log);
    EXPECT_EQ(TestSupport::countMatches(*log, " W \\[T:[0-9]+\\] 10 16e02:92 size:[0-9]+\n"), 5u)
        << *log;
    EXPECT_EQ(TestSupport::countMatches(*log, " E \\[T:[0-9]+\\] 10 16e02:68 Expected: "), 5u)
        << *log;
    EXPECT_EQ(TestSupport::countMatches(*log, "size:-1"), 0u) << "one identity, one budget";
    // Both count lines come from the report after the windows ended, none before.
    const size_t marker = log->find("before the report");
    ASSERT_NE(marker, std::string::npos) << *log;
    const std::string after = log->substr(marker);
    EXPECT_EQ(
        TestSupport::countMatches(
            after, " W \\[T:[0-9]+\\] 10 16e02:92 998 more lines like this were suppressed\n"),
        1u)
        << *log;
    EXPECT_EQ(TestSupport::countMatches(
                  after, " E \\[T:[0-9]+\\] 10 16e02:68 95 more lines like this were suppressed\n"),
              1u)
        << *log;
    EXPECT_EQ(TestSupport::countMatches(*log, "more lines like this"), 2u) << *log;
}

TEST(LimitedLogLines, LineBelowTheThresholdIsNeitherWrittenNorCounted) {
    const std::optional<std::string> log = TestSupport::logLinesOf(
        [] {
            for (int i = 0; i < 100; ++i) {
                OMBREL_LOG_LIMITED('D', kLog, "{:02d} {:x}:943 {} {} {}", i, "p", "r");
            }
            reportSuppressedLogLines(
                TestSupport::ManualClock(0, Clock::system().monotonicNs() + 61 * kSecondNs));
        },
        3);
    ASSERT_TRUE(log);
    EXPECT_EQ(TestSupport::countMatches(*log, "16e02:943"), 0u) << *log;
}

}  // namespace
}  // namespace Agent
