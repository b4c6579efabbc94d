#include "dpi/output/dns_cache_repeat_filter.h"

#include <gtest/gtest.h>

#include "shared/dns_cache_impl.h"
#include "tests/support/manual_clock.h"

namespace {

TEST(DnsCacheRepeatFilter, AnAddressIsNewOnceThenARepeatWhateverTheName) {
    TestSupport::ManualClock clock;
    DnsCacheImpl cache(clock);
    DnsCacheRepeatFilter repeats(cache);

    EXPECT_FALSE(repeats.isRepeat(0x0500007f, "first.example", 1'500'000'000));
    EXPECT_TRUE(repeats.isRepeat(0x0500007f, "first.example", 2'000'000'000));
    EXPECT_TRUE(repeats.isRepeat(0x0500007f, "renamed.example", 7'250'000'000))
        << "the cache does not compare names";
    EXPECT_FALSE(repeats.isRepeat(0x0600007f, "first.example", 7'250'000'000))
        << "another address under a known name is new";

    // The program never looks entries up, so the time of the latest answer alone keeps an
    // address from being purged: it must arrive in whole seconds.
    const auto entry = cache.find(0x0500007f);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "first.example");
    EXPECT_EQ(entry->lastSeen.tv_sec, 7);
    EXPECT_EQ(entry->lastSeen.tv_nsec, 250'000'000);
}

}  // namespace
