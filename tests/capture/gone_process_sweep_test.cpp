// Ends that the capture missed where the kernel dropped events: after a loss the processes kept as
// running are looked up in /proc, at most once every kSweepEveryNs and for a few sweeps only, and
// those gone are ended in the process cache and the execution history.

#include "capture/process/gone_process_sweep.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "capture/process/capture_exec_history.h"
#include "capture/process/process_info_cache.h"
#include "shared/clock.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using falco::CaptureExecHistory;
using falco::GoneProcessSweep;

constexpr int64_t kRunning = 100;
constexpr int64_t kGone = 200;

TEST(GoneProcessLookTest, AnIdIsGoneOnlyWhereNeitherTheListingNorItsOwnFolderHasIt) {
    TestSupport::TempDir proc;
    std::filesystem::create_directory(proc / "100");  // a thread, say: not listed, but there
    const std::set<uint32_t> listed{300};
    const struct {
        int64_t id;
        bool gone;
    } cases[] = {{100, false}, {300, false}, {200, true}, {1, true}, {0, false}, {-1, false}};
    for (const auto& c : cases) {
        errno = ENOENT;  // left by a failed call before: only the look's own failure counts
        EXPECT_EQ(GoneProcessSweep::isGone(proc.path().string(), c.id, listed), c.gone) << c.id;
    }
    // A folder that cannot be looked into proves nothing gone.
    EXPECT_FALSE(GoneProcessSweep::isGone("/proc/self/fd/0/none", kGone, {}));
}

// Whether a folder stands for the first pid namespace's /proc, as the test's reader sees it: its
// "self/ns/pid" names the namespace. `ns` is where that entry leads, or empty for none.
void giveNamespace(const std::filesystem::path& proc, const std::string& ns) {
    std::filesystem::create_directories(proc / "self/ns");
    if (!ns.empty()) {
        std::filesystem::create_symlink(ns, proc / "self/ns/pid");
    }
}

bool inTheFirstPidNamespace() { return GoneProcessSweep::namesTheCapturesProcesses("/proc"); }

