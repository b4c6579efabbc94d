/*
 * Checks that the sink hands each DNS answer to the cache with its monotonic nanoseconds split
 * into whole seconds and leftover nanoseconds, and that a second answer for a known address
 * updates only its time.
 */
#include "capture/dns/dns_cache_answer_sink.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "shared/dns_cache_impl.h"
#include "tests/support/manual_clock.h"

namespace {

TEST(DnsCacheAnswerSink, AnswersReachTheCacheStampedWithTheirMonotonicTime) {
    struct Case {
        int64_t monotonicNs;
        time_t seconds;
        long nanoseconds;
    };
    // Each case splits at one billion: 1'234'567'890'123'456'789 ns gives tv_sec 1'234'567'890 and
    // tv_nsec 123'456'789.
    const Case cases[] = {
        {0, 0, 0},
        {999'999'999, 0, 999'999'999},
        {1'000'000'000, 1, 0},
        {599'999'999'999, 599, 999'999'999},  // the purge compares whole seconds
        {1'234'567'890'123'456'789, 1'234'567'890, 123'456'789},
    };
    TestSupport::ManualClock clock;
    DnsCacheImpl cache(clock);
    DnsCacheAnswerSink sink(cache);
    uint32_t address = 0x0500007f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.monotonicNs);
        // Raised before each use, so every case writes a fresh address, starting at 0x05000080.
        ++address;
        sink.addDnsAnswer(address, "host.example", c.monotonicNs);
        const auto entry = cache.find(address);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->name, "host.example");
        EXPECT_EQ(entry->lastSeen.tv_sec, c.seconds);
        EXPECT_EQ(entry->lastSeen.tv_nsec, c.nanoseconds);
    }

    // A known address: its time moves on, its first name stays, and nothing is reported back.
    sink.addDnsAnswer(address, "other.example", 2'000'000'000'000'000'000);
    const auto entry = cache.find(address);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "host.example");
    // 2'000'000'000'000'000'000 ns is exactly 2'000'000'000 s, so the updated stamp has no
    // nanosecond part.
    EXPECT_EQ(entry->lastSeen.tv_sec, 2'000'000'000);
}

}  // namespace
