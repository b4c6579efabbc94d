#include "capture/process/process_info_cache.h"

#include <alloca.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libsinsp/sinsp.h>

#include "capture/process/thread_identity.h"
#include "shared/clock.h"
#include "tests/support/child_process.h"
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
    // Touched again (another thread of it ended): the minute starts over.
    clock_.advanceSeconds(5);
    EXPECT_EQ(cache.lookupAndTouch(5).lastUse, kStartSeconds + 7);
    EXPECT_EQ(cache.lookup(5).lastUse, kStartSeconds + 7);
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

// Where the capture lost events it may have missed ends: a sweep marks as ended the entries never
// touched whose processes are gone, but for those added after the sweep began or replaced while it
// looked, and removes those ended more than a minute before, without waiting for the hourly purge.
TEST_F(ProcessInfoCacheTest, ASweepAfterLostEventsEndsTheGoneAndRemovesThoseEndedAMinuteBefore) {
    constexpr uint64_t kSweepBegan = 5'000;
    ProcessInfoCache cache(clock_);
    cache.add(100, 1'000, 1, "running");
    cache.add(200, 1'000, 1, "gone");
    cache.add(300, kSweepBegan, 1, "gone, added once the sweep began");
    cache.add(400, 1'000, 1, "gone, its id taken while looked at");
    cache.add(500, 1'000, 1, "ended 61 s before");
    cache.add(600, 1'000, 1, "ended 60 s before");
    cache.lookupAndTouch(500);
    clock_.advanceSeconds(1);
    const int64_t touched = cache.lookupAndTouch(600).lastUse;
    clock_.advanceSeconds(ProcessInfoCache::kEndedKeepSec);
    const int64_t now = clock_.monotonicNs() / kNsPerSecond;

    std::vector<int64_t> asked;
    cache.sweepGone(kSweepBegan, [&](int64_t pid) {
        asked.push_back(pid);
        if (pid == 400) {
            cache.add(400, 2'000, 1, "a new process");  // the cache's lock is not held here
        }
        return pid != 100;
    });
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<int64_t>{100, 200, 400})) << "only the untouched, made before";

    const struct {
        int64_t pid;
        bool kept;
        int64_t lastUse;
    } cases[] = {
        {100, true, 0}, {200, true, now},       {300, true, 0},
        {400, true, 0}, {500, false, 0},        {600, true, touched},
    };
    for (const auto& c : cases) {
        const ProcessInfo info = cache.lookup(c.pid);
        EXPECT_EQ(info.processKey != 0, c.kept) << c.pid;
        EXPECT_EQ(info.lastUse, c.lastUse) << c.pid;
    }
    EXPECT_EQ(cache.lookup(400).createTime, 2'000u);

    // The next sweep a minute on removes what the first ended.
    clock_.advanceSeconds(ProcessInfoCache::kEndedKeepSec + 1);
    cache.sweepGone(kSweepBegan, [](int64_t) { return false; });
    EXPECT_EQ(cache.lookup(200).processKey, 0u);
    EXPECT_EQ(cache.lookup(600).processKey, 0u);
    EXPECT_NE(cache.lookup(100).processKey, 0u);
}

TEST_F(ProcessInfoCacheTest, ThePurgesThatProcessEndsRunCheckTheProcessFolderEveryFourthTime) {
    TestSupport::TempDir proc;
    std::filesystem::create_directory(proc / "100");
    ProcessInfoCache cache(clock_, proc.path().string());
    cache.add(100, 1, 1, "alive");
    cache.add(200, 1, 1, "gone");
    // One process ends at the start and one after each hour: the first starts the purge clock,
    // each later one runs a purge.
    for (int64_t ended = 1000; ended <= 1003; ++ended) {
        cache.add(ended, 1, 1, "ended");
        cache.lookupAndTouch(ended);
        EXPECT_EQ(cache.lookup(200).lastUse, 0) << "before purge " << ended - 1000 + 1;
        clock_.advanceSeconds(ProcessInfoCache::kPurgePeriodSec + 1);
    }
    cache.add(1004, 1, 1, "ended");
    const int64_t fourth = cache.lookupAndTouch(1004).lastUse;
    EXPECT_EQ(cache.lookup(200).lastUse, fourth);
    EXPECT_EQ(cache.lookup(100).lastUse, 0);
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

// Adds and ends `count` processes with paths of `pathLength` bytes, `perSecond` of them in each
// second of the clock, the clock moving on after each second's share. Pids fall as the ends go
// on, so an order by pid is the reverse of the order of the ends.
void endProcesses(ProcessInfoCache& cache, TestSupport::ManualClock& clock, int64_t highestPid,
                  int count, size_t pathLength, int perSecond) {
    for (int i = 0; i < count; ++i) {
        const int64_t pid = highestPid - i;
        std::string path = "/p/" + std::to_string(pid) + "/";
        path.resize(std::max(pathLength, path.size()), 'x');
        cache.add(pid, 1, 1, path);
        cache.lookupAndTouch(pid);
        if ((i + 1) % perSecond == 0) {
            clock.advanceNs(kNsPerSecond);
        }
    }
}

size_t charge(size_t pathLength) { return ProcessInfoCache::kEndedEntryOverheadBytes + pathLength; }

// Both sides of the bound: a few long paths and many short ones.
struct BoundCase {
    const char* name;
    size_t pathLength;
    int perSecond;
};
const BoundCase kBoundCases[] = {{"long paths", 2500, 1}, {"short paths", 20, 25}};

TEST_F(ProcessInfoCacheTest, EndedEntriesPastTheBoundGoEarliestEndFirstAndLiveOnesStay) {
    for (const BoundCase& c : kBoundCases) {
        SCOPED_TRACE(c.name);
        ProcessInfoCache cache(clock_);
        // Live processes hold more than the bound: they count for nothing against it.
        const std::string livePath(4000, 'l');
        constexpr int kLive = 1000;
        for (int pid = 1; pid <= kLive; ++pid) {
            cache.add(pid, 1, 1, livePath);
        }
        const int count =
            static_cast<int>(ProcessInfoCache::kMaxEndedBytes / charge(c.pathLength) +
                             ProcessInfoCache::kMaxEndedBytes / 2 / charge(c.pathLength));
        constexpr int64_t kHighestPid = 1'000'000;
        const int64_t firstEnd = clock_.monotonicNs() / kNsPerSecond;
        endProcesses(cache, clock_, kHighestPid, count, c.pathLength, c.perSecond);

        for (int pid = 1; pid <= kLive; ++pid) {
            ASSERT_EQ(cache.lookup(pid).exePath, livePath) << pid;
        }
        int64_t lastGoneEnd = 0;
        int64_t firstKeptEnd = std::numeric_limits<int64_t>::max();
        size_t keptBytes = 0;
        for (int64_t pid = kHighestPid; pid > kHighestPid - count; --pid) {
            const ProcessInfo info = cache.lookup(pid);
            // The end this process had, from the order of endProcesses.
            const int64_t end = firstEnd + (kHighestPid - pid) / c.perSecond;
            if (info.processKey == 0) {
                lastGoneEnd = std::max(lastGoneEnd, end);
            } else {
                EXPECT_EQ(info.lastUse, end);
                firstKeptEnd = std::min(firstKeptEnd, end);
                keptBytes += ProcessInfoCache::endedCharge(info);
            }
        }
        EXPECT_NE(lastGoneEnd, 0) << "nothing went";
        EXPECT_LE(lastGoneEnd, firstKeptEnd) << "a later end went before an earlier one";
        EXPECT_LE(keptBytes, ProcessInfoCache::kMaxEndedBytes);
        EXPECT_GE(keptBytes, ProcessInfoCache::kMaxEndedBytes / 2)
            << "more went than the bound asks";
        EXPECT_NE(cache.lookup(kHighestPid - count + 1).processKey, 0u) << "the last end stays";
    }
}

// At the bound exactly nothing goes; one entry past it takes the cache down to three quarters of
// it, earliest end first. Each entry is charged 1024 bytes, so the bound holds a whole number.
TEST_F(ProcessInfoCacheTest, EndedEntriesFillTheBoundExactlyAndOneMoreTrimsToThreeQuarters) {
    constexpr size_t kPathLength = 1024 - ProcessInfoCache::kEndedEntryOverheadBytes;
    constexpr int kAtBound = static_cast<int>(ProcessInfoCache::kMaxEndedBytes / 1024);
    ProcessInfoCache cache(clock_);
    constexpr int64_t kHighestPid = 1'000'000;
    endProcesses(cache, clock_, kHighestPid, kAtBound, kPathLength, 1);
    for (int64_t pid = kHighestPid; pid > kHighestPid - kAtBound; --pid) {
        ASSERT_NE(cache.lookup(pid).processKey, 0u) << "at the bound, " << pid << " went";
    }

    endProcesses(cache, clock_, kHighestPid - kAtBound, 1, kPathLength, 1);
    const int kept = kAtBound * 3 / 4;
    const int64_t firstKept = kHighestPid - (kAtBound + 1 - kept);
    for (int64_t pid = kHighestPid; pid > kHighestPid - kAtBound - 1; --pid) {
        ASSERT_EQ(cache.lookup(pid).processKey != 0, pid <= firstKept) << pid;
    }
}

// A purge that finds many processes gone past the bound trims them at once, as an end does.
TEST_F(ProcessInfoCacheTest, APurgeThatMarksVanishedProcessesPastTheBoundTrimsThemAtOnce) {
    TestSupport::TempDir proc;
    std::filesystem::create_directory(proc / "1");
    ProcessInfoCache cache(clock_, proc.path().string());
    constexpr size_t kPathLength = 1024 - ProcessInfoCache::kEndedEntryOverheadBytes;
    const int count = static_cast<int>(ProcessInfoCache::kMaxEndedBytes / 1024) * 3 / 2;
    for (int pid = 1000; pid < 1000 + count; ++pid) {
        cache.add(pid, 1, 1, std::string(kPathLength, 'x'));
    }
    int64_t now = 10'000;
    cache.purge(now, true);  // starts the clock
    for (int purge = 1; purge <= 4; ++purge) {
        now += ProcessInfoCache::kPurgePeriodSec + 1;
        cache.purge(now, true);  // the fourth checks the process folder
    }
    int kept = 0;
    for (int pid = 1000; pid < 1000 + count; ++pid) {
        const ProcessInfo info = cache.lookup(pid);
        if (info.processKey != 0) {
            EXPECT_EQ(info.lastUse, now);
            ++kept;
        }
    }
    EXPECT_EQ(static_cast<size_t>(kept) * 1024, ProcessInfoCache::kMaxEndedBytes / 4 * 3);
}

// Below the bound the minute holds: nothing goes early, also after entries were replaced by new
// processes of the same pid or purged an hour later, which must give their share back.
TEST_F(ProcessInfoCacheTest, EndedEntriesBelowTheBoundStayTheMinuteWhateverWentBefore) {
    for (const BoundCase& c : kBoundCases) {
        SCOPED_TRACE(c.name);
        ProcessInfoCache cache(clock_);
        const int belowBound =
            static_cast<int>(ProcessInfoCache::kMaxEndedBytes / charge(c.pathLength)) - 1;
        // Ended, then replaced by a new process of the same pid: twice the bound in all.
        for (int round = 0; round < 2; ++round) {
            endProcesses(cache, clock_, 2'000'000, belowBound, c.pathLength, belowBound);
            for (int64_t pid = 2'000'000; pid > 2'000'000 - belowBound; --pid) {
                cache.add(pid, 2, 2, "/bin/again");
            }
        }
        // Ended and purged an hour later.
        endProcesses(cache, clock_, 3'000'000, belowBound, c.pathLength, belowBound);
        clock_.advanceSeconds(ProcessInfoCache::kPurgePeriodSec + 1);
        cache.purge(clock_.monotonicNs() / kNsPerSecond, false);
        ASSERT_EQ(cache.lookup(3'000'000).processKey, 0u);

        endProcesses(cache, clock_, 4'000'000, belowBound, c.pathLength, belowBound);
        const int64_t ended = clock_.monotonicNs() / kNsPerSecond - 1;
        for (int64_t pid = 4'000'000; pid > 4'000'000 - belowBound; --pid) {
            ASSERT_EQ(cache.lookup(pid).lastUse, ended) << pid;
        }
        EXPECT_EQ(cache.lookup(2'000'000).exePath, "/bin/again");
    }
}

// Who gives up entries past the bound when several users end processes: the heaviest user, earliest
// end first, so one user's runs cannot push out what others ended.
enum class Fate { kAllKept, kEarliestGone };
struct UserRuns {
    uint32_t user;      // the user the process is started by
    uint32_t execUser;  // its effective user after the exec (a set-user-ID program's owner)
    size_t pathLength;
    // What the runs' charges add up to, in hundredths of the bound; 0: as many as fit in what is
    // left of the bound.
    size_t percentOfBound;
    int64_t endSecond;  // after the case's start; every run of the group ends in that second
    Fate fate;
};
struct SharingCase {
    const char* name;
    std::vector<UserRuns> runs;  // in the order they end
};

constexpr uint32_t kRoot = 0;
constexpr uint32_t kNobody = 65534;
constexpr uint32_t kNoLogin = ProcessUsers::kNoLoginUser;

TEST_F(ProcessInfoCacheTest, PastTheBoundTheHeaviestUsersGiveUpTheirEarliestEndsFirst) {
    using F = Fate;
    const SharingCase cases[] = {
        {"one user's flood takes only from their own",
         {{kRoot, kRoot, 20, 5, 0, F::kAllKept},
          {kNobody, kNobody, 2500, 300, 10, F::kEarliestGone}}},
        {"a set-user-ID program that a process seen before runs stays with its user",
         {{kRoot, kRoot, 20, 5, 0, F::kAllKept},
          {kNobody, kRoot, 200, 200, 10, F::kEarliestGone}}},
        {"a light user's entries stay whenever they ended",
         {{kRoot, kRoot, 500, 30, 0, F::kAllKept},
          {kNobody, kNobody, 2500, 200, ProcessInfoCache::kEndedKeepSec + 10,
           F::kEarliestGone}}},
        {"two heavy users give down to the same share and a light one keeps all",
         {{kRoot, kRoot, 20, 5, 0, F::kAllKept},
          {1000, 1000, 2500, 50, 1, F::kEarliestGone},
          {1001, 1001, 1000, 0, 2, F::kEarliestGone},
          // One more run, by a user of their own, passes the bound.
          {1002, 1002, 2500, 0, 3, F::kAllKept}}},
    };
    constexpr size_t kBound = ProcessInfoCache::kMaxEndedBytes;
    for (const SharingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessInfoCache cache(clock_);
        const int64_t start = clock_.monotonicNs() / kNsPerSecond;
        struct Ended {
            std::vector<int64_t> pids;  // in the order they ended
        };
        std::vector<Ended> ended(c.runs.size());
        size_t total = 0;
        int64_t nextPid = 1000;
        for (size_t g = 0; g < c.runs.size(); ++g) {
            const UserRuns& runs = c.runs[g];
            clock_.advanceSeconds(start + runs.endSecond - clock_.monotonicNs() / kNsPerSecond);
            const size_t each = charge(runs.pathLength);
            const size_t count = runs.percentOfBound != 0
                                     ? kBound / 100 * runs.percentOfBound / each
                                     : std::max<size_t>((kBound - total) / each, 1);
            for (size_t i = 0; i < count; ++i, ++nextPid) {
                std::string path = "/p/" + std::to_string(nextPid) + "/";
                path.resize(runs.pathLength, 'x');
                cache.add(nextPid, 1, 1, "/clone", ProcessUsers{runs.user, kNoLogin, runs.user});
                // The exec, with the status already gone.
                cache.add(nextPid, 1, 1, path, ProcessUsers{std::nullopt, kNoLogin, runs.execUser});
                cache.lookupAndTouch(nextPid);
                ended[g].pids.push_back(nextPid);
            }
            total += count * each;
        }

        size_t keptTotal = 0;
        std::vector<size_t> keptOfTrimmedGroups;
        for (size_t g = 0; g < c.runs.size(); ++g) {
            SCOPED_TRACE("group " + std::to_string(g));
            size_t kept = 0;
            size_t keptBytes = 0;
            bool goneAfterKept = false;
            for (const int64_t pid : ended[g].pids) {
                const ProcessInfo info = cache.lookup(pid);
                if (info.processKey != 0) {
                    ++kept;
                    keptBytes += ProcessInfoCache::endedCharge(info);
                } else if (kept != 0) {
                    goneAfterKept = true;
                }
            }
            keptTotal += keptBytes;
            const size_t count = ended[g].pids.size();
            switch (c.runs[g].fate) {
                case Fate::kAllKept:
                    EXPECT_EQ(kept, count);
                    break;
                case Fate::kEarliestGone:
                    EXPECT_GT(kept, 0u);
                    EXPECT_LT(kept, count);
                    EXPECT_FALSE(goneAfterKept) << "a later end went before an earlier one";
                    keptOfTrimmedGroups.push_back(keptBytes);
                    break;
            }
        }
        EXPECT_LE(keptTotal, kBound);
        EXPECT_GE(keptTotal, kBound / 2) << "more went than the bound asks";
        // Users who gave up entries are left with the same share.
        if (keptOfTrimmedGroups.size() > 1) {
            const auto [least, most] =
                std::minmax_element(keptOfTrimmedGroups.begin(), keptOfTrimmedGroups.end());
            EXPECT_LE(*most - *least, charge(2500)) << "the shares differ by more than a run";
        }
    }
}

// The status of a process under a made-up process folder, as the kernel writes it.
void writeStatus(const std::filesystem::path& proc, int64_t pid, const std::string& uidLine) {
    const std::filesystem::path folder = proc / std::to_string(pid);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "status") << "Name:\tnewgrp\nUmask:\t0022\nState:\tR (running)\n"
                                        "Tgid:\t"
                                     << pid << "\nPid:\t" << pid << "\nPPid:\t1\n"
                                     << uidLine << "Gid:\t65534\t65534\t65534\t65534\n";
}

// Whose share an entry takes: the login user where one is set, otherwise the real user, which a
// set-user-ID program does not change; its effective user only when nothing else is known.
TEST_F(ProcessInfoCacheTest, AnEntryCountsForItsLoginUserOrElseItsRealUserNotItsEffectiveOne) {
    constexpr int64_t kPid = 700;
    constexpr int64_t kParent = 600;
    struct Case {
        const char* name;
        const char* uidLine;  // the status's "Uid:" line; nullptr: the process has been reaped
        uint32_t login;
        uint32_t effective;
        std::optional<uint32_t> parentReal;  // the parent's entry's real user, when it has one
        std::optional<uint32_t> earlierReal;  // the same process's entry before its exec
        uint64_t earlierCreateTime;
        uint32_t expected;
    };
    const Case cases[] = {
        {"a login user counts whatever the real and effective users",
         "Uid:\t65534\t0\t0\t0\n", 1000, 0, kRoot, std::nullopt, 0, 1000},
        {"without one, the real user, not a set-user-ID root program's effective one",
         "Uid:\t65534\t0\t0\t0\n", kNoLogin, 0, kRoot, std::nullopt, 0, kNobody},
        {"the real user read wins over an earlier entry's and the parent's",
         "Uid:\t1000\t1000\t1000\t1000\n", kNoLogin, 1000, kRoot, kRoot, 5, 1000},
        {"reaped before the read: the real user the process had before its exec",
         nullptr, kNoLogin, 0, kRoot, kNobody, 5, kNobody},
        {"reaped before the read: a new child's parent's real user",
         nullptr, kNoLogin, 0, kNobody, std::nullopt, 0, kNobody},
        {"an earlier process of the same pid passes nothing on",
         nullptr, kNoLogin, 0, kNobody, kRoot, 4, kNobody},
        {"a status without a readable real user counts as reaped",
         "Uid:\t-1\t0\t0\t0\n", kNoLogin, 0, kNobody, std::nullopt, 0, kNobody},
        {"nothing known: the effective user", nullptr, kNoLogin, 42, std::nullopt, std::nullopt,
         0, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir proc;
        if (c.uidLine != nullptr) {
            writeStatus(proc.path(), kPid, c.uidLine);
        }
        // The case's process under `pid`, its real user read from kPid's status.
        const auto addCase = [&c](ProcessInfoCache& cache, int64_t pid, std::string_view path) {
            if (c.parentReal) {
                cache.add(kParent, 1, 1, "/bin/sh", ProcessUsers{*c.parentReal, kNoLogin, 0});
            }
            if (c.earlierReal) {
                cache.add(pid, c.earlierCreateTime, 1, "/bin/sh",
                          ProcessUsers{*c.earlierReal, kNoLogin, 0});
            }
            cache.add(pid, 5, 1, path, ProcessUsers{cache.realUserOf(kPid), c.login, c.effective},
                      kParent);
        };
        ProcessInfoCache cache(clock_, proc.path().string());
        addCase(cache, kPid, "/bin/shell");
        EXPECT_EQ(cache.lookup(kPid).user, c.expected);

        if (c.expected == c.effective) {
            continue;
        }
        // The share it takes once ended is that user's: a flood of such entries past the bound
        // gives up its own, and what the effective user ended before stays.
        ProcessInfoCache bounded(clock_, proc.path().string());
        bounded.add(1, 1, 1, "/bin/sudo", ProcessUsers{c.effective, kNoLogin, c.effective});
        bounded.lookupAndTouch(1);
        const std::string longPath(2500, 'x');
        const int count = static_cast<int>(ProcessInfoCache::kMaxEndedBytes /
                                           (ProcessInfoCache::kEndedEntryOverheadBytes + 2500));
        for (int i = 0; i <= count; ++i) {
            addCase(bounded, kPid + 1 + i, longPath);
            bounded.lookupAndTouch(kPid + 1 + i);
        }
        EXPECT_NE(bounded.lookup(1).processKey, 0u) << "the effective user's entry went";
        EXPECT_EQ(bounded.lookup(kPid + 1).processKey, 0u) << "the flood's first entry stayed";
    }

    // A child of process 1, reaped before the read, takes the real user of process 1 like any.
    TestSupport::TempDir proc;
    ProcessInfoCache cache(clock_, proc.path().string());
    cache.add(1, 1, 1, "/sbin/init", ProcessUsers{kNobody, kNoLogin, 0});
    cache.add(kPid, 5, 1, "/bin/shell", ProcessUsers{std::nullopt, kNoLogin, 0}, 1);
    EXPECT_EQ(cache.lookup(kPid).user, kNobody);
    // So does a new process whose create time is not known (0): the slot made for it is no
    // earlier entry of its own.
    cache.add(kPid + 1, 0, 1, "/bin/shell", ProcessUsers{std::nullopt, kNoLogin, 0}, 1);
    EXPECT_EQ(cache.lookup(kPid + 1).user, kNobody);
}

// The capture asks for a process's users at every clone and exec: the status is read only where
// the real user may differ from the one known, which is while the effective user is not it.
TEST_F(ProcessInfoCacheTest, UsersAtCloneAndExecReadTheStatusOnlyWhereTheEffectiveUserLeftTheKnownOne) {
    constexpr int64_t kPid = 700;
    constexpr int64_t kParent = 600;
    constexpr uint64_t kCreated = 5;
    constexpr uint32_t kUser = 1000;
    struct Case {
        const char* name;
        std::optional<uint32_t> parentReal;   // the cloning process's entry
        std::optional<uint32_t> earlierReal;  // the process's own entry
        uint64_t earlierCreateTime;
        int64_t clonedBy;  // 0: an exec
        uint32_t effective;
        bool statusWritten;
        std::optional<uint32_t> expected;
    };
    const Case cases[] = {
        {"a clone by a process of the same user", kUser, std::nullopt, 0, kParent, kUser, true,
         kUser},
        {"an exec of a process of the same user", std::nullopt, kUser, kCreated, 0, kUser, true,
         kUser},
        {"a clone whose effective user differs: read", kUser, std::nullopt, 0, kParent, kRoot,
         true, kNobody},
        {"a set-user-ID exec: read", std::nullopt, kUser, kCreated, 0, kRoot, true, kNobody},
        {"nothing known: read", std::nullopt, std::nullopt, 0, kParent, kUser, true, kNobody},
        {"an exec knows no parent of its own: read", kUser, std::nullopt, 0, 0, kUser, true,
         kNobody},
        {"an earlier process of the pid passes nothing on: read", std::nullopt, kUser, 4, 0,
         kUser, true, kNobody},
        {"read, but reaped", kUser, std::nullopt, 0, kParent, kRoot, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir proc;
        if (c.statusWritten) {
            writeStatus(proc.path(), kPid, "Uid:\t65534\t0\t0\t0\n");
        }
        ProcessInfoCache cache(clock_, proc.path().string());
        if (c.parentReal) {
            cache.add(kParent, 1, 1, "/bin/sh", ProcessUsers{*c.parentReal, kNoLogin, 0});
        }
        if (c.earlierReal) {
            cache.add(kPid, c.earlierCreateTime, 1, "/bin/sh",
                      ProcessUsers{*c.earlierReal, kNoLogin, 0});
        }
        const ProcessUsers users = cache.usersOf(kPid, kCreated, c.clonedBy, 1234, c.effective);
        EXPECT_EQ(users.real, c.expected);
        EXPECT_EQ(users.login, 1234u);
        EXPECT_EQ(users.effective, c.effective);
    }
}

// The capture's clone passes the process that cloned, its exec none: a process reparented since
// its clone (its cloner gone) does not take its new parent's real user.
TEST_F(ProcessInfoCacheTest, ThreadUsersTakeTheClonersRealUserAtACloneOnly) {
    constexpr int64_t kPid = 700;
    constexpr int64_t kParent = 600;
    constexpr uint32_t kUser = 1000;
    TestSupport::TempDir proc;
    writeStatus(proc.path(), kPid, "Uid:\t65534\t1000\t1000\t1000\n");
    ProcessInfoCache cache(clock_, proc.path().string());
    cache.add(kParent, 1, 1, "/bin/sh", ProcessUsers{kUser, kNoLogin, kUser});
    sinsp_threadinfo thread;
    thread.m_pid = kPid;
    thread.m_tid = kPid;
    thread.m_ptid = kParent;
    thread.m_clone_ts = 5;
    thread.m_uid = kUser;
    thread.m_loginuid = kNoLogin;
    EXPECT_EQ(falco::threadUsers(thread, cache, kParent).real, kUser);
    const ProcessUsers atExec = falco::threadUsers(thread, cache, 0);
    EXPECT_EQ(atExec.real, kNobody);
    EXPECT_EQ(atExec.effective, kUser);
    EXPECT_EQ(atExec.login, kNoLogin);
}

TEST_F(ProcessInfoCacheTest, RealUserIsTheFirstNumberOfTheStatusUidLine) {
    TestSupport::TempDir proc;
    ProcessInfoCache cache(clock_, proc.path().string());
    const struct {
        const char* uidLine;
        std::optional<uint32_t> expected;
    } cases[] = {
        {"Uid:\t65534\t0\t0\t0\n", kNobody},
        {"Uid:\t4294967294\t0\t0\t0\n", 4294967294u},
        {"Uid:\t4294967296\t0\t0\t0\n", std::nullopt},
        {"Uid:\t12x\t0\t0\t0\n", std::nullopt},
        {"Uid:\t\n", std::nullopt},
        {"", std::nullopt},
    };
    int64_t pid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uidLine);
        writeStatus(proc.path(), ++pid, c.uidLine);
        EXPECT_EQ(cache.realUserOf(pid), c.expected);
    }
    EXPECT_EQ(cache.realUserOf(99), std::nullopt) << "no such process";

    ProcessInfoCache real(clock_);
    EXPECT_EQ(real.realUserOf(::getpid()), ::getuid());
}

// The status is read to its end whatever the caller's errno holds: an EINTR left over from an
// earlier call must not keep the reader waiting for bytes that never come. A child reads, so that
// a reader stuck for good fails the test instead of hanging it.
TEST_F(ProcessInfoCacheTest, TheStatusIsReadToItsEndWhateverErrnoHeldBefore) {
    TestSupport::TempDir proc;
    writeStatus(proc.path(), 100, "Uid:\t65534\t0\t0\t0\n");
    ProcessInfoCache cache(clock_, proc.path().string());
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        errno = EINTR;
        ::_exit(cache.realUserOf(100) == std::optional<uint32_t>(kNobody) ? 0 : 1);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the status reader did not return within 20 s";
    }
    ASSERT_EQ(done, child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Runs `body` with the stack `bytes` lower than where the caller left it.
template <typename Body>
[[gnu::noinline]] void runBelow(size_t bytes, const Body& body) {
    volatile char* const below = static_cast<char*>(alloca(bytes));
    below[0] = 0;
    body();
}

// Whatever the calling process holds around the call, the status is read: descriptor 0 free (a
// daemon started without standard input) is a descriptor like any other, and the read depends on
// no byte it has not written itself.
TEST_F(ProcessInfoCacheTest, TheStatusIsReadWhateverTheCallerHoldsAround) {
    TestSupport::TempDir proc;
    writeStatus(proc.path(), 100, "Uid:\t65534\t0\t0\t0\n");
    ProcessInfoCache cache(clock_, proc.path().string());
    const auto readsNobody = [&cache] { return cache.realUserOf(100) == kNobody; };

    // In a child: descriptor 0 is the test program's own.
    EXPECT_EQ(TestSupport::runInChildProcess([&readsNobody] {
                  ::close(STDIN_FILENO);
                  const bool read = readsNobody();
                  if (::fcntl(STDIN_FILENO, F_GETFD) != -1) {
                      return std::string("the status's descriptor 0 was left open");
                  }
                  return read ? std::string() : std::string("no user read through descriptor 0");
              }),
              "");

    // Called from stack depths a step of alignment apart, the call finds in its frame what other
    // calls left there, different each time.
    int missed = 0;
    for (size_t step = 1; step <= 64; ++step) {
        runBelow(16 * step, [&] { missed += readsNobody() ? 0 : 1; });
    }
    EXPECT_EQ(missed, 0) << "calls from some stack depths read no user";
}

// A read of the status that fails (the kernel's answer when the process was reaped between the
// open and the read) gives no user at once: the reader does not try again for ever. A folder
// opens as a file does, and its read fails. A child reads, so that a reader stuck for good fails
// the test instead of hanging it.
TEST_F(ProcessInfoCacheTest, AStatusWhoseReadFailsGivesNoUserAtOnce) {
    TestSupport::TempDir proc;
    std::filesystem::create_directories(proc / "100" / "status");
    ProcessInfoCache cache(clock_, proc.path().string());
    EXPECT_EQ(TestSupport::runInChildProcess(
                  [&cache] {
                      return cache.realUserOf(100) == std::nullopt ? std::string()
                                                                   : std::string("a user read");
                  },
                  std::chrono::seconds(20)),
              "");
}

TEST_F(ProcessInfoCacheTest, ListLivePidsKeepsNumericDirectoriesAboveZero) {
    TestSupport::TempDir proc;
    // A name read as a number but not beginning with a digit is no process.
    for (const char* name : {"1", "4242", "0", "self", "sys", "77abc", "+8", " 9"}) {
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
