// What the capture tells the process sink about later executions: every attempt to execute a
// program, by any thread of a process, counts from its entry on; and a question about a time is
// answered only once the buffers have been read past it.

#include "capture/process/capture_exec_history.h"

#include <gtest/gtest.h>
#include <libscap/scap.h>
#include <libsinsp/sinsp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/synthetic_capture.h"
#include "tests/support/watchdog.h"

namespace {

using namespace std::chrono_literals;
using falco::CaptureExecHistory;
using TestSupport::SyntheticCapture;

constexpr int64_t kPid = 100;
constexpr int64_t kOtherThread = 101;
constexpr int64_t kOtherPid = 200;
// The record's execution: the return of its execve.
constexpr uint64_t kExecuted = 2'000;

void addExecveEntry(SyntheticCapture& capture, uint64_t ts, int64_t tid) {
    capture.add(ts, tid, PPME_SYSCALL_EXECVE_19_E, 1, "/usr/bin/next");
}

void addExecveatEntry(SyntheticCapture& capture, uint64_t ts, int64_t tid) {
    capture.add(ts, tid, PPME_SYSCALL_EXECVEAT_E, 3, int64_t{-100}, "next", uint32_t{0});
}

// The capture of process kPid (with a second thread) and process kOtherPid, both running before
// the first event, then `events`.
std::vector<bool> answers(const std::function<void(SyntheticCapture&)>& events,
                          const std::vector<std::pair<int64_t, uint64_t>>& questions) {
    SyntheticCapture capture;
    capture.addProcess(kPid, "app", "/usr/bin/app");
    capture.addThread(kPid, kOtherThread);
    capture.addProcess(kOtherPid, "other", "/usr/bin/other");
    events(capture);
    CaptureExecHistory history;
    capture.dispatchTo(history);
    std::vector<bool> result;
    for (const auto& [pid, since] : questions) {
        result.push_back(history.executedSince(pid, since));
    }
    return result;
}

TEST(CaptureExecHistoryTest, AnyAttemptToExecuteAfterTheRecordsExecutionCounts) {
    const TestSupport::Watchdog watchdog;
    struct Case {
        const char* name;
        std::function<void(SyntheticCapture&)> events;
        bool executedSince;
    };
    const std::vector<Case> cases = {
        {"its own execution only",
         [](SyntheticCapture& c) { addExecveEntry(c, kExecuted - 500, kPid); }, false},
        {"an execve entered after it, not yet returned",
         [](SyntheticCapture& c) { addExecveEntry(c, kExecuted + 1, kPid); }, true},
        {"an execveat of another thread of the process",
         [](SyntheticCapture& c) { addExecveatEntry(c, kExecuted + 1, kOtherThread); }, true},
        {"an execution of another process",
         [](SyntheticCapture& c) { addExecveEntry(c, kExecuted + 1, kOtherPid); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answers(c.events, {{kPid, kExecuted}}), std::vector<bool>{c.executedSince});
    }
    // The record's own execution, noted at the very time asked about, is not a later one.
    CaptureExecHistory history;
    history.noteExecution(kPid, kExecuted);
    EXPECT_FALSE(history.executedSince(kPid, kExecuted));
    EXPECT_TRUE(history.executedSince(kPid, kExecuted - 1));
    // A process found running has a record of unknown execution: anything seen counts.
    EXPECT_EQ(answers([](SyntheticCapture& c) { addExecveatEntry(c, 10, kOtherThread); },
                      {{kPid, 0}, {kOtherPid, 0}}),
              (std::vector<bool>{true, false}));
}

void addPrctlReturn(SyntheticCapture& capture, uint64_t ts, int64_t tid, int64_t result,
                    uint32_t option, int64_t subOption) {
    capture.add(ts, tid, PPME_SYSCALL_PRCTL_X, 4, result, option, "", subOption);
}

// A process can point its link to its executable at another file and back with prctl(PR_SET_MM)
// (PR_SET_MM_EXE_FILE, or PR_SET_MM_MAP with a descriptor), and the kernel lets the file be
// written meanwhile, so every PR_SET_MM that did not fail counts as an attempt to execute, by any
// thread of the process. The probe does not say which PR_SET_MM it was. Other options do not
// count: threads name themselves with prctl all the time.
TEST(CaptureExecHistoryTest, APrctlThatSetsTheMemoryMapCountsAsAnAttemptToExecute) {
    const TestSupport::Watchdog watchdog;
    // The kernel's numbers, as the probe passes them on.
    constexpr uint32_t kSetMm = 35;
    constexpr uint32_t kSetName = 15;
    constexpr int64_t kExeFile = 13;
    constexpr int64_t kMap = 14;
    constexpr int64_t kMapSize = 15;
    constexpr int64_t kDenied = -1;  // EPERM
    struct Case {
        const char* name;
        int64_t tid;
        int64_t result;
        uint32_t option;
        int64_t subOption;
        bool executedSince;
    };
    const Case cases[] = {
        {"its executable set", kPid, 0, kSetMm, kExeFile, true},
        {"its whole map set, by another thread", kOtherThread, 0, kSetMm, kMap, true},
        {"only the map's size asked for", kPid, 0, kSetMm, kMapSize, true},
        {"its executable set, refused", kPid, kDenied, kSetMm, kExeFile, false},
        {"its name set", kPid, 0, kSetName, 0, false},
        {"another process's executable set", kOtherPid, 0, kSetMm, kExeFile, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answers(
                      [&](SyntheticCapture& capture) {
                          addPrctlReturn(capture, kExecuted + 1, c.tid, c.result, c.option,
                                         c.subOption);
                      },
                      {{kPid, kExecuted}}),
                  std::vector<bool>{c.executedSince});
    }
    // Before the record's execution it is not a later one.
    EXPECT_EQ(answers([](SyntheticCapture& c) { addPrctlReturn(c, kExecuted - 1, kPid, 0, kSetMm, kMap); },
                      {{kPid, kExecuted}}),
              std::vector<bool>{false});
}

// A process made with CLONE_VM but not as a thread (vfork, or clone by hand) shares its parent's
// memory map until it executes, and with it the link to the executable: a PR_SET_MM in either
// moves both links, so it counts for every process the library knows to share that map, up and
// down, and for none that only forked.
TEST(CaptureExecHistoryTest, APrctlThatSetsTheMemoryMapCountsForEveryProcessSharingIt) {
    const TestSupport::Watchdog watchdog;
    constexpr int64_t kSharer = 300;       // made by kPid with CLONE_VM
    constexpr int64_t kSharersThread = 301;
    constexpr int64_t kSharersChild = 400;  // made by kSharer's second thread with CLONE_VM
    constexpr int64_t kForked = 500;       // made by kPid by a plain fork
    const std::vector<std::pair<int64_t, uint64_t>> everyone = {
        {kPid, kExecuted}, {kSharer, kExecuted}, {kSharersChild, kExecuted}, {kForked, kExecuted}};
    struct Case {
        const char* name;
        int64_t caller;
        std::vector<bool> executedSince;
    };
    const Case cases[] = {
        {"by the parent", kPid, {true, true, true, false}},
        {"by the child that shares it", kSharer, {true, true, true, false}},
        {"by its child in turn", kSharersChild, {true, true, true, false}},
        {"by the forked child", kForked, {false, false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticCapture capture;
        capture.addProcess(kPid, "app", "/usr/bin/app");
        scap_threadinfo& sharer = capture.addProcess(kSharer, "app", "/usr/bin/app");
        sharer.ptid = kPid;
        sharer.flags = PPM_CL_CLONE_VM;
        capture.addThread(kSharer, kSharersThread).flags = PPM_CL_CLONE_VM | PPM_CL_CLONE_THREAD;
        scap_threadinfo& sharersChild = capture.addProcess(kSharersChild, "app", "/usr/bin/app");
        sharersChild.ptid = kSharersThread;
        sharersChild.flags = PPM_CL_CLONE_VM | PPM_CL_CLONE_FILES;
        capture.addProcess(kForked, "app", "/usr/bin/app").ptid = kPid;
        addPrctlReturn(capture, kExecuted + 1, c.caller, 0, 35, 13);  // PR_SET_MM, ..._EXE_FILE
        CaptureExecHistory history;
        capture.dispatchTo(history);
        std::vector<bool> result;
        for (const auto& [pid, since] : everyone) {
            result.push_back(history.executedSince(pid, since));
        }
        EXPECT_EQ(result, c.executedSince);
    }
}

// A question names the end of the read it is about: an execution after it does not change what
// was read. The history keeps the latest few attempts of each process; once earlier ones were let
// go, a question about a time before the earliest kept counts them as possibly in it.
TEST(CaptureExecHistoryTest, OnlyAttemptsWithinTheWindowAskedAboutCount) {
    const TestSupport::Watchdog watchdog;
    CaptureExecHistory history;
    // The record's execution (entry and return), then another program's, after the read ended.
    history.noteExecution(kPid, kExecuted - 10);
    history.noteExecution(kPid, kExecuted);
    history.noteExecution(kPid, kExecuted + 100);
    history.noteExecution(kPid, kExecuted + 110);
    struct Case {
        const char* name;
        uint64_t since, until;
        bool executed;
    };
    const Case cases[] = {
        {"read ended before the next entry", kExecuted, kExecuted + 99, false},
        {"read ended at the next entry", kExecuted, kExecuted + 100, true},
        {"no end given", kExecuted, CaptureExecHistory::kNoLaterBound, true},
        {"since the next one", kExecuted + 110, CaptureExecHistory::kNoLaterBound, false},
        {"before the record's entry", kExecuted - 11, kExecuted - 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(history.executedSince(kPid, c.since, c.until), c.executed);
    }
    // Two more programs push the record's own attempts out: what was let go may have lain in any
    // window that begins before the earliest attempt kept.
    history.noteExecution(kPid, kExecuted + 200);
    EXPECT_FALSE(history.executedSince(kPid, kExecuted, kExecuted + 99)) << "all still kept";
    history.noteExecution(kPid, kExecuted + 210);
    history.noteExecution(kPid, kExecuted + 300);
    EXPECT_TRUE(history.executedSince(kPid, kExecuted, kExecuted + 99));
    EXPECT_FALSE(history.executedSince(kPid, kExecuted + 300, kExecuted + 400));
    EXPECT_TRUE(history.executedSince(kPid, kExecuted + 200, kExecuted + 210));
    EXPECT_FALSE(history.executedSince(kPid, kExecuted + 210, kExecuted + 299));

    // Attempts noted out of their order are kept in it: the earliest is the one let go.
    CaptureExecHistory unordered;
    for (const uint64_t time : {400, 300, 200, 100, 500}) {
        unordered.noteExecution(kOtherPid, time);
    }
    EXPECT_TRUE(unordered.executedSince(kOtherPid, 350, 450));
    EXPECT_FALSE(unordered.executedSince(kOtherPid, 500, 600));
}

// A record may wait seconds for its answer after its process ended; the history keeps an ended
// process as long as that and then forgets it, but not a process of the same pid that executed a
// program since.
TEST(CaptureExecHistoryTest, AnEndedProcessIsKeptLongerThanARecordWaitsThenForgotten) {
    const TestSupport::Watchdog watchdog;
    CaptureExecHistory history;
    const uint64_t start = 1'000'000'000;
    history.noteExecution(kPid, start);
    history.noteEnd(kPid, start + 1);
    history.noteExecution(kOtherPid, start);
    history.noteEnd(kOtherPid, start + 1);
    history.noteExecution(kOtherPid, start + 2);  // its pid taken again
    history.noteExecution(1, start + CaptureExecHistory::kEndedKeptNs);
    EXPECT_TRUE(history.executedSince(kPid, 0));
    EXPECT_TRUE(history.executedSince(kOtherPid, 0));
    history.noteExecution(1, start + CaptureExecHistory::kEndedKeptNs + 2);
    EXPECT_FALSE(history.executedSince(kPid, 0));
    EXPECT_TRUE(history.executedSince(kOtherPid, 0));

    // With no execution or end after it, the reading of the buffers makes it go.
    history.noteExecution(kPid, start + CaptureExecHistory::kEndedKeptNs + 3);
    history.noteEnd(kPid, start + CaptureExecHistory::kEndedKeptNs + 4);
    history.readThrough(start + 2 * CaptureExecHistory::kEndedKeptNs);
    EXPECT_TRUE(history.executedSince(kPid, 0));
    history.readThrough(start + 3 * CaptureExecHistory::kEndedKeptNs);
    EXPECT_FALSE(history.executedSince(kPid, 0));
}

// Anyone can execute programs by the thousand, and an end the capture missed would keep its
// process for good: past its bound the history forgets the earliest ended processes first, then
// those that executed earliest, and a process it no longer knows counts as having executed up to
// the latest execution forgotten, never as having run its program throughout.
TEST(CaptureExecHistoryTest, PastItsBoundTheEarliestGoAndAForgottenProcessCountsAsExecuted) {
    const TestSupport::Watchdog watchdog;
    constexpr size_t kBound = CaptureExecHistory::kMaxProcesses;
    constexpr uint64_t kStart = 1'000'000'000;
    const auto executedAt = [](int64_t pid) { return kStart + static_cast<uint64_t>(pid); };
    {
        // Running processes only: the earliest executions go.
        CaptureExecHistory history;
        for (int64_t pid = 1; pid <= static_cast<int64_t>(kBound); ++pid) {
            history.noteExecution(pid, executedAt(pid));
        }
        EXPECT_EQ(history.processesKept(), kBound);
        EXPECT_FALSE(history.executedSince(1, executedAt(1))) << "nothing forgotten yet";
        history.noteExecution(kBound + 1, executedAt(kBound + 1));
        EXPECT_LE(history.processesKept(), kBound / 4 * 3);
        EXPECT_GE(history.processesKept(), kBound / 2);
        EXPECT_TRUE(history.executedSince(1, executedAt(1))) << "forgotten, so it may have";
        EXPECT_TRUE(history.executedSince(kBound * 4, executedAt(1))) << "never seen";
        EXPECT_FALSE(history.executedSince(kBound + 1, executedAt(kBound + 1)));
        EXPECT_FALSE(history.executedSince(kBound, executedAt(kBound)));
        EXPECT_FALSE(history.executedSince(kBound * 4, executedAt(kBound))) << "after the forgotten";
    }
    {
        // Ended processes go first, though they executed after those still running.
        CaptureExecHistory history;
        const int64_t running = static_cast<int64_t>(kBound / 2);
        for (int64_t pid = 1; pid <= running; ++pid) {
            history.noteExecution(pid, executedAt(pid));
        }
        for (int64_t pid = running + 1; pid <= static_cast<int64_t>(kBound) + 1; ++pid) {
            history.noteExecution(pid, executedAt(pid));
            history.noteEnd(pid, executedAt(pid));
        }
        EXPECT_LE(history.processesKept(), kBound / 4 * 3);
        EXPECT_LE(history.endsKept(), kBound / 4 * 3);
        EXPECT_FALSE(history.executedSince(1, executedAt(1))) << "a running one went";
        EXPECT_FALSE(history.executedSince(running, executedAt(running)));
        EXPECT_TRUE(history.executedSince(running + 1, executedAt(running + 1)));
        EXPECT_FALSE(history.executedSince(kBound + 1, executedAt(kBound + 1)))
            << "the latest ended stays";
    }
    {
        // One pid ending again and again keeps an end each; those too are bounded.
        CaptureExecHistory history;
        for (uint64_t i = 0; i <= kBound; ++i) {
            history.noteExecution(kPid, kStart + 2 * i);
            history.noteEnd(kPid, kStart + 2 * i + 1);
        }
        EXPECT_LE(history.endsKept(), kBound / 4 * 3 + 1);
    }
}

// The end of a process comes from the capture like its executions: a process seen ending there is
// forgotten in time, one still running is kept.
TEST(CaptureExecHistoryTest, AProcessEndSeenInTheCaptureIsForgottenInTime) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    capture.addProcess(kPid, "app", "/usr/bin/app");
    capture.addProcess(kOtherPid, "other", "/usr/bin/other");
    addExecveEntry(capture, 1'000, kPid);
    addExecveEntry(capture, 1'000, kOtherPid);
    capture.add(2'000, kPid, PPME_PROCEXIT_1_E, 5, int64_t{0}, int64_t{0}, uint32_t{0}, uint32_t{0},
                int64_t{0});
    CaptureExecHistory history;
    capture.dispatchTo(history);
    history.readThrough(3 * CaptureExecHistory::kEndedKeptNs);
    EXPECT_FALSE(history.executedSince(kPid, 0));
    EXPECT_TRUE(history.executedSince(kOtherPid, 0));
}

// An event stamped a moment ago may still be on its way into the buffers: what was read counts
// for times a commit margin before it. A wait ends as soon as the loop reads that far, or after
// its bound.
TEST(CaptureExecHistoryTest, AWaitEndsWhenTheBuffersAreReadPastTheTimeOrAtItsBound) {
    const TestSupport::Watchdog watchdog;
    CaptureExecHistory history;
    const uint64_t read = 10'000'000'000;
    history.readThrough(read);
    EXPECT_TRUE(history.waitForRead(read - CaptureExecHistory::kCommitMarginNs, 0ms));
    EXPECT_FALSE(history.waitForRead(read - CaptureExecHistory::kCommitMarginNs + 1, 0ms));
    history.readThrough(read - 5);  // never back
    EXPECT_TRUE(history.waitForRead(read - CaptureExecHistory::kCommitMarginNs, 0ms));

    const uint64_t later = read + 1'000'000'000;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(history.waitForRead(later, 100ms));
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 10s);

    std::thread loop([&] {
        std::this_thread::sleep_for(50ms);
        history.readThrough(later + CaptureExecHistory::kCommitMarginNs);
    });
    const auto woken = std::chrono::steady_clock::now();
    EXPECT_TRUE(history.waitForRead(later, 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - woken, 30s);
    loop.join();
}

// The history's clock is the one the kernel stamps events with: the time of a fresh read lies
// within moments of the wall clock.
// The loop reads through an event at a time and wakes waiters only once it has read as far as
// the earliest of them waits for: one waiting for more is woken with it, waits on, and is woken
// again when the loop reads its time.
TEST(CaptureExecHistoryTest, WaitersForDifferentTimesAreEachWokenWhenTheirTimeIsRead) {
    const TestSupport::Watchdog watchdog;
    CaptureExecHistory history;
    constexpr uint64_t kMargin = CaptureExecHistory::kCommitMarginNs;
    const uint64_t early = 10'000'000'000;
    const uint64_t late = early + 1'000'000'000;
    history.readThrough(early - 1'000'000);
    std::atomic<int> earlyDone{0};
    std::atomic<int> lateDone{0};
    std::thread earlyWaiter([&] { earlyDone = history.waitForRead(early, 60s) ? 1 : -1; });
    std::thread lateWaiter([&] { lateDone = history.waitForRead(late, 20s) ? 1 : -1; });
    std::this_thread::sleep_for(50ms);  // both waiting, most likely
    for (uint64_t step = 1; step < 1000; ++step) {
        history.readThrough(early - 1'000'000 + step);  // short of either
    }
    EXPECT_EQ(earlyDone.load(), 0);
    history.readThrough(early + kMargin);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return earlyDone.load() != 0; }, 30s));
    EXPECT_EQ(earlyDone.load(), 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lateDone.load(), 0) << "woken before its time was read";
    history.readThrough(late + kMargin);
    const auto woken = std::chrono::steady_clock::now();
    lateWaiter.join();
    EXPECT_EQ(lateDone.load(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - woken, 10s);
    earlyWaiter.join();
}

// The capture library stamps events with the boot clock plus an offset to the wall clock that it
// measured itself, at its open; the history measured its own, and a thread held between its two
// clock readings puts one offset far from the other. A read that ended a moment after an execution
// must still find it before the read's end: the history's clock never runs behind the stamp of an
// execution it has read (an event is read after it was stamped), so the end of a read taken on it
// lies after that execution.
TEST(CaptureExecHistoryTest, ItsClockIsNeverBehindTheStampOfAnExecutionItRead) {
    const TestSupport::Watchdog watchdog;
    CaptureExecHistory history;
    const uint64_t before = history.now();
    const uint64_t stamped = before + 3'000'000'000;  // the library's offset 3 s greater
    SyntheticCapture capture;
    capture.addProcess(kPid, "app", "/usr/bin/app");
    addExecveEntry(capture, stamped, kPid);
    capture.dispatchTo(history);
    const uint64_t readEnd = history.now();
    EXPECT_GE(readEnd, stamped);
    EXPECT_TRUE(history.executedSince(kPid, stamped - 1'000, readEnd));
    // Only ahead: a stamp behind the history's clock, as every event read late has, leaves it.
    CaptureExecHistory late;
    SyntheticCapture lateCapture;
    lateCapture.addProcess(kPid, "app", "/usr/bin/app");
    addExecveEntry(lateCapture, late.now() - 3'000'000'000, kPid);
    lateCapture.dispatchTo(late);
    const auto wall = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    // Read once: the clock moves on between two readings, past the wall clock read before them.
    const uint64_t lateNow = late.now();
    EXPECT_LT(lateNow > wall ? lateNow - wall : wall - lateNow, uint64_t{1'000'000'000});
}

TEST(CaptureExecHistoryTest, ItsClockIsTheWallClock) {
    CaptureExecHistory history;
    const auto wall = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    const uint64_t now = history.now();
    EXPECT_LT(now > wall ? now - wall : wall - now, uint64_t{1'000'000'000});
}

}  // namespace
