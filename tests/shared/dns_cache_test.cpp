#include "shared/dns_cache_impl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/manual_clock.h"

namespace {

timespec at(int64_t seconds) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    return t;
}

constexpr int64_t kSecond = 1'000'000'000;

TEST(DnsCache, AddTellsKnownAddressesAndKeepsTheFirstName) {
    TestSupport::ManualClock clock(0, 50 * kSecond);
    DnsCacheImpl cache(clock);
    EXPECT_FALSE(cache.add(0x0100007f, "first.example", at(10)));
    EXPECT_TRUE(cache.add(0x0100007f, "second.example", at(20)));

    const auto entry = cache.find(0x0100007f);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "first.example");
    EXPECT_EQ(entry->address, 0x0100007fu);
    EXPECT_EQ(entry->lastSeen.tv_sec, 20);
    EXPECT_EQ(entry->lastLookup.tv_sec, 50) << "a hit is stamped with the monotonic clock";

    EXPECT_FALSE(cache.find(0x0200007f));
    EXPECT_EQ(cache.size(), 1u) << "a miss inserts nothing";
}

TEST(DnsCache, EveryThousandthNewAddressPurgesEntriesUnusedForTenMinutes) {
    TestSupport::ManualClock clock(0, 0);
    DnsCacheImpl cache(clock);
    // Seen 600 s before the purge, never looked up: dropped.
    ASSERT_FALSE(cache.add(1, "stale", at(3000)));
    // Seen 599 s before: kept.
    ASSERT_FALSE(cache.add(2, "recent", at(3001)));
    // Seen an hour before, but looked up 10 s before: kept.
    ASSERT_FALSE(cache.add(3, "looked-up", at(0)));
    // Looked up long ago, but re-added recently: kept.
    ASSERT_FALSE(cache.add(4, "re-added", at(0)));
    // Seen an hour before, last looked up 600 s before: dropped.
    ASSERT_FALSE(cache.add(5, "looked-up-long-ago", at(0)));
    // Seen an hour before, last looked up 599 s before: kept.
    ASSERT_FALSE(cache.add(6, "looked-up-just-in-time", at(0)));
    clock.advanceSeconds(5);
    ASSERT_TRUE(cache.find(4));
    ASSERT_TRUE(cache.add(4, "re-added", at(3500)));
    clock.advanceSeconds(2995);  // monotonic 3000 s
    ASSERT_TRUE(cache.find(5));
    clock.advanceSeconds(1);  // monotonic 3001 s
    ASSERT_TRUE(cache.find(6));
    clock.advanceSeconds(589);  // monotonic 3590 s
    ASSERT_TRUE(cache.find(3));
    clock.advanceSeconds(10);  // monotonic 3600 s

    for (uint32_t address = 100; address < 100 + 992; ++address) {
        ASSERT_FALSE(cache.add(address, "filler", at(3600)));
    }
    ASSERT_FALSE(cache.add(2000, "999th", at(3600)));
    EXPECT_EQ(cache.size(), 999u) << "no purge before the 1000th new address";

    EXPECT_FALSE(cache.add(2001, "1000th", at(3600)))
        << "a purging add still reports a new address";
    EXPECT_EQ(cache.size(), 998u);
    EXPECT_FALSE(cache.find(1));
    EXPECT_FALSE(cache.find(5));
    EXPECT_TRUE(cache.find(2));
    EXPECT_TRUE(cache.find(3));
    EXPECT_TRUE(cache.find(4));
    EXPECT_TRUE(cache.find(6));
    EXPECT_TRUE(cache.find(2001));
}

// The purge is not a one-off: each later 1000th new address purges again, and no address between
// two of them does. Each period adds one address that nobody uses for 600 s, then fresh ones.
TEST(DnsCache, EveryLaterThousandthNewAddressPurgesAgain) {
    TestSupport::ManualClock clock(0, 0);
    DnsCacheImpl cache(clock);
    uint32_t next = 1;
    std::size_t keptFromBefore = 0;
    for (uint32_t period = 1; period <= 3; ++period) {
        SCOPED_TRACE("period " + std::to_string(period));
        const int64_t start = clock.monotonicNs() / kSecond;
        const uint32_t stale = next;
        ASSERT_FALSE(cache.add(next++, "stale", at(start)));
        clock.advanceSeconds(DnsCacheImpl::kUnusedSeconds);
        while (next < period * 1000) {
            ASSERT_FALSE(cache.add(next++, "fresh", at(start + DnsCacheImpl::kUnusedSeconds)));
        }
        EXPECT_EQ(cache.size(), keptFromBefore + 999) << "no purge before the period's 1000th";

        ASSERT_FALSE(cache.add(next++, "fresh", at(start + DnsCacheImpl::kUnusedSeconds)));
        // The previous period's fresh addresses are now 600 s old too.
        EXPECT_EQ(cache.size(), 999u);
        EXPECT_FALSE(cache.find(stale));
        EXPECT_TRUE(cache.find(stale + 1));
        keptFromBefore = cache.size();
    }
}

}  // namespace
