// What the capture tells the process sink about later executions: every attempt to execute a
// program, by any thread of a process, counts from its entry on; and a question about a time is
// answered only once the buffers have been read past it.

#include "capture/process/capture_exec_history.h"

#include <gtest/gtest.h>
#include <libscap/scap.h>
#include <libsinsp/sinsp.h>

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/sinks/process_sink_impl.h"
#include "tests/support/agent_process.h"
#include "tests/support/synthetic_capture.h"
#include "tests/support/temp_dir.h"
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
    EXPECT_EQ(
        answers(
            [](SyntheticCapture& c) { addPrctlReturn(c, kExecuted - 1, kPid, 0, kSetMm, kMap); },
            {{kPid, kExecuted}}),
        std::vector<bool>{false});
}

// A clone's return: the caller's (`result` the new thread's or process's id, `tid` and `pid` the
// caller's, `ptid` its parent) or the child's own (`result` 0, the child's ids, `ptid` the parent
// the kernel gave it).
// `map`, where not 0, is the memory map the returning task holds, as the probe tells it.
void addCloneReturn(SyntheticCapture& capture, uint64_t ts, int64_t result, int64_t tid,
                    int64_t pid, int64_t ptid, uint32_t flags,
                    uint16_t type = PPME_SYSCALL_CLONE_20_X, uint64_t map = 0) {
    const std::string args = SyntheticCapture::nulJoined({"app"});
    const std::string cgroups = SyntheticCapture::nulJoined({"cpuset=/"});
    const scap_const_sized_buffer argsBuffer{args.data(), args.size()};
    const scap_const_sized_buffer cgroupsBuffer{cgroups.data(), cgroups.size()};
    if (map == 0) {
        capture.add(ts, tid, type, 21, result, "app", argsBuffer, tid, pid, ptid, "/",
                    int64_t{1024}, uint64_t{0}, uint64_t{0}, uint32_t{0}, uint32_t{0}, uint32_t{0},
                    "app", cgroupsBuffer, flags, uint32_t{0}, uint32_t{0}, tid, pid, uint64_t{0});
        return;
    }
    capture.add(ts, tid, type, 22, result, "app", argsBuffer, tid, pid, ptid, "/", int64_t{1024},
                uint64_t{0}, uint64_t{0}, uint32_t{0}, uint32_t{0}, uint32_t{0}, "app",
                cgroupsBuffer, flags, uint32_t{0}, uint32_t{0}, tid, pid, uint64_t{0}, map);
}

// Process `caller` (thread `callerTid`) makes `child`: both returns, the caller's first.
void addClone(SyntheticCapture& capture, uint64_t ts, int64_t caller, int64_t callerTid,
              int64_t child, uint32_t flags, uint16_t type = PPME_SYSCALL_CLONE_20_X) {
    addCloneReturn(capture, ts, child, callerTid, caller, 1, flags, type);
    const int64_t parent = (flags & PPM_CL_CLONE_PARENT) != 0 ? 1 : callerTid;
    if ((flags & PPM_CL_CLONE_THREAD) != 0) {
        addCloneReturn(capture, ts + 1, 0, child, caller, 1, flags, type);
    } else {
        addCloneReturn(capture, ts + 1, 0, child, child, parent, flags, type);
    }
}

void addExecveReturn(SyntheticCapture& capture, uint64_t ts, int64_t pid, int64_t result) {
    const std::string none = SyntheticCapture::nulJoined({});
    const scap_const_sized_buffer empty{none.data(), none.size()};
    capture.add(ts, pid, PPME_SYSCALL_EXECVE_19_X, 30, result, "next", empty, pid, pid, int64_t{1},
                "/", uint64_t{1024}, uint64_t{0}, uint64_t{0}, uint32_t{0}, uint32_t{0},
                uint32_t{0}, "next", empty, empty, uint32_t{0}, int64_t{pid}, uint32_t{0},
                uint32_t{0}, uint64_t{0}, uint64_t{0}, uint64_t{0}, uint64_t{0}, uint64_t{0},
                uint64_t{0}, uint32_t{0}, "/usr/bin/next", int64_t{pid}, uint32_t{0});
}

// The end of process `pid`'s last thread.
void addEnd(SyntheticCapture& capture, uint64_t ts, int64_t pid) {
    capture.add(ts, pid, PPME_PROCEXIT_1_E, 5, int64_t{0}, int64_t{0}, uint32_t{0}, uint32_t{0},
                int64_t{0});
}

constexpr uint32_t kSetMmOption = 35;  // PR_SET_MM, as the probe passes it on
constexpr int64_t kSetMmExeFile = 13;
constexpr int64_t kSharer = 300;
constexpr int64_t kSharersThread = 301;
constexpr int64_t kSharersChild = 400;
constexpr int64_t kForked = 500;

// The answers about `pids` since kExecuted, once `events` ran through a history.
std::vector<bool> executedSinceTheRecord(const std::function<void(SyntheticCapture&)>& events,
                                         const std::vector<int64_t>& pids) {
    SyntheticCapture capture;
    capture.addProcess(kPid, "app", "/usr/bin/app");
    capture.addThread(kPid, kOtherThread);
    capture.addProcess(kOtherPid, "other", "/usr/bin/other");
    events(capture);
    CaptureExecHistory history;
    capture.dispatchTo(history);
    std::vector<bool> result;
    for (const int64_t pid : pids) {
        result.push_back(history.executedSince(pid, kExecuted));
    }
    return result;
}