// Only a /proc of the first pid namespace, seen from within it, tells which ids no process
// holds: the capture names processes by their ids there. Any other names none gone.
TEST(GoneProcessLookTest, OnlyTheFirstPidNamespacesProcNamesTheCapturesProcesses) {
    if (!inTheFirstPidNamespace()) {
        GTEST_SKIP() << "the test runs outside the first pid namespace";
    }
    // A child that made a pid namespace of its own for its children: where they would live.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char made = ::unshare(CLONE_NEWPID) == 0 ? 1 : 0;
        (void)!::write(ready[1], &made, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char made = 0;
    const bool told = ::read(ready[0], &made, 1) == 1;
    ::close(ready[0]);
    const std::string childNamespace = "/proc/" + std::to_string(child) + "/ns/pid_for_children";
    TestSupport::TempDir plainFile;
    std::ofstream(plainFile / "pid").put(0);
    const struct {
        const char* what;
        std::string ns;  // where self/ns/pid leads
        bool names;
    } cases[] = {
        {"the first namespace's", "/proc/self/ns/pid", true},
        {"another namespace's", childNamespace, false},
        {"a plain file", (plainFile / "pid").string(), false},
        {"none", "", false},
    };
    for (const auto& c : cases) {
        TestSupport::TempDir proc;
        giveNamespace(proc.path(), c.ns);
        EXPECT_EQ(GoneProcessSweep::namesTheCapturesProcesses(proc.path().string()), c.names)
            << c.what;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(told && made == 1) << "the child made no pid namespace";
}

class GoneProcessSweepTest : public ::testing::Test {
protected:
    GoneProcessSweepTest() {
        giveNamespace(proc_.path(), "/proc/self/ns/pid");
        std::filesystem::create_directory(proc_ / std::to_string(kRunning));
        // Both made long before any sweep: on the events' clock, the wall clock now.
        const uint64_t made = history_.now() - 60'000'000'000;
        cache_.add(kRunning, made, 1, "/bin/running");
        cache_.add(kGone, made, 1, "/bin/gone");
        history_.noteExecution(kRunning, made);
        history_.noteExecution(kGone, made);
    }

    // Tells the history of a read (and so gives the sweep its turn), and returns the sweeps run.
    size_t read() {
        const uint64_t now = history_.now();
        sweep_.readThrough(now);
        sweep_.dropsCountedThrough(now);
        return sweep_.sweepsRun();
    }

    TestSupport::TempDir proc_;
    TestSupport::ManualClock clock_{1'700'000'000'000'000'000, 10'000'000'000'000};
    CaptureExecHistory history_;
    ProcessInfoCache cache_{clock_, proc_.path().string()};
    GoneProcessSweep sweep_{history_, cache_, clock_, proc_.path().string()};
};

TEST_F(GoneProcessSweepTest, OnlyALossStartsTheSweepsAndTheyComeAtMostEveryPeriodForAWhile) {
    EXPECT_EQ(GoneProcessSweep::kSweepEveryNs, 15'000'000'000);
    EXPECT_EQ(GoneProcessSweep::kSweepsAfterLoss, 6);
    for (int i = 0; i < 3; ++i) {
        clock_.advanceNs(GoneProcessSweep::kSweepEveryNs);
        EXPECT_EQ(read(), 0u) << "no loss, no sweep";
    }
    EXPECT_EQ(cache_.lookup(kGone).lastUse, 0);

    sweep_.eventsLost(history_.now() - 1'000, history_.now());
    EXPECT_EQ(read(), 1u);
    EXPECT_NE(cache_.lookup(kGone).lastUse, 0) << "ended in the cache";
    EXPECT_EQ(cache_.lookup(kRunning).lastUse, 0);
    EXPECT_EQ(history_.endsKept(), 1u) << "and in the history";
    EXPECT_EQ(read(), 1u) << "not again within the period";
    clock_.advanceNs(GoneProcessSweep::kSweepEveryNs - 1);
    EXPECT_EQ(read(), 1u);
    for (size_t sweeps = 2; sweeps <= GoneProcessSweep::kSweepsAfterLoss; ++sweeps) {
        clock_.advanceNs(GoneProcessSweep::kSweepEveryNs);
        EXPECT_EQ(read(), sweeps);
    }
    // The last one came after the cache's minute: the gone process's entry is removed.
    EXPECT_EQ(cache_.lookup(kGone).processKey, 0u);
    EXPECT_NE(cache_.lookup(kRunning).processKey, 0u);
    clock_.advanceNs(GoneProcessSweep::kSweepEveryNs);
    EXPECT_EQ(read(), size_t{GoneProcessSweep::kSweepsAfterLoss}) << "no more without a loss";

    // A new loss starts them again.
    sweep_.eventsLost(history_.now() - 1'000, history_.now());
    EXPECT_EQ(read(), size_t{GoneProcessSweep::kSweepsAfterLoss} + 1);
}

// Where the proc file system cannot be told to name processes as the capture does, a loss starts
// no sweep that ends anything: every process counts as running.
TEST_F(GoneProcessSweepTest, ASweepOverAProcItCannotTrustEndsNothing) {
    TestSupport::TempDir other;  // the gone process's id missing there too, but no namespace told
    GoneProcessSweep blind(history_, cache_, clock_, other.path().string());
    blind.eventsLost(history_.now() - 1'000, history_.now());
    blind.dropsCountedThrough(history_.now());
    EXPECT_EQ(blind.sweepsRun(), 0u);
    EXPECT_EQ(cache_.lookup(kGone).lastUse, 0);
    EXPECT_EQ(history_.endsKept(), 0u);
}

TEST_F(GoneProcessSweepTest, TheLoopsProgressReachesTheHistoryThroughIt) {
    const uint64_t now = history_.now();
    EXPECT_LE(now, sweep_.now());
    EXPECT_GE(now + 1'000'000'000, sweep_.now());
    sweep_.eventsLost(now - 2'000, now - 1'000);
    EXPECT_TRUE(history_.executedSince(kRunning, now - 1'500, now - 1'200)) << "a lost span";
    EXPECT_FALSE(history_.waitForRead(now, std::chrono::milliseconds(0)));
    sweep_.readThrough(now + 2'000'000);
    EXPECT_FALSE(history_.waitForRead(now, std::chrono::milliseconds(0))) << "drops not counted";
    sweep_.dropsCountedThrough(now + 2'000'000);
    EXPECT_TRUE(history_.waitForRead(now, std::chrono::milliseconds(0)));
}

}  // namespace
