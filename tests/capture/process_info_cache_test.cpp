#include "capture/process/process_info_cache.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "shared/clock.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace {

// A monotonic reading of 0 would look like "never touched"; the cache's clock starts well after.
constexpr int64_t kStartSeconds = 10'000;
using Agent::kNsPerSecond;

class ProcessInfoCacheTest : public ::testing::Test {
protected:
    TestSupport::ManualClock clock_{1'700'000'000'000'000'000, kStartSeconds* kNsPerSecond};
};

TEST_F(ProcessInfoCacheTest, KeyCombinesPidWithLow32BitsOfShiftedCreateTimeXorNameHash) {
    EXPECT_EQ(makeProcessKey(1234, 1, 0), (1234ULL << 32) | 256);
    EXPECT_EQ(makeProcessKey(1234, 1ULL << 32, 5) & 0xffffffffULL, 5u);
    // A negative name hash is taken as its 64-bit pattern before the low 32 bits are kept.
    EXPECT_EQ(makeProcessKey(7, 0, -1), (7ULL << 32) | 0xffffffffULL);
}

TEST_F(ProcessInfoCacheTest, AddReplacesTheWholeEntryAndLookupCopiesIt) {
    ProcessInfoCache cache(clock_);
    EXPECT_EQ(cache.add(42, 1000, 17, "/bin/first"), makeProcessKey(42, 1000, 17));
    cache.lookupAndTouch(42);  // marks the first entry as used
    const uint64_t key = cache.add(42, 2000, 99, "/bin/second");

    const ProcessInfo info = cache.lookup(42);
    EXPECT_EQ(info.pid, 42);
    EXPECT_EQ(info.createTime, 2000u);
    EXPECT_EQ(info.processKey, key);
    EXPECT_EQ(info.nameHash, 99);
    EXPECT_EQ(info.lastUse, 0);
    EXPECT_EQ(info.exePath, "/bin/second");

    const ProcessInfo unknown = cache.lookup(43);
    EXPECT_EQ(unknown.processKey, 0u);
    EXPECT_EQ(unknown.pid, 0);
    EXPECT_TRUE(unknown.exePath.empty());
}

TEST_F(ProcessInfoCacheTest, LookupAndTouchMarksOnlyKnownProcessesWithTheClocksSecond) {
    ProcessInfoCache cache(clock_);
    cache.add(5, 1, 2, "x");
    clock_.advanceNs(2 * kNsPerSecond + 999'999'999);
    const ProcessInfo touched = cache.lookupAndTouch(5);
    EXPECT_EQ(touched.lastUse, kStartSeconds + 2);
    EXPECT_EQ(cache.lookup(5).lastUse, touched.lastUse);
    EXPECT_EQ(cache.lookupAndTouch(6).processKey, 0u);
    EXPECT_EQ(cache.lookup(6).processKey, 0u);
}

TEST_F(ProcessInfoCacheTest, FirstPurgeOnlyStartsTheClockAndLaterOnesRunHourly) {
    ProcessInfoCache cache(clock_);
    cache.add(1, 1, 1, "x");
    cache.lookupAndTouch(1);  // the first purge: starts the clock, removes nothing
    const int64_t touched = cache.lookup(1).lastUse;
    ASSERT_EQ(touched, kStartSeconds);

    cache.purge(touched + 3600, false);  // not more than an hour after the clock started
    EXPECT_NE(cache.lookup(1).processKey, 0u);
    cache.purge(touched + 3601, false);
    EXPECT_EQ(cache.lookup(1).processKey, 0u);
}

TEST_F(ProcessInfoCacheTest, TouchedEntryIsKept60SecondsAndGone61SecondsAfterTheTouch) {
    for (const int64_t delay : {60, 61}) {
        ProcessInfoCache cache(clock_);
        cache.add(1, 1, 1, "ended");
        cache.add(2, 1, 1, "running");
        // Start the purge clock early enough that the purge `delay` s after the touch is due, but
        // late enough that the touch's own purge is not.
        cache.purge(kStartSeconds - 3570, false);
        cache.lookupAndTouch(1);
        const int64_t touched = cache.lookup(1).lastUse;
        ASSERT_EQ(touched, kStartSeconds);
        cache.purge(touched + delay, false);
        EXPECT_EQ(cache.lookup(1).processKey != 0, delay == 60)
            << "purge " << delay << " s after the touch";
        EXPECT_NE(cache.lookup(2).processKey, 0u) << "an untouched entry stays";
    }
}

TEST_F(ProcessInfoCacheTest, EveryFourthPurgeMarksVanishedProcessesForTheNextOne) {
    TestSupport::TempDir proc;
    std::filesystem::create_directory(proc / "100");
    ProcessInfoCache cache(clock_, proc.path().string());
    cache.add(100, 1, 1, "alive");
    cache.add(200, 1, 1, "gone");

    int64_t now = 10'000;
    cache.purge(now, true);  // starts the clock
    for (int purge = 1; purge <= 3; ++purge) {
        now += 3601;
        cache.purge(now, true);
        EXPECT_EQ(cache.lookup(200).lastUse, 0) << "no live check at purge " << purge;
    }
    now += 3601;
    cache.purge(now, true);  // the fourth purge checks the process directory
    EXPECT_EQ(cache.lookup(100).lastUse, 0);
    EXPECT_EQ(cache.lookup(200).lastUse, now);

    now += 3601;
    cache.purge(now, true);
    EXPECT_NE(cache.lookup(100).processKey, 0u);
    EXPECT_EQ(cache.lookup(200).processKey, 0u);
}

TEST_F(ProcessInfoCacheTest, LiveCheckIsSkippedWithoutPermission) {
    TestSupport::TempDir proc;
    ProcessInfoCache cache(clock_, proc.path().string());
    cache.add(300, 1, 1, "x");
    int64_t now = 10'000;
    cache.purge(now, false);
    for (int purge = 1; purge <= 4; ++purge) {
        now += 3601;
        cache.purge(now, false);
    }
    EXPECT_EQ(cache.lookup(300).lastUse, 0);
}

TEST_F(ProcessInfoCacheTest, ListLivePidsKeepsNumericDirectoriesAboveZero) {
    TestSupport::TempDir proc;
    for (const char* name : {"1", "4242", "0", "self", "sys", "77abc"}) {
        std::filesystem::create_directory(proc / name);
    }
    std::ofstream(proc / "99") << "a file, not a process";
    std::filesystem::create_directory_symlink(proc / "4242", proc / "5151");

    EXPECT_EQ(ProcessInfoCache::listLivePids(proc.path().string()),
              (std::set<uint32_t>{1, 4242, 5151, 77}));
    EXPECT_TRUE(ProcessInfoCache::listLivePids((proc / "missing").string()).empty());
    EXPECT_EQ(ProcessInfoCache::listLivePids("/proc").count(static_cast<uint32_t>(getpid())), 1u);
}

}  // namespace