// A process made with CLONE_VM but not as a thread (vfork, or clone by hand) shares its caller's
// memory map until it executes, and with it the link to the executable: a PR_SET_MM in any of
// them moves every link, so it counts for every process that shares that map, made from the
// clone events, and for none that only forked.
TEST(CaptureExecHistoryTest, APrctlThatSetsTheMemoryMapCountsForEveryProcessSharingIt) {
    const TestSupport::Watchdog watchdog;
    const std::vector<int64_t> everyone = {kPid, kSharer, kSharersChild, kForked};
    struct Case {
        const char* name;
        int64_t caller;
        std::vector<bool> executedSince;
    };
    const Case cases[] = {
        {"by the first caller", kPid, {true, true, true, false}},
        {"by the child that shares it", kSharer, {true, true, true, false}},
        {"by its child in turn, made by a thread of it", kSharersChild, {true, true, true, false}},
        {"by its thread", kSharersThread, {true, true, true, false}},
        {"by the forked child", kForked, {false, false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(executedSinceTheRecord(
                      [&](SyntheticCapture& capture) {
                          addClone(capture, 1'000, kPid, kPid, kSharer, PPM_CL_CLONE_VM);
                          addClone(capture, 1'100, kSharer, kSharer, kSharersThread,
                                   PPM_CL_CLONE_VM | PPM_CL_CLONE_THREAD);
                          addClone(capture, 1'200, kSharer, kSharersThread, kSharersChild,
                                   PPM_CL_CLONE_VM | PPM_CL_CLONE_FILES);
                          addClone(capture, 1'300, kPid, kPid, kForked, 0, PPME_SYSCALL_FORK_20_X);
                          addPrctlReturn(capture, kExecuted + 1, c.caller, 0, kSetMmOption,
                                         kSetMmExeFile);
                      },
                      everyone),
                  c.executedSince);
    }
}

// Who shares a map is decided by who called clone with CLONE_VM, whatever parent the child gets:
// with CLONE_PARENT the child is filed under its caller's parent, and its PR_SET_MM still moves
// its caller's link. A vfork shares the map whatever flags its event carries. Only the order of
// the two returns is the kernel's: a PR_SET_MM read before the caller's return counts once they
// join.
TEST(CaptureExecHistoryTest, WhoSharesTheMapIsDecidedByTheCloneCallNotByTheProcessTree) {
    const TestSupport::Watchdog watchdog;
    constexpr uint32_t kSibling = PPM_CL_CLONE_VM | PPM_CL_CLONE_PARENT;
    struct Case {
        const char* name;
        std::function<void(SyntheticCapture&)> events;
        std::vector<bool> executedSince;  // of kPid, kSharer, kOtherPid
    };
    const std::vector<Case> cases = {
        {"a sibling's PR_SET_MM",
         [](SyntheticCapture& c) {
             addClone(c, 1'000, kPid, kPid, kSharer, kSibling);
             addPrctlReturn(c, kExecuted + 1, kSharer, 0, kSetMmOption, kSetMmExeFile);
         },
         {true, true, false}},
        {"a sibling's PR_SET_MM before its caller's return was read",
         [](SyntheticCapture& c) {
             addCloneReturn(c, kExecuted - 10, 0, kSharer, kSharer, 1, kSibling);
             addPrctlReturn(c, kExecuted + 1, kSharer, 0, kSetMmOption, kSetMmExeFile);
             addCloneReturn(c, kExecuted + 2, kSharer, kPid, kPid, 1, kSibling);
         },
         {true, true, false}},
        {"a sibling made by a second thread of the caller",
         [](SyntheticCapture& c) {
             addClone(c, 1'000, kPid, kOtherThread, kSharer, kSibling);
             addPrctlReturn(c, kExecuted + 1, kSharer, 0, kSetMmOption, kSetMmExeFile);
         },
         {true, true, false}},
        {"the caller's PR_SET_MM",
         [](SyntheticCapture& c) {
             addClone(c, 1'000, kPid, kPid, kSharer, kSibling);
             addPrctlReturn(c, kExecuted + 1, kPid, 0, kSetMmOption, kSetMmExeFile);
         },
         {true, true, false}},
        {"a vfork child's PR_SET_MM",
         [](SyntheticCapture& c) {
             addClone(c, 1'000, kPid, kPid, kSharer, 0, PPME_SYSCALL_VFORK_20_X);
             addPrctlReturn(c, kExecuted + 1, kSharer, 0, kSetMmOption, kSetMmExeFile);
         },
         {true, true, false}},
        {"a sibling made without CLONE_VM",
         [](SyntheticCapture& c) {
             addClone(c, 1'000, kPid, kPid, kSharer, PPM_CL_CLONE_PARENT);
             addPrctlReturn(c, kExecuted + 1, kSharer, 0, kSetMmOption, kSetMmExeFile);
         },
         {false, true, false}},
        {"a sibling that executed a program before its PR_SET_MM",
         [](SyntheticCapture& c) {
             addClone(c, 1'000, kPid, kPid, kSharer, kSibling);
             addExecveReturn(c, 1'500, kSharer, 0);
             addPrctlReturn(c, kExecuted + 1, kSharer, 0, kSetMmOption, kSetMmExeFile);
         },
         {false, true, false}},
        {"a vfork child whose exec failed",
         [](SyntheticCapture& c) {
             addClone(c, 1'000, kPid, kPid, kSharer, 0, PPME_SYSCALL_VFORK_20_X);
             addExecveReturn(c, 1'500, kSharer, -2);
             addPrctlReturn(c, kExecuted + 1, kSharer, 0, kSetMmOption, kSetMmExeFile);
         },
         {true, true, false}},
        {"a sibling's own sharer, made before its caller's return was read",
         [](SyntheticCapture& c) {
             addCloneReturn(c, kExecuted - 10, 0, kSharer, kSharer, 1, kSibling);
             addClone(c, kExecuted - 8, kSharer, kSharer, kSharersChild, PPM_CL_CLONE_VM);
             addCloneReturn(c, kExecuted + 2, kSharer, kPid, kPid, 1, kSibling);
             addPrctlReturn(c, kExecuted + 3, kSharersChild, 0, kSetMmOption, kSetMmExeFile);
         },
         {true, true, false}},
        {"a sibling that executed a program before its caller's return was read",
         [](SyntheticCapture& c) {
             addCloneReturn(c, kExecuted - 10, 0, kSharer, kSharer, 1, kSibling);
             addExecveReturn(c, kExecuted - 5, kSharer, 0);
             addCloneReturn(c, kExecuted + 2, kSharer, kPid, kPid, 1, kSibling);
             addPrctlReturn(c, kExecuted + 3, kSharer, 0, kSetMmOption, kSetMmExeFile);
         },
         {false, true, false}},
        {"a sibling's PR_SET_MM, then its exec, both before its caller's return was read",
         [](SyntheticCapture& c) {
             addCloneReturn(c, kExecuted - 10, 0, kSharer, kSharer, 1, kSibling);
             addPrctlReturn(c, kExecuted + 1, kSharer, 0, kSetMmOption, kSetMmExeFile);
             addExecveReturn(c, kExecuted + 2, kSharer, 0);
             addCloneReturn(c, kExecuted + 3, kSharer, kPid, kPid, 1, kSibling);
         },
         {true, true, false}},
        {"the caller's new map, shared after it left the one it shared before",
         [](SyntheticCapture& c) {
             addClone(c, 1'000, kPid, kPid, kSharer, PPM_CL_CLONE_VM);
             addExecveReturn(c, 1'500, kPid, 0);
             addClone(c, 1'600, kPid, kPid, kSharersChild, PPM_CL_CLONE_VM);
             addPrctlReturn(c, kExecuted + 1, kSharersChild, 0, kSetMmOption, kSetMmExeFile);
         },
         {true, false, false}},
        {"one of three sharers left, the other two still share",
         [](SyntheticCapture& c) {
             addClone(c, 1'000, kPid, kPid, kSharer, PPM_CL_CLONE_VM);
             addClone(c, 1'100, kPid, kPid, kSharersChild, PPM_CL_CLONE_VM);
             addExecveReturn(c, 1'500, kSharer, 0);
             addPrctlReturn(c, kExecuted + 1, kSharersChild, 0, kSetMmOption, kSetMmExeFile);
         },
         {true, false, false}},
        {"a sharer made by a second thread of a caller that cannot name it",
         [](SyntheticCapture& c) {
             constexpr uint32_t kInPidNamespace = PPM_CL_CLONE_VM | PPM_CL_CHILD_IN_PIDNS;
             addCloneReturn(c, 1'000, 7, kOtherThread, kPid, 1, kInPidNamespace);
             addCloneReturn(c, 1'001, 0, kSharer, kSharer, kOtherThread, kInPidNamespace);
             addPrctlReturn(c, kExecuted + 1, kSharer, 0, kSetMmOption, kSetMmExeFile);
         },
         {true, true, false}},
        {"the caller executed a program before its sibling's PR_SET_MM",
         [](SyntheticCapture& c) {
             addClone(c, 1'000, kPid, kPid, kSharer, kSibling);
             addExecveReturn(c, kExecuted, kPid, 0);
             addPrctlReturn(c, kExecuted + 1, kSharer, 0, kSetMmOption, kSetMmExeFile);
         },
         {false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(executedSinceTheRecord(c.events, {kPid, kSharer, kOtherPid}), c.executedSince);
    }
}

// Where the probe tells the map each side of a clone holds, that decides who shares a map, not the
// flags: clone3 takes them from the caller's memory, which the caller or a child sharing it may
// rewrite before the return is read, and a caller cannot name a child in another pid namespace.
// A map's address is the kernel's to give again once its holders let it go.
TEST(CaptureExecHistoryTest, TheMapTheKernelTellsOutweighsTheCloneFlags) {
    const TestSupport::Watchdog watchdog;
    constexpr uint64_t kMap = 0xffff888012340000;
    constexpr uint64_t kOtherMap = 0xffff888056780000;
    constexpr uint16_t kClone3 = PPME_SYSCALL_CLONE3_X;
    constexpr uint32_t kInPidNamespace =
        PPM_CL_CLONE_VM | PPM_CL_CLONE_PARENT | PPM_CL_CHILD_IN_PIDNS;
    // `caller` makes kSharer, a sibling (it names parent 1), each return telling its map.
    const auto sibling = [](SyntheticCapture& c, uint64_t ts, uint32_t flags, uint64_t callerMap,
                            uint64_t childMap, int64_t result = kSharer) {
        addCloneReturn(c, ts, result, kPid, kPid, 1, flags, kClone3, callerMap);
        addCloneReturn(c, ts + 1, 0, kSharer, kSharer, 1, flags, kClone3, childMap);
    };
    const auto setMm = [](SyntheticCapture& c, int64_t pid) {
        addPrctlReturn(c, kExecuted + 1, pid, 0, kSetMmOption, kSetMmExeFile);
    };
    // kSharer, holding `childMap`, sets the map and ends before its caller's return is read.
    const auto endedSibling = [&](SyntheticCapture& c, uint64_t childMap) {
        addCloneReturn(c, kExecuted - 10, 0, kSharer, kSharer, 1, 0, kClone3, childMap);
        setMm(c, kSharer);
        addEnd(c, kExecuted + 2, kSharer);
        addCloneReturn(c, kExecuted + 3, kSharer, kPid, kPid, 1, 0, kClone3, kMap);
    };
    struct Case {
        const char* name;
        std::function<void(SyntheticCapture&)> events;
        std::vector<bool> executedSince;  // of kPid, kSharer, kOtherPid
    };
    const std::vector<Case> cases = {
        {"flags cleared in the caller's memory over one map",
         [&](SyntheticCapture& c) {
             sibling(c, 1'000, 0, kMap, kMap);
             setMm(c, kSharer);
         },
         {true, true, false}},
        {"the same, the clone made by another thread of the caller",
         [&](SyntheticCapture& c) {
             addCloneReturn(c, 1'000, kSharer, kOtherThread, kPid, 1, 0, kClone3, kMap);
             addCloneReturn(c, 1'001, 0, kSharer, kSharer, 1, 0, kClone3, kMap);
             setMm(c, kSharer);
         },
         {true, true, false}},
        {"the same, the caller's return read after the sibling's PR_SET_MM",
         [&](SyntheticCapture& c) {
             addCloneReturn(c, kExecuted - 10, 0, kSharer, kSharer, 1, 0, kClone3, kMap);
             setMm(c, kSharer);
             addCloneReturn(c, kExecuted + 2, kSharer, kPid, kPid, 1, 0, kClone3, kMap);
         },
         {true, true, false}},
        {"the same, and the sibling ended before the caller's return was read (CLONE_VFORK)",
         [&](SyntheticCapture& c) { endedSibling(c, kMap); },
         {true, true, false}},
        {"the same, and the PR_SET_MM of the process that had the sibling's pid before",
         [&](SyntheticCapture& c) {
             setMm(c, kSharer);
             addEnd(c, kExecuted + 2, kSharer);
             addCloneReturn(c, kExecuted + 3, 0, kSharer, kSharer, 1, 0, kClone3, kMap);
             addEnd(c, kExecuted + 4, kSharer);
             addCloneReturn(c, kExecuted + 5, kSharer, kPid, kPid, 1, 0, kClone3, kMap);
         },
         {false, true, false}},
        {"the same, a caller's return naming a process that never held its map",
         [&](SyntheticCapture& c) { endedSibling(c, kOtherMap); },
         {false, true, false}},
        {"flags that claim CLONE_VM over two maps",
         [&](SyntheticCapture& c) {
             sibling(c, 1'000, PPM_CL_CLONE_VM, kMap, kOtherMap);
             setMm(c, kSharer);
         },
         {false, true, false}},
        {"a holder whose exec was not read tells another map: it left the one it shared",
         [&](SyntheticCapture& c) {
             sibling(c, 1'000, 0, kMap, kMap);
             addCloneReturn(c, 1'500, 900, kPid, kPid, 1, 0, kClone3, kOtherMap);
             setMm(c, kSharer);
         },
         {false, true, false}},
        {"a sharer in another pid namespace, which its caller cannot name",
         [&](SyntheticCapture& c) {
             sibling(c, 1'000, kInPidNamespace, kMap, kMap, 7);
             setMm(c, kSharer);
         },
         {true, true, false}},
        {"the same, and no PR_SET_MM: nobody counts as executing",
         [&](SyntheticCapture& c) { sibling(c, 1'000, kInPidNamespace, kMap, kMap, 7); },
         {false, false, false}},
        {"the caller executed a program before its sibling's PR_SET_MM",
         [&](SyntheticCapture& c) {
             sibling(c, 1'000, 0, kMap, kMap);
             addExecveReturn(c, 1'500, kPid, 0);
             setMm(c, kSharer);
         },
         {false, true, false}},
        {"the address given again after its holder ended",
         [&](SyntheticCapture& c) {
             addCloneReturn(c, 500, 900, kOtherPid, kOtherPid, 1, 0, kClone3, kMap);
             addEnd(c, 600, kOtherPid);
             sibling(c, 1'000, 0, kMap, kMap);
             setMm(c, kSharer);
         },
         {true, true, false}},
        {"the address given again after its holder was forgotten while a thread of it ran on, "
         "and the holder's pid given again",
         [&](SyntheticCapture& c) {
             constexpr uint64_t kLater = CaptureExecHistory::kEndedKeptNs + 1'000;
             addCloneReturn(c, 500, 900, kPid, kPid, 1, 0, kClone3, kMap);
             addEnd(c, 600, kPid);
             addExecveReturn(c, kLater, kSharersChild, -2);  // the end is no longer kept
             addCloneReturn(c, kLater + 5, 0, kPid, kPid, 1, 0, kClone3, kOtherMap);
             addCloneReturn(c, kLater + 10, kSharer, kOtherPid, kOtherPid, 1, 0, kClone3, kMap);
             addCloneReturn(c, kLater + 11, 0, kSharer, kSharer, 1, 0, kClone3, kMap);
             addPrctlReturn(c, kLater + 20, kSharer, 0, kSetMmOption, kSetMmExeFile);
         },
         {false, true, true}},
        {"a sharer whose own return was lost, and a holder that executed a program before",
         [&](SyntheticCapture& c) {
             addExecveReturn(c, 1'200, kPid, 0);
             addCloneReturn(c, 1'300, 900, kPid, kPid, 1, 0, kClone3, kMap);
             addCloneReturn(c, 1'400, 901, kSharer, kSharer, 1, 0, kClone3, kMap);
             setMm(c, kSharer);
         },
         {true, true, false}},
        {"a pid given again: the PR_SET_MM of the process that had it before",
         [&](SyntheticCapture& c) {
             addPrctlReturn(c, kExecuted + 1, kSharer, 0, kSetMmOption, kSetMmExeFile);
             addEnd(c, kExecuted + 2, kSharer);
             addCloneReturn(c, kExecuted + 3, 0, kSharer, kSharer, 1, 0, kClone3, kMap);
             addCloneReturn(c, kExecuted + 4, kSharer, kPid, kPid, 1, 0, kClone3, kMap);
         },
         {false, true, false}},
        {"a pid given again: the process of it before ended long ago, the new one shares the map",
         [&](SyntheticCapture& c) {
             addCloneReturn(c, 1'000, 0, kSharer, kSharer, 1, 0, kClone3, kOtherMap);
             addEnd(c, 1'100, kSharer);
             sibling(c, 1'200, 0, kMap, kMap);
             setMm(c, kPid);
             // Read once the end before is no longer kept: it is that process's, not this one's.
             addEnd(c, CaptureExecHistory::kEndedKeptNs + 2'000, kOtherPid);
         },
         {true, true, false}},
        {"a sharer whose caller's return never came, after the first holder executed",
         [&](SyntheticCapture& c) {
             sibling(c, 1'000, 0, kMap, kMap);
             addExecveReturn(c, 1'500, kPid, 0);
             addCloneReturn(c, 1'600, 0, kOtherPid, kOtherPid, kSharer, 0, kClone3, kMap);
             setMm(c, kOtherPid);
         },
         {false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(executedSinceTheRecord(c.events, {kPid, kSharer, kOtherPid}), c.executedSince);
    }
}

// A driver of another layout may send a parameter of another size at the map's place: that is no
// word of the kernel's on the map, and the flags decide. Read as a pointer it would set apart two
// processes that share one map.
TEST(CaptureExecHistoryTest, AMapOfAnotherSizeIsNoWordOnTheMap) {
    const TestSupport::Watchdog watchdog;
    constexpr uint32_t kMapPosition = 21;
    SyntheticCapture capture;
    capture.addProcess(kPid, "app", "/usr/bin/app");
    addCloneReturn(capture, 1'000, kSharer, kPid, kPid, 1, PPM_CL_CLONE_VM, PPME_SYSCALL_CLONE3_X,
                   0xffff888012340000);
    addCloneReturn(capture, 1'001, 0, kSharer, kSharer, kPid, PPM_CL_CLONE_VM,
                   PPME_SYSCALL_CLONE3_X, 0xffff888056780000);
    addPrctlReturn(capture, kExecuted + 1, kSharer, 0, kSetMmOption, kSetMmExeFile);
    CaptureExecHistory history;
    (void)history.getEventKinds(falco::kTierHigh, true);
    capture.forEach([&](sinsp_evt* event) {
        if (event->get_type() == PPME_SYSCALL_CLONE3_X) {
            // The parsed event as such a driver gives it: the map's bytes, but only four of them.
            auto* map = const_cast<sinsp_evt_param*>(event->get_param(kMapPosition));
            ASSERT_EQ(map->m_len, sizeof(uint64_t));
            map->m_len = sizeof(uint32_t);
        }
        (void)history.handleEvent(event);
    });
    EXPECT_TRUE(history.executedSince(kPid, kExecuted));
    EXPECT_TRUE(history.executedSince(kSharer, kExecuted));
}

// The publisher counts the events each observer made use of: every attempt to execute, clone return
// and end is the history's, and of the prctl returns only a PR_SET_MM.
TEST(CaptureExecHistoryTest, EachEventItKeepsCountsAsUsed) {
    const TestSupport::Watchdog watchdog;
    constexpr uint32_t kSetName = 15;
    SyntheticCapture capture;
    capture.addProcess(kPid, "app", "/usr/bin/app");
    addExecveEntry(capture, 1'000, kPid);
    addExecveReturn(capture, 1'100, kPid, 0);
    addPrctlReturn(capture, 1'200, kPid, 0, kSetName, 0);
    addPrctlReturn(capture, 1'300, kPid, 0, kSetMmOption, kSetMmExeFile);
    addClone(capture, 1'400, kPid, kPid, kSharer, 0);
    addEnd(capture, 1'500, kSharer);
    CaptureExecHistory history;
    EXPECT_EQ(capture.dispatchTo(history), 6u) << "all but the prctl that names a thread";
}

// A new thread's return tells its process's map, which the process's own returns tell: the thread
// is no process of its own. Else every thread made would stay in the table (a thread's end is no
// process's end) until it pushed out the processes there.
TEST(CaptureExecHistoryTest, ANewThreadWhoseReturnTellsTheMapIsNoProcessOfItsOwn) {
    const TestSupport::Watchdog watchdog;
    constexpr uint64_t kMap = 0xffff888012340000;
    constexpr uint32_t kThread = PPM_CL_CLONE_VM | PPM_CL_CLONE_THREAD;
    SyntheticCapture capture;
    capture.addProcess(kPid, "app", "/usr/bin/app");
    for (int64_t i = 0; i < 8; ++i) {
        const int64_t tid = 1'000 + i;
        const uint64_t ts = 1'000 + 10 * static_cast<uint64_t>(i);
        addCloneReturn(capture, ts, tid, kPid, kPid, 1, kThread, PPME_SYSCALL_CLONE3_X, kMap);
        addCloneReturn(capture, ts + 1, 0, tid, kPid, 1, kThread, PPME_SYSCALL_CLONE3_X, kMap);
    }
    CaptureExecHistory history;
    capture.dispatchTo(history);
    EXPECT_EQ(history.processesKept(), 1u);
    EXPECT_EQ(history.mapSharersKept(), 0u);
}

// The caller's return names its child by its id in the caller's pid namespace, which is not the
// capture's unless that is the first one; and the child of a CLONE_PARENT names another parent.
// Such a caller counts as having executed from its clone on, until it executes a program itself,
// and so does each process that shared its map already.
TEST(CaptureExecHistoryTest, ACallerWhoseMapSharerCannotBeNamedCountsAsExecuting) {
    const TestSupport::Watchdog watchdog;
    constexpr uint32_t kInPidNamespace =
        PPM_CL_CLONE_VM | PPM_CL_CLONE_PARENT | PPM_CL_CHILD_IN_PIDNS;
    SyntheticCapture capture;
    capture.addProcess(kPid, "app", "/usr/bin/app");
    capture.addProcess(kOtherPid, "other", "/usr/bin/other");
    addClone(capture, 1'000, kPid, kPid, kSharer, PPM_CL_CLONE_VM);
    addCloneReturn(capture, 3'000, 7, kPid, kPid, 1, kInPidNamespace);
    addCloneReturn(capture, 3'000, 8, kOtherPid, kOtherPid, 1,
                   PPM_CL_CLONE_VM | PPM_CL_CHILD_IN_PIDNS);  // its child names it
    addExecveReturn(capture, 9'000, kPid, 0);
    CaptureExecHistory history;
    capture.dispatchTo(history);
    EXPECT_FALSE(history.executedSince(kPid, kExecuted, 2'999));
    EXPECT_TRUE(history.executedSince(kPid, kExecuted, 3'001));
    EXPECT_TRUE(history.executedSince(kPid, 5'000, 6'000));
    EXPECT_FALSE(history.executedSince(kPid, 9'000, 10'000)) << "its own map since its exec";
    // The process it shared its map with before shares it with the unnamed one too.
    EXPECT_FALSE(history.executedSince(kSharer, kExecuted, 2'999));
    EXPECT_TRUE(history.executedSince(kSharer, 9'000, 10'000));
    EXPECT_FALSE(history.executedSince(kOtherPid, kExecuted));
}

// The groups are bounded with the rest: a process forgotten while it may still share a map leaves
// the others of its group counting as executing from then on.
TEST(CaptureExecHistoryTest, AMapSharerForgottenPastTheBoundLeavesItsGroupCountingAsExecuting) {
    const TestSupport::Watchdog watchdog;
    constexpr uint64_t kStart = 1'000'000'000;
    SyntheticCapture capture;
    capture.addProcess(kPid, "app", "/usr/bin/app");
    addClone(capture, kStart, kPid, kPid, kSharer, PPM_CL_CLONE_VM | PPM_CL_CLONE_PARENT);
    CaptureExecHistory history;
    capture.dispatchTo(history);
    EXPECT_EQ(history.mapSharersKept(), 2u);
    // kPid and kOtherPid executed after every other process: they are kept, kSharer is not.
    history.noteExecution(kPid, kStart + 10);
    history.noteExecution(kOtherPid, kStart + 10);
    EXPECT_FALSE(history.executedSince(kPid, kStart + 10));
    for (int64_t pid = 1'000;
         pid <= 1'000 + static_cast<int64_t>(CaptureExecHistory::kMaxProcesses); ++pid) {
        history.noteExecution(pid, kStart / 2 + static_cast<uint64_t>(pid));
    }
    EXPECT_EQ(history.mapSharersKept(), 0u);
    EXPECT_FALSE(history.executedSince(kOtherPid, kStart + 10)) << "kept, and in no group";
    EXPECT_TRUE(history.executedSince(kPid, kStart + 10));
}

// Where the capture lost events, the ends of processes among them were never read. A process found
// gone ends at the time of the look and is forgotten as an ended one is; until then it stays in the
// map it shared, as the loop may not yet have read what a sharer did there before its true end,
// and once it goes its group counts as sharing the map with a process not known. A process still
// running, one whose end the loop read while it was looked at, or a new one that took its id
// meanwhile, is left as it is.
TEST(CaptureExecHistoryTest, AProcessFoundGoneEndsAtTheLookAndIsForgottenAsAnEndedOne) {
    const TestSupport::Watchdog watchdog;
    constexpr uint64_t kStart = 1'000'000'000;
    constexpr int64_t kEndedWhileLooked = 500;
    constexpr int64_t kReborn = 600;
    SyntheticCapture capture;
    capture.addProcess(kPid, "app", "/usr/bin/app");
    addClone(capture, kStart, kPid, kPid, kSharer, PPM_CL_CLONE_VM | PPM_CL_CLONE_PARENT);
    CaptureExecHistory history;
    capture.dispatchTo(history);
    for (const int64_t pid : {kPid, kSharer, kOtherPid, kEndedWhileLooked, kReborn}) {
        history.noteExecution(pid, kStart + 10);
    }
    const uint64_t look = kStart + 1'000;
    std::vector<int64_t> asked;
    history.endGone(
        [&](int64_t pid) {
            asked.push_back(pid);
            if (pid == kEndedWhileLooked || pid == kReborn) {
                history.noteEnd(pid, kStart + 20);  // the history's lock is not held here
            }
            if (pid == kReborn) {
                SyntheticCapture again;
                addCloneReturn(again, kStart + 30, 0, kReborn, kReborn, 1, 0, PPME_SYSCALL_CLONE3_X,
                               0xffff888000600000);
                again.dispatchTo(history);
            }
            return pid != kPid;
        },
        look);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<int64_t>{kPid, kOtherPid, kSharer, kEndedWhileLooked, kReborn}));
    EXPECT_EQ(history.endsKept(), 4u) << "the gone two, and the ends read while looked at";
    EXPECT_EQ(history.mapSharersKept(), 2u) << "the gone sharer stays in the map until forgotten";
    EXPECT_FALSE(history.executedSince(kPid, look + 1));

    // Kept as long as an ended process, from the look on.
    history.readThrough(look + CaptureExecHistory::kEndedKeptNs - 1);
    history.dropsCountedThrough(look + CaptureExecHistory::kEndedKeptNs - 1);
    EXPECT_TRUE(history.executedSince(kSharer, kStart));
    EXPECT_TRUE(history.executedSince(kOtherPid, kStart));
    const uint64_t past = look + 2 * CaptureExecHistory::kEndedKeptNs;
    history.readThrough(past);
    history.dropsCountedThrough(past);
    EXPECT_FALSE(history.executedSince(kSharer, kStart));
    EXPECT_FALSE(history.executedSince(kOtherPid, kStart));
    EXPECT_TRUE(history.executedSince(kPid, kStart)) << "still running, kept";
    EXPECT_EQ(history.mapSharersKept(), 0u);
    EXPECT_TRUE(history.executedSince(kPid, past)) << "its map shared with a process not known";
}

// The ends a look adds are held to the bound at once, with those still queued for processes whose
// id executed again: a storm can leave both past it, with no event to come that would trim them.
TEST(CaptureExecHistoryTest, TheEndsOfProcessesFoundGoneAreHeldToTheBound) {
    const TestSupport::Watchdog watchdog;
    CaptureExecHistory history;
    const int64_t count = static_cast<int64_t>(CaptureExecHistory::kMaxProcesses) / 2 + 1;
    for (int64_t pid = 1'000; pid < 1'000 + count; ++pid) {
        history.noteExecution(pid, 1'000);
        history.noteEnd(pid, 2'000);
        history.noteExecution(pid, 3'000);
    }
    ASSERT_EQ(history.endsKept(), static_cast<size_t>(count));
    history.endGone([](int64_t) { return true; }, 4'000);
    EXPECT_LE(history.endsKept(), CaptureExecHistory::kMaxProcesses);
}

// The table of the maps' holders is held to the bound with the processes: a holder in no group,
// forgotten past the bound, goes from it too.
TEST(CaptureExecHistoryTest, TheMapsHoldersAreForgottenWithTheirProcesses) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    const int64_t count = static_cast<int64_t>(CaptureExecHistory::kMaxProcesses) + 1;
    for (int64_t pid = 1'000; pid < 1'000 + count; ++pid) {
        addCloneReturn(capture, 1'000 + static_cast<uint64_t>(pid), 0, pid, pid, 1, 0,
                       PPME_SYSCALL_CLONE3_X,
                       0xffff888000000000 + static_cast<uint64_t>(pid) * 4096);
    }
    CaptureExecHistory history;
    capture.dispatchTo(history);
    EXPECT_LT(history.processesKept(), static_cast<size_t>(count));
    EXPECT_EQ(history.mapHoldersKept(), history.processesKept());
}

// Two groups that turn out to share one map become one: the history holds as many groups as there
// are maps shared, however often groups join.
TEST(CaptureExecHistoryTest, GroupsThatTurnOutToShareAMapBecomeOne) {
    const TestSupport::Watchdog watchdog;
    constexpr uint32_t kSibling = PPM_CL_CLONE_VM | PPM_CL_CLONE_PARENT;
    SyntheticCapture capture;
    capture.addProcess(kPid, "app", "/usr/bin/app");
    // The sibling's own return, then a sharer of its own, and only then its caller's return.
    addCloneReturn(capture, 1'000, 0, kSharer, kSharer, 1, kSibling);
    addClone(capture, 1'100, kSharer, kSharer, kSharersChild, PPM_CL_CLONE_VM);
    addCloneReturn(capture, 1'200, kSharer, kPid, kPid, 1, kSibling);
    CaptureExecHistory history;
    capture.dispatchTo(history);
    EXPECT_EQ(history.mapSharersKept(), 3u);
    EXPECT_EQ(history.mapGroupsKept(), 1u);
}

// Processes found running that share a map were grouped by their maps, not by what the kernel told
// of them: a clone's return that tells one of them its map first is no news of its leaving the map.
TEST(CaptureExecHistoryTest, ProcessesFoundSharingAMapStaySoWhenTheKernelFirstTellsTheirMap) {
    const TestSupport::Watchdog watchdog;
    SyntheticCapture capture;
    capture.addProcess(kPid, "app", "/usr/bin/app");
    capture.addProcess(kSharer, "app", "/usr/bin/app");
    // A fork of kPid: its return tells the map kPid holds.
    addCloneReturn(capture, 1'000, 900, kPid, kPid, 1, 0, PPME_SYSCALL_CLONE3_X,
                   0xffff888012340000);
    addPrctlReturn(capture, kExecuted + 1, kSharer, 0, kSetMmOption, kSetMmExeFile);
    CaptureExecHistory history;
    history.noteRunningSharers({{kPid, kSharer}});
    capture.dispatchTo(history);
    EXPECT_TRUE(history.executedSince(kPid, kExecuted));
}

int waitOnPipe(void* fd) {
    // Gone with the test program, should it die first: a process left waiting would hold the test
    // runner's output pipe open.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char byte = 0;
    (void)::read(*static_cast<int*>(fd), &byte, 1);
    return 0;
}

// A process that shares this one's memory map (clone with CLONE_VM, not a thread), until it reads
// a byte from `gate`.
pid_t startMapSibling(int* gate) {
    static char stack[1 << 16];
    return ::clone(waitOnPipe, stack + sizeof stack, CLONE_VM | SIGCHLD, gate);
}

// Processes that shared a map before the capture began are found by their maps, not by the process
// tree: a sibling that shares this process's map (clone with CLONE_VM, filed under this process's
// parent by CLONE_PARENT) is found with it, a forked child is not. The history the agent wires
// looks for them at its first event, so that such a sibling's PR_SET_MM moves this one's link.
TEST(CaptureExecHistoryTest, ProcessesFoundRunningThatShareAMapAreFoundByTheirMap) {
    const TestSupport::Watchdog watchdog;
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    const pid_t sibling = startMapSibling(&gate[0]);
    ASSERT_GT(sibling, 0);
    const pid_t forked = ::fork();
    if (forked == 0) {
        waitOnPipe(&gate[0]);
        ::_exit(0);
    }
    ASSERT_GT(forked, 0);
    const int64_t self = ::getpid();
    const std::vector<std::vector<int64_t>> groups = CaptureExecHistory::runningMapSharers();
    std::vector<int64_t> ours;
    for (const auto& group : groups) {
        if (std::find(group.begin(), group.end(), self) != group.end()) {
            ours = group;
        }
    }
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, (std::vector<int64_t>{std::min<int64_t>(self, sibling),
                                          std::max<int64_t>(self, sibling)}));

    const auto executed = [&](bool scanRunning, int64_t caller) {
        SyntheticCapture capture;
        capture.addProcess(self, "app", "/usr/bin/app");
        capture.addProcess(sibling, "app", "/usr/bin/app");
        capture.addProcess(forked, "app", "/usr/bin/app");
        addPrctlReturn(capture, kExecuted + 1, caller, 0, kSetMmOption, kSetMmExeFile);
        CaptureExecHistory history(scanRunning);
        capture.dispatchTo(history);
        return history.executedSince(self, kExecuted);
    };
    EXPECT_TRUE(executed(true, sibling));
    EXPECT_FALSE(executed(true, forked));
    EXPECT_FALSE(executed(false, sibling)) << "a history that does not look finds none";
    // One whose map kcmp refuses to compare may share it with any other.
    CaptureExecHistory refused;
    refused.noteRunningSharers({}, {forked});
    EXPECT_TRUE(refused.executedSince(forked, kExecuted));
    EXPECT_FALSE(refused.executedSince(self, kExecuted));

    // Each holds the writing end too: a byte each lets them go.
    ASSERT_EQ(::write(gate[1], "go", 2), 2);
    int status = 0;
    EXPECT_EQ(::waitpid(sibling, &status, 0), sibling);
    EXPECT_EQ(::waitpid(forked, &status, 0), forked);
    ::close(gate[0]);
    ::close(gate[1]);
}

// What tells a process without a memory map (a kernel thread, or one that ended) is its size in
// pages, 0; every other process is compared, and two that share a map are grouped wherever the
// order of the maps puts them. The folder given stands for /proc.
TEST(CaptureExecHistoryTest, ProcessesFoundRunningAreComparedOnlyWhileTheyHaveAMap) {
    const TestSupport::Watchdog watchdog;
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    const pid_t sibling = startMapSibling(&gate[0]);
    ASSERT_GT(sibling, 0);
    const int64_t self = ::getpid();
    struct Case {
        const char* name;
        const char* selfSize;
        const char* siblingSize;
        bool grouped;
    };
    const Case cases[] = {
        {"both with a map", "2048 310 250 1 0 600 0\n", "1536 310 250 1 0 600 0\n", true},
        {"the sibling without one", "2048 310 250 1 0 600 0\n", "0 0 0 0 0 0 0\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestSupport::TempDir proc;
        for (const auto& [pid, size] : {std::pair<int64_t, const char*>{self, c.selfSize},
                                        std::pair<int64_t, const char*>{sibling, c.siblingSize}}) {
            std::filesystem::create_directory(proc / std::to_string(pid));
            std::ofstream(proc / (std::to_string(pid) + "/statm")) << size;
        }
        std::vector<std::vector<int64_t>> groups =
            CaptureExecHistory::runningMapSharers(proc.path().string());
        for (std::vector<int64_t>& group : groups) {
            std::sort(group.begin(), group.end());
        }
        const std::vector<std::vector<int64_t>> expected =
            c.grouped ? std::vector<std::vector<int64_t>>{{std::min<int64_t>(self, sibling),
                                                           std::max<int64_t>(self, sibling)}}
                      : std::vector<std::vector<int64_t>>{};
        EXPECT_EQ(groups, expected);
    }
    ASSERT_EQ(::write(gate[1], "g", 1), 1);
    int status = 0;
    EXPECT_EQ(::waitpid(sibling, &status, 0), sibling);
    ::close(gate[0]);
    ::close(gate[1]);
}

// Processes that wait until they are killed, for the comparisons of maps; those left are killed and
// reaped when the object goes away.
class WaitingProcesses {
public:
    WaitingProcesses() = default;
    WaitingProcesses(const WaitingProcesses&) = delete;
    WaitingProcesses& operator=(const WaitingProcesses&) = delete;
    ~WaitingProcesses() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (const auto& [pid, gate] : gates_) {
            ::close(gate);
        }
    }

    // One that shares this process's memory map (clone with CLONE_VM, not a thread); 0 on failure.
    pid_t sharingMap() {
        constexpr size_t kStack = 1 << 16;
        stacks_.push_back(std::make_unique<char[]>(kStack));
        return kept(
            ::clone(pauseForever, stacks_.back().get() + kStack, CLONE_VM | SIGCHLD, nullptr));
    }
    // One that shares this process's memory map until execute() has it run a program (which
    // gives it a map of its own); 0 on failure.
    pid_t sharingMapUntilItExecutes() {
        int gate[2];
        if (::pipe2(gate, O_CLOEXEC) != 0) {
            return 0;
        }
        constexpr size_t kStack = 1 << 16;
        stacks_.push_back(std::make_unique<char[]>(kStack));
        // The child reads its end through the map it shares, so the number must outlive the call.
        readEnds_.push_back(std::make_unique<int>(gate[0]));
        const pid_t pid = kept(::clone(executeWhenTold, stacks_.back().get() + kStack,
                                       CLONE_VM | SIGCHLD, readEnds_.back().get()));
        ::close(gate[0]);
        if (pid == 0) {
            ::close(gate[1]);
            return 0;
        }
        gates_.emplace_back(pid, gate[1]);
        return pid;
    }
    // Process `pid`, made by sharingMapUntilItExecutes, runs a program.
    bool execute(pid_t pid) {
        for (const auto& [child, gate] : gates_) {
            if (child == pid) {
                return ::write(gate, "x", 1) == 1;
            }
        }
        return false;
    }
    // One with a map of its own.
    pid_t withOwnMap() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            pauseForever(nullptr);
        }
        return kept(pid);
    }
    // Process `pid` ends and is reaped.
    void end(pid_t pid) {
        const auto it = std::find(pids_.begin(), pids_.end(), pid);
        if (it != pids_.end()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pids_.erase(it);
        }
    }

private:
    static int pauseForever(void*) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // as in waitOnPipe
        for (;;) {
            ::pause();
        }
    }
    static int executeWhenTold(void* gate) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // kept through the program, which is not set-user-ID
        char byte = 0;
        if (::read(*static_cast<int*>(gate), &byte, 1) == 1) {
            static char program[] = "sleep";
            static char seconds[] = "3600";
            static char* const argv[] = {program, seconds, nullptr};
            ::execv("/bin/sleep", argv);
        }
        return 127;
    }
    pid_t kept(pid_t pid) {
        if (pid <= 0) {
            return 0;
        }
        pids_.push_back(pid);
        return pid;
    }

    std::vector<pid_t> pids_;
    std::vector<std::unique_ptr<char[]>> stacks_;
    std::vector<std::unique_ptr<int>> readEnds_;
    std::vector<std::pair<pid_t, int>> gates_;  // a child and the writing end of its gate
};

int compareMapsOf(pid_t a, pid_t b) {
    return static_cast<int>(::syscall(SYS_kcmp, a, b, KCMP_VM, 0UL, 0UL));
}

constexpr const char* kWithMap = "2048 310 250 1 0 600 0\n";
constexpr const char* kWithoutMap = "0 0 0 0 0 0 0\n";

// The statm file of one process in a folder standing for /proc, as a named pipe: each look the
// code takes waits until the test answers it, so the test acts between two looks, while the code
// compares maps. A look past the answers given is told "no map".
// Threads: one answering thread, started by the constructor and joined by the destructor.
class AnsweredStatm {
public:
    struct Answer {
        const char* statm;
        std::function<void()> before;  // run while the look waits for its answer
    };

    AnsweredStatm(std::filesystem::path path, std::vector<Answer> answers)
        : path_(std::move(path)), answers_(std::move(answers)) {
        std::filesystem::remove(path_);
        freshPipe();
        thread_ = std::thread([this] { answer(); });
    }
    ~AnsweredStatm() {
        stop_ = true;
        thread_.join();
    }
    AnsweredStatm(const AnsweredStatm&) = delete;
    AnsweredStatm& operator=(const AnsweredStatm&) = delete;

    size_t looks() const { return looks_.load(); }

private:
    // A new pipe in the file's place, so that the next look waits for an answer of its own.
    void freshPipe() {
        const std::filesystem::path next = path_.string() + ".next";
        EXPECT_EQ(::mkfifo(next.c_str(), 0600), 0);
        std::filesystem::rename(next, path_);
    }

    void answer() {
        while (!stop_.load()) {
            // Opens only once a look has the pipe open for reading.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            freshPipe();
            const size_t look = looks_.load();
            const char* statm = kWithoutMap;
            if (look < answers_.size()) {
                if (answers_[look].before) {
                    answers_[look].before();
                }
                statm = answers_[look].statm;
            }
            // Counted before the answer frees the look: the code may return at once.
            ++looks_;
            EXPECT_EQ(::write(fd, statm, std::strlen(statm)),
                      static_cast<ssize_t>(std::strlen(statm)));
            ::close(fd);
        }
    }

    const std::filesystem::path path_;
    const std::vector<Answer> answers_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> looks_{0};
    std::thread thread_;
};

// A folder standing for /proc that lists `pids`, each with a map; the ids in the order the folder
// lists them, which the sort keeps for processes of one map.
std::vector<int64_t> listWithMaps(const TestSupport::TempDir& proc,
                                  const std::vector<int64_t>& pids) {
    for (const int64_t pid : pids) {
        std::filesystem::create_directory(proc / std::to_string(pid));
        std::ofstream(proc / (std::to_string(pid) + "/statm")) << kWithMap;
    }
    std::vector<int64_t> listed;
    for (const auto& entry : std::filesystem::directory_iterator(proc.path())) {
        listed.push_back(std::stoll(entry.path().filename().string()));
    }
    return listed;
}

// `count` processes made by `make`, listed with their maps as listWithMaps does: their ids in the
// order listed, none when one could not be made.
std::vector<int64_t> listedSharers(const TestSupport::TempDir& proc, size_t count,
                                   const std::function<pid_t()>& make) {
    std::vector<int64_t> pids;
    for (size_t i = 0; i < count; ++i) {
        const pid_t pid = make();
        if (pid <= 0) {
            return {};
        }
        pids.push_back(pid);
    }
    return listWithMaps(proc, pids);
}

std::vector<std::vector<int64_t>> sorted(std::vector<std::vector<int64_t>> groups) {
    for (std::vector<int64_t>& group : groups) {
        std::sort(group.begin(), group.end());
    }
    std::sort(groups.begin(), groups.end());
    return groups;
}

// A process that ends while the maps are compared is dropped and its new neighbours compared; what
// was learnt of the pairs that stand goes with them. A pair kcmp can no longer order while both
// still show a map (one ended and its folder lingers, or kcmp refuses midway) is no order: all
// are then put in one group.
TEST(CaptureExecHistoryTest, AProcessThatEndsWhileTheMapsAreComparedIsDroppedAndNoSharerIsLost) {
    const TestSupport::Watchdog watchdog;
    {
        SCOPED_TRACE("one with a map of its own that orders before two of one map");
        WaitingProcesses children;
        const pid_t first = children.sharingMap();
        const pid_t second = children.sharingMap();
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
        pid_t before = 0;
        for (int i = 0; i < 32 && before == 0; ++i) {
            const pid_t pid = children.withOwnMap();
            ASSERT_GT(pid, 0);
            before = compareMapsOf(pid, first) == 1 ? pid : 0;
        }
        if (before == 0) {
            GTEST_SKIP() << "no map of 32 ordered before this process's";
        }
        const TestSupport::TempDir proc;
        listWithMaps(proc, {before, first, second});
        // Listed with its map, gone when the pairs are looked at.
        AnsweredStatm statm(proc / (std::to_string(before) + "/statm"),
                            {{kWithMap, nullptr}, {kWithoutMap, [&] { children.end(before); }}});
        // The pair that stands keeps what was learnt of it, so the scan does not start over: a
        // sharer is looked at when listed, after the pass, and once more to confirm the pair.
        AnsweredStatm sharer(proc / (std::to_string(first) + "/statm"),
                             {{kWithMap, nullptr}, {kWithMap, nullptr}, {kWithMap, nullptr}});
        const auto groups = sorted(CaptureExecHistory::runningMapSharers(proc.path().string()));
        EXPECT_EQ(statm.looks(), 2u);
        EXPECT_EQ(sharer.looks(), 3u);
        EXPECT_EQ(groups, sorted({{first, second}}));
    }
    {
        SCOPED_TRACE("three of one map, the middle one ends and kcmp loses the first");
        WaitingProcesses children;
        const TestSupport::TempDir proc;
        const std::vector<int64_t> order =
            listedSharers(proc, 3, [&] { return children.sharingMap(); });
        ASSERT_EQ(order.size(), 3u);
        const pid_t lost = order[0], ending = order[1], last = order[2];
        AnsweredStatm statm(proc / (std::to_string(ending) + "/statm"),
                            {{kWithMap, nullptr}, {kWithoutMap, [&] {
                                                       children.end(ending);
                                                       children.end(lost);
                                                   }}});
        const auto groups = sorted(CaptureExecHistory::runningMapSharers(proc.path().string()));
        EXPECT_EQ(statm.looks(), 2u);
        EXPECT_EQ(groups, sorted({{lost, last}}));
    }
}

// A process that runs a program while the maps are compared takes a new map, so two comparisons of
// it made at different times can put it in one map with the process before it and in another with
// the one after it, though those two share theirs throughout; they are still found together. Here
// five share a map; once every pair was compared, the middle one runs a program and a neighbour of
// it ends, so that one of the middle one's pairs stands from before and the other is compared anew.
// Which neighbour ends follows where the new map orders (that order cannot be chosen): the pair
// compared anew is the one the new map still orders right, so that only the pair from before tells
// of the change.
TEST(CaptureExecHistoryTest, AProcessThatRunsAProgramWhileTheMapsAreComparedSplitsNoGroup) {
    const TestSupport::Watchdog watchdog;
    WaitingProcesses children;
    const TestSupport::TempDir proc;
    const std::vector<int64_t> order =
        listedSharers(proc, 5, [&] { return children.sharingMapUntilItExecutes(); });
    ASSERT_EQ(order.size(), 5u);
    const pid_t first = order[0], before = order[1], executing = order[2], after = order[3],
                last = order[4];
    std::atomic<pid_t> ended{0};
    const auto executeAndEndANeighbour = [&] {
        ASSERT_TRUE(children.execute(executing));
        ASSERT_TRUE(
            TestSupport::waitUntil([&] { return compareMapsOf(executing, first) != 0; }, 10s));
        const pid_t neighbour = compareMapsOf(executing, first) == 1 ? after : before;
        children.end(neighbour);
        std::ofstream(proc / (std::to_string(neighbour) + "/statm")) << kWithoutMap;
        ended = neighbour;
    };
    // The first look lists it; the second comes once every pair was compared.
    std::vector<AnsweredStatm::Answer> answers(64, {kWithMap, nullptr});
    answers[1].before = executeAndEndANeighbour;
    std::vector<std::vector<int64_t>> groups;
    {
        AnsweredStatm statm(proc / (std::to_string(first) + "/statm"), answers);
        groups = sorted(CaptureExecHistory::runningMapSharers(proc.path().string()));
        ASSERT_GT(statm.looks(), 1u);
    }
    ASSERT_NE(ended.load(), 0);
    const pid_t stayed = ended.load() == after ? before : after;
    EXPECT_EQ(groups, sorted({{first, stayed, last}}))
        << "the new map orders " << (ended.load() == after ? "before" : "after")
        << " the shared one";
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
    history.dropsCountedThrough(start + 2 * CaptureExecHistory::kEndedKeptNs);
    EXPECT_TRUE(history.executedSince(kPid, 0));
    history.readThrough(start + 3 * CaptureExecHistory::kEndedKeptNs);
    history.dropsCountedThrough(start + 3 * CaptureExecHistory::kEndedKeptNs);
    EXPECT_FALSE(history.executedSince(kPid, 0));
}

// The process sink asks about a record's process once it has its digest, which it waits for up to
// its digest wait, and once the capture has read through the end of that read, which it awaits as
// long again: all that time after the process ended, what it did before its end must still count.
TEST(CaptureExecHistoryTest, AnEndedProcessOutlastsTheLongestARecordWaitsForItsAnswer) {
    const TestSupport::Watchdog watchdog;
    const uint64_t digestWaitNs =
        static_cast<uint64_t>(ProcessSinkImpl::Settings{}.digestWait.count()) * 1'000'000;
    // A second more for the worker's turns and the events queued before the record.
    const uint64_t longestWait = 2 * digestWaitNs + 1'000'000'000;
    const uint64_t start = 1'000'000'000;
    CaptureExecHistory history;
    history.noteExecution(kPid, start);       // the record's own
    history.noteExecution(kPid, start + 10);  // a PR_SET_MM after it
    history.noteEnd(kPid, start + 20);
    // The capture reads on, other processes executing and ending all the while.
    for (uint64_t at = start + 100; at <= start + longestWait; at += 250'000'000) {
        history.noteExecution(kOtherPid, at);
        history.noteEnd(kOtherPid, at + 1);
        history.readThrough(at + 2);
        history.dropsCountedThrough(at + 2);
    }
    EXPECT_TRUE(history.executedSince(kPid, start, start + longestWait));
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
        EXPECT_EQ(history.processesKept(), kBound * 3 / 4) << "down to three quarters";
        EXPECT_TRUE(history.executedSince(1, executedAt(1))) << "forgotten, so it may have";
        EXPECT_TRUE(history.executedSince(kBound * 4, executedAt(1))) << "never seen";
        EXPECT_FALSE(history.executedSince(kBound + 1, executedAt(kBound + 1)));
        EXPECT_FALSE(history.executedSince(kBound, executedAt(kBound)));
        EXPECT_FALSE(history.executedSince(kBound * 4, executedAt(kBound)))
            << "after the forgotten";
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
    {
        // The same with ends alone: children that only forked end one after another under the
        // pid of a process that executed once.
        CaptureExecHistory history;
        history.noteExecution(kPid, kStart);
        for (uint64_t i = 1; i <= kBound + 1; ++i) {
            history.noteEnd(kPid, kStart + i);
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
    addEnd(capture, 2'000, kPid);
    CaptureExecHistory history;
    capture.dispatchTo(history);
    history.readThrough(3 * CaptureExecHistory::kEndedKeptNs);
    history.dropsCountedThrough(3 * CaptureExecHistory::kEndedKeptNs);
    EXPECT_FALSE(history.executedSince(kPid, 0));
    EXPECT_TRUE(history.executedSince(kOtherPid, 0));
}

// Events the kernel dropped may have held an execution, a PR_SET_MM or the clone of a sharer:
// every process counts as having executed in a span of them, and a time counts as read only once
// the drop counter was read after the events before it. Spans that meet become one; past the
// bound the earliest two become one that covers what lay between.
TEST(CaptureExecHistoryTest, EveryProcessCountsAsExecutingWhereTheKernelDroppedEvents) {
    constexpr int64_t kPid = 4100;
    constexpr uint64_t kSecond = 1'000'000'000;
    CaptureExecHistory history;
    const uint64_t read = 100 * kSecond;
    history.readThrough(read);
    EXPECT_FALSE(history.waitForRead(kSecond, 0ms)) << "read, but drops not yet counted";
    history.dropsCountedThrough(read);
    EXPECT_TRUE(history.waitForRead(read - CaptureExecHistory::kCommitMarginNs, 0ms));

    history.eventsLost(10 * kSecond, 20 * kSecond);
    history.eventsLost(30 * kSecond, 40 * kSecond);
    history.eventsLost(39 * kSecond, 45 * kSecond);  // meets the one before
    history.eventsLost(32 * kSecond, 33 * kSecond);  // within one before
    struct Case {
        uint64_t since;
        uint64_t until;
        bool executed;
    };
    const Case cases[] = {
        {0, 10 * kSecond - 1, false},
        {0, 10 * kSecond, true},
        {15 * kSecond, 16 * kSecond, true},
        {20 * kSecond, 30 * kSecond - 1, false},
        {19 * kSecond, 21 * kSecond, true},
        {44 * kSecond, 50 * kSecond, true},
        {45 * kSecond, 50 * kSecond, false},
        {0, CaptureExecHistory::kNoLaterBound, true},
        {46 * kSecond, CaptureExecHistory::kNoLaterBound, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(history.executedSince(kPid, c.since, c.until), c.executed)
            << c.since / kSecond << " s to " << c.until / kSecond << " s";
    }

    EXPECT_EQ(CaptureExecHistory::kLostSpansKept, 64u);
    for (uint64_t i = 0; i + 1 < CaptureExecHistory::kLostSpansKept; ++i) {
        const uint64_t at = (1000 + 10 * i) * kSecond;
        history.eventsLost(at, at + kSecond);
    }
    // The first two (10-20 s and 30-45 s) became one, so the gap between them counts too; the
    // gaps between later spans do not.
    EXPECT_TRUE(history.executedSince(kPid, 21 * kSecond, 29 * kSecond));
    EXPECT_TRUE(history.executedSince(kPid, 41 * kSecond, 44 * kSecond));
    EXPECT_FALSE(history.executedSince(kPid, 46 * kSecond, 999 * kSecond));
    EXPECT_FALSE(history.executedSince(kPid, 1002 * kSecond, 1009 * kSecond));
}

// An event stamped a moment ago may still be on its way into the buffers: what was read counts
// for times a commit margin before it. A wait ends as soon as the loop reads that far, or after
// its bound.
TEST(CaptureExecHistoryTest, AWaitEndsWhenTheBuffersAreReadPastTheTimeOrAtItsBound) {
    const TestSupport::Watchdog watchdog;
    CaptureExecHistory history;
    const uint64_t read = 10'000'000'000;
    history.readThrough(read);
    history.dropsCountedThrough(read);
    EXPECT_TRUE(history.waitForRead(read - CaptureExecHistory::kCommitMarginNs, 0ms));
    EXPECT_FALSE(history.waitForRead(read - CaptureExecHistory::kCommitMarginNs + 1, 0ms));
    history.readThrough(read - 5);  // never back
    history.dropsCountedThrough(read - 5);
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
        history.dropsCountedThrough(later + CaptureExecHistory::kCommitMarginNs);
    });
    const auto woken = std::chrono::steady_clock::now();
    EXPECT_TRUE(history.waitForRead(later, 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - woken, 30s);
    loop.join();
}

// Each CPU stamps an event before it commits it to its buffer, and a CPU held between the two (an
// interrupt, a preemption) commits it late: a read that ended at a time has not seen every event
// stamped up to it. What it read counts only for times a millisecond before its end; an event
// stamped within that, read by the next read, is then counted.
TEST(CaptureExecHistoryTest, AReadCountsOnlyForEventsStampedAMillisecondBeforeItEnded) {
    const TestSupport::Watchdog watchdog;
    CaptureExecHistory history;
    const uint64_t read = 10'000'000'000;
    history.readThrough(read);
    history.dropsCountedThrough(read);
    for (const uint64_t before : {uint64_t{1'000}, uint64_t{100'000}, uint64_t{900'000}}) {
        SCOPED_TRACE(before);
        EXPECT_FALSE(history.waitForRead(read - before, 0ms));
    }
    EXPECT_TRUE(history.waitForRead(read - 1'100'000, 0ms));
    // The event stamped 0.9 ms before the read ended, committed late and read by the next read.
    history.noteExecution(kPid, read - 900'000);
    history.readThrough(read + 2'000'000);
    history.dropsCountedThrough(read + 2'000'000);
    EXPECT_TRUE(history.waitForRead(read - 900'000, 0ms));
    EXPECT_TRUE(history.executedSince(kPid, kExecuted, read - 900'000));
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
    history.dropsCountedThrough(early - 1'000'000);
    std::atomic<int> earlyDone{0};
    std::atomic<int> lateDone{0};
    std::thread earlyWaiter([&] { earlyDone = history.waitForRead(early, 60s) ? 1 : -1; });
    std::thread lateWaiter([&] { lateDone = history.waitForRead(late, 20s) ? 1 : -1; });
    std::this_thread::sleep_for(50ms);  // both waiting, most likely
    for (uint64_t step = 1; step < 1000; ++step) {
        history.readThrough(early - 1'000'000 + step);  // short of either
        history.dropsCountedThrough(early - 1'000'000 + step);
    }
    EXPECT_EQ(earlyDone.load(), 0);
    history.readThrough(early + kMargin);
    history.dropsCountedThrough(early + kMargin);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return earlyDone.load() != 0; }, 30s));
    EXPECT_EQ(earlyDone.load(), 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lateDone.load(), 0) << "woken before its time was read";
    history.readThrough(late + kMargin);
    history.dropsCountedThrough(late + kMargin);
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
