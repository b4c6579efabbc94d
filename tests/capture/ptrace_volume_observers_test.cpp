// The ptrace and volume observers fed with synthetic events through the capture library, and what
// they and the packet-socket observer do with an event of a thread the capture does not know.

#include "capture/misc/ptrace_observer.h"
#include "capture/misc/volume_observer.h"
#include "capture/network/netsniff_observer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>

#include <libscap/scap.h>
#include <libsinsp/sinsp.h>

#include "capture/process/process_info_cache.h"
#include "capture/process/process_record_builder.h"
#include "records/ptrace_event_data.h"
#include "records/volume_event_data.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recording_sink.h"
#include "tests/support/synthetic_capture.h"

namespace {

using TestSupport::SyntheticCapture;

// Base time in nanoseconds for synthetic events; each event adds a small offset such as its pid,
// so every record's eventTime can be traced back to the event that produced it.
constexpr uint64_t kTs = 1'700'000'000'000'000'000ULL;

// Builds the process key that the capture should derive from pid, clone time and a hash of exe and
// args; the exe and args must be the same ones given to addProcess, or the keys will not match.
uint64_t keyOf(int64_t pid, uint64_t cloneTs, const std::string& exe,
               const std::vector<std::string>& args) {
    return makeProcessKey(pid, cloneTs, falco::processNameHash(exe, args));
}

// Each case is one ptrace enter event by its own process; the expected action is what the observer
// assigns to that request from that program. The target's key and create time come only from the
// ProcessInfoCache, never from the capture.
TEST(PtraceObserver, ControllingRequestsAreReportedWithTheirTargetFromTheProcessCache) {
    constexpr int64_t kTarget = 981'234, kUnknown = 981'235;
    TestSupport::ManualClock clock;
    ProcessInfoCache processes(clock, "/nonexistent");
    // Only kTarget is in the cache, with create time 9000; kUnknown is absent, so its records keep
    // the pid but carry key 0 and create time 0.
    const uint64_t targetKey = processes.add(kTarget, 9000, 42, "/usr/bin/victim");

    struct Case {
        int64_t pid;
        const char* exe;
        const char* exePath;
        uint16_t request;
        int64_t target;
        int16_t action;  // 0: no record
    };
    // Read across the table: TRACEME gives 1 from bash and 0 from /usr/bin/gdb, and SETREGS gives
    // 0 from /usr/bin/gdb but 13 from /tmp/gdb. The executable path decides, not the process name
    // (981'008 is named like gdb but runs python). POKEDATA, PEEKTEXT and CONT by strace give no
    // record.
    const Case cases[] = {
        {981'001, "strace", "/usr/bin/strace", PPM_PTRACE_ATTACH, kTarget, 16},
        {981'002, "strace", "/usr/bin/strace", PPM_PTRACE_SEIZE, kUnknown, 20},
        {981'003, "bash", "/usr/bin/bash", PPM_PTRACE_TRACEME, 0, 1},
        {981'004, "gdb", "/usr/bin/gdb", PPM_PTRACE_TRACEME, 0, 0},
        {981'005, "gdb", "/usr/bin/gdb", PPM_PTRACE_SETREGS, kTarget, 0},
        {981'006, "gdb", "/usr/bin/gdb", PPM_PTRACE_POKETEXT, kTarget, 4},
        // Naming itself like the debugger does not make a program one.
        {981'007, "gdb", "/tmp/gdb", PPM_PTRACE_SETREGS, kTarget, 13},
        {981'008, "/usr/bin/gdb", "/usr/bin/python3.11", PPM_PTRACE_TRACEME, 0, 1},
        {981'009, "strace", "/usr/bin/strace", PPM_PTRACE_POKEDATA, kTarget, 0},
        {981'010, "strace", "/usr/bin/strace", PPM_PTRACE_PEEKTEXT, kTarget, 0},
        {981'011, "strace", "/usr/bin/strace", PPM_PTRACE_CONT, kTarget, 0},
    };
    SyntheticCapture capture;
    for (const Case& c : cases) {
        // Clone time 100 + pid and args {"-p"} let keyOf rebuild each actor's key; the event
        // carries two parameters, request then target, and time kTs + pid.
        capture.addProcess(c.pid, c.exe, c.exePath, {"-p"}, "/", 100 + c.pid);
        capture.add(kTs + c.pid, c.pid, PPME_SYSCALL_PTRACE_E, 2, c.request, c.target);
    }
    TestSupport::RecordingSink sink;
    auto observer = falco::SinspEventPtraceObserver::create(&sink, processes);
    // It asks for the ptrace enter event and no other.
    const auto kinds = observer->getEventKinds(1, false);
    EXPECT_EQ(kinds[PPME_SYSCALL_PTRACE_E], 1u);
    // Every other entry is zero: exactly one kind is requested.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 0u), static_cast<long>(kinds.size()) - 1);
    // The count covers every event handled, including the five that produce no record, so it
    // differs from the number of records.
    EXPECT_EQ(capture.dispatchTo(*observer), std::size(cases));
    EXPECT_FALSE(observer->handleEvent(nullptr));

    const auto records = sink.records();
    // Records arrive in event order, so next steps through them while cases with action 0 are
    // skipped.
    std::size_t next = 0;
    for (const Case& c : cases) {
        if (c.action == 0) {
            continue;
        }
        ASSERT_LT(next, records.size());
        const auto* record = records[next++]->asPtraceEvent();
        ASSERT_NE(record, nullptr);
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(record->request, static_cast<int16_t>(c.request));
        EXPECT_EQ(record->action, c.action);
        EXPECT_EQ(record->eventTime, kTs + c.pid);
        EXPECT_EQ(record->actor.pid, c.pid);
        EXPECT_EQ(record->actor.processKey, keyOf(c.pid, 100 + c.pid, c.exe, {"-p"}));
        EXPECT_EQ(record->actor.createTime, static_cast<uint64_t>(100 + c.pid));
        // TRACEME names no target: the record's target is the actor itself, and the target
        // parameter 0 is not used.
        if (c.request == PPM_PTRACE_TRACEME) {
            EXPECT_EQ(record->target.pid, record->actor.pid);
            EXPECT_EQ(record->target.processKey, record->actor.processKey);
            EXPECT_EQ(record->target.createTime, record->actor.createTime);
        } else {
            EXPECT_EQ(record->target.pid, c.target);
            // kUnknown resolves to nothing in the cache, so its target keeps pid 981'235 with key
            // 0 and create time 0.
            EXPECT_EQ(record->target.processKey, c.target == kTarget ? targetKey : 0u);
            EXPECT_EQ(record->target.createTime, c.target == kTarget ? 9000u : 0u);
        }
    }
    // No records beyond the expected ones.
    EXPECT_EQ(next, records.size());
}

// Shares one capture, sink and volume observer per test; tests add events, then call run to
// dispatch them and read the records.
class VolumeObserverTest : public ::testing::Test {
protected:
    VolumeObserverTest() : observer_(falco::SinspEventVolumeObserver::create(&sink_)) {}

    // A mount enter event carries one parameter, the mount flags.
    void mountEnter(uint64_t ts, int64_t pid, uint32_t flags) {
        capture_.add(ts, pid, PPME_SYSCALL_MOUNT_E, 1, flags);
    }
    // A mount exit event carries four parameters: result, device, directory and file system type.
    void mountExit(uint64_t ts, int64_t pid, int64_t res, const char* dev, const char* dir,
                   const char* type) {
        capture_.add(ts, pid, PPME_SYSCALL_MOUNT_X, 4, res, dev, dir, type);
    }

    // Dispatches everything added so far and returns each record seen as a volume event, failing
    // the test for any record that is not one.
    std::vector<const abschema::VolumeEventData*> run() {
        capture_.dispatchTo(*observer_);
        std::vector<const abschema::VolumeEventData*> volumes;
        records_ = sink_.records();
        for (const auto& record : records_) {
            volumes.push_back(record->asVolumeEvent());
            EXPECT_NE(volumes.back(), nullptr);
        }
        return volumes;
    }

    SyntheticCapture capture_;
    TestSupport::RecordingSink sink_;
    std::shared_ptr<falco::SinspEventVolumeObserver> observer_;
    // Holds the owning pointers behind the raw ones that run returns, so those stay valid for the
    // rest of the test.
    std::vector<std::shared_ptr<abschema::TelemData>> records_;
};

TEST_F(VolumeObserverTest, MountsAndUnmountsCarryTheFlagsOfTheirEnterEvent) {
    constexpr int64_t kPid = 982'001, kOther = 982'002;
    capture_.addProcess(kPid, "mount", "/usr/bin/mount", {"/dev/sdb1", "/mnt"}, "/", 700);
    capture_.addProcess(kOther, "mount", "/usr/bin/mount", {}, "/", 800);
    mountEnter(kTs, kPid, PPM_MS_BIND);
    mountExit(kTs + 1, kPid, 0, "/dev/sdb1", "/mnt", "ext4");
    mountEnter(kTs + 2, kPid, 0);
    mountExit(kTs + 3, kPid, -1, "/dev/sdc1", "/mnt2", "xfs");
    capture_.add(kTs + 4, kPid, PPME_SYSCALL_UMOUNT2_E, 1, uint32_t{2});
    capture_.add(kTs + 5, kPid, PPME_SYSCALL_UMOUNT2_X, 2, int64_t{0}, "/mnt");
    mountExit(kTs + 6, kOther, 0, "tmpfs", "/run/x", "tmpfs");  // no enter event seen
    capture_.add(kTs + 7, kOther, PPME_SYSCALL_MOUNT_X, 3, int64_t{0}, "a",
                 "b");  // too few parameters

    // Four records: the BIND mount, the failed mount, the unmount, and kOther's exit without an
    // enter. The three-parameter exit gives none.
    const auto volumes = run();
    ASSERT_EQ(volumes.size(), 4u);
    const uint64_t key = keyOf(kPid, 700, "mount", {"/dev/sdb1", "/mnt"});
    EXPECT_EQ(volumes[0]->operation, abschema::VolumeEventData::kMount);
    EXPECT_EQ(volumes[0]->mntFrom, "/dev/sdb1");
    EXPECT_EQ(volumes[0]->mntTo, "/mnt");
    EXPECT_EQ(volumes[0]->fsType, "ext4");
    // The flags come from the enter event of the same process, PPM_MS_BIND, since the exit event
    // carries none.
    EXPECT_EQ(volumes[0]->flags, PPM_MS_BIND);
    EXPECT_EQ(volumes[0]->errorCode, 0);
    EXPECT_EQ(volumes[0]->eventTime, kTs + 1);
    EXPECT_EQ(volumes[0]->process.pid, kPid);
    EXPECT_EQ(volumes[0]->process.processKey, key);
    EXPECT_EQ(volumes[0]->process.createTime, 700u);
    EXPECT_EQ(volumes[1]->errorCode, -1) << "a failed mount is reported with its error";
    EXPECT_EQ(volumes[2]->operation, abschema::VolumeEventData::kUnmount);
    EXPECT_EQ(volumes[2]->mntTo, "/mnt");
    EXPECT_EQ(volumes[2]->mntFrom, "");
    EXPECT_EQ(volumes[2]->fsType, "");
    // 2 is the flag value of the UMOUNT2 enter event before it.
    EXPECT_EQ(volumes[2]->flags, 2);
    EXPECT_EQ(volumes[2]->eventTime, kTs + 5) << "an unmount carries the time of its exit event";
    EXPECT_EQ(volumes[2]->process.processKey, key);
    EXPECT_TRUE(observer_->isPending(key)) << "an unmount leaves its entry";
    // kOther had no enter event, so its record gets flags 0 rather than none at all.
    EXPECT_EQ(volumes[3]->flags, 0);
    EXPECT_EQ(volumes[3]->process.pid, kOther);
}

// The result travels as 8 bytes, while the calls return an int: only its low 32 bits count, sign
// extended, in a mount's and an unmount's record alike.
TEST_F(VolumeObserverTest, AResultIsItsLow32BitsSignExtended) {
    constexpr int64_t kPid = 982'101;
    // Worked values: 0xFFFF'FFFF has low bits FFFFFFFF, giving -1; 0x1'0000'0000 has low bits 0;
    // 0x5'FFFF'FFFE has low bits FFFFFFFE, giving -2; 0x8000'0000 is the smallest 32-bit int.
    const struct {
        int64_t result;
        int64_t errorCode;
    } cases[] = {
        {0, 0},
        {-13, -13},
        {0xFFFF'FFFFLL, -1},
        {0x1'0000'0000LL, 0},
        {0x5'FFFF'FFFELL, -2},
        {0x7FFF'FFFFLL, 0x7FFF'FFFF},
        {0x8000'0000LL, -0x8000'0000LL},
    };
    capture_.addProcess(kPid, "mount", "/usr/bin/mount", {}, "/", 1);
    uint64_t ts = kTs;
    // No enter events here, so only exits give records, a mount and an unmount per case in that
    // order; ++ts keeps the times strictly increasing.
    for (const auto& c : cases) {
        mountExit(++ts, kPid, c.result, "none", "/x", "tmpfs");
        capture_.add(++ts, kPid, PPME_SYSCALL_UMOUNT2_X, 2, c.result, "/x");
    }
    const auto volumes = run();
    ASSERT_EQ(volumes.size(), 2 * std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].result);
        EXPECT_EQ(volumes[2 * i]->errorCode, cases[i].errorCode) << "mount";
        EXPECT_EQ(volumes[2 * i + 1]->errorCode, cases[i].errorCode) << "unmount";
    }
}

// A driver of another layout may send the flags or the result with another size: that is no value
// the observer can read, and the record shows none, whatever the bytes held.
TEST_F(VolumeObserverTest, FlagsOrAResultOfAnotherSizeReadAsNone) {
    constexpr int64_t kPid = 982'201;
    capture_.addProcess(kPid, "mount", "/usr/bin/mount", {}, "/", 1);
    mountEnter(kTs, kPid, PPM_MS_BIND);
    mountExit(kTs + 1, kPid, -13, "/dev/sdb1", "/mnt", "ext4");
    capture_.add(kTs + 2, kPid, PPME_SYSCALL_UMOUNT2_X, 2, int64_t{-13}, "/mnt");
    (void)observer_->getEventKinds(falco::kTierHigh, true);
    // Events go straight to handleEvent rather than through dispatchTo, so each can be altered
    // first.
    capture_.forEach([&](sinsp_evt* event) {
        // The flags of the enter event and the result of the exits are the first parameter.
        auto* first = const_cast<sinsp_evt_param*>(event->get_param(0));
        // Halving the length makes 4-byte flags read as 2 bytes and an 8-byte result read as 4
        // bytes.
        first->m_len /= 2;
        EXPECT_TRUE(observer_->handleEvent(event));
    });
    const auto records = sink_.records();
    // The enter event gives no record; the mount exit and the unmount exit give one each.
    ASSERT_EQ(records.size(), 2u);
    const auto* mount = records[0]->asVolumeEvent();
    const auto* unmount = records[1]->asVolumeEvent();
    ASSERT_NE(mount, nullptr);
    ASSERT_NE(unmount, nullptr);
    EXPECT_EQ(mount->mntTo, "/mnt");
    // Zero even though the enter event said PPM_MS_BIND: unreadable flags count as none.
    EXPECT_EQ(mount->flags, 0);
    EXPECT_EQ(mount->errorCode, 0);
    EXPECT_EQ(unmount->mntTo, "/mnt");
    EXPECT_EQ(unmount->errorCode, 0);
}

TEST_F(VolumeObserverTest, AtMostAHundredProcessesWaitAndTheOldestGoesFirst) {
    // Enter times run from kTs + 1000 down to kTs + 900, so pid 983'100 enters last and is the
    // oldest.
    for (int64_t i = 0; i < 101; ++i) {
        const int64_t pid = 983'000 + i;
        capture_.addProcess(pid, "mount", "/usr/bin/mount", {}, "/", 1);
        mountEnter(kTs + 1000 - static_cast<uint64_t>(i), pid, 1);  // the last one is the oldest
    }
    capture_.addProcess(983'500, "mount", "/usr/bin/mount", {}, "/", 1);
    mountEnter(kTs + 2000, 983'500, 1);
    mountEnter(kTs + 2001, 983'500, 4);  // the same process again: one entry, the later flags
    mountExit(kTs + 2002, 983'500, 0, "none", "/x", "tmpfs");
    const auto volumes = run();
    // Trace: with 983'000 to 983'099 waiting, the table is full, and the oldest, 983'100 itself,
    // is the one to go. 983'500 then pushes out the oldest left, 983'099. Its repeated enter
    // updates its entry, and its exit removes it, leaving 99.
    EXPECT_EQ(observer_->pendingCount(), 99u)
        << "100 after the enter events, less the one that exited";
    EXPECT_FALSE(observer_->isPending(keyOf(983'100, 1, "mount", {})));
    EXPECT_FALSE(observer_->isPending(keyOf(983'099, 1, "mount", {}))) << "pushed out by the 102nd";
    EXPECT_TRUE(observer_->isPending(keyOf(983'000, 1, "mount", {})));
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]->flags, 4);
}

// With equal times the tie is broken by process key; keys come from a hash, so the smallest is
// found with min_element instead of by pid.
TEST_F(VolumeObserverTest, AmongTheOldestTheSmallestProcessKeyGoesFirst) {
    std::vector<uint64_t> keys;
    for (int64_t i = 0; i < 101; ++i) {
        const int64_t pid = 984'000 + i;
        capture_.addProcess(pid, "mount", "/usr/bin/mount", {}, "/", 1);
        mountEnter(kTs, pid, 1);  // all at the same time
        keys.push_back(keyOf(pid, 1, "mount", {}));
    }
    run();
    const uint64_t smallest = *std::min_element(keys.begin(), keys.end());
    EXPECT_EQ(observer_->pendingCount(), 100u);
    EXPECT_FALSE(observer_->isPending(smallest));
    for (const uint64_t key : keys) {
        EXPECT_EQ(observer_->isPending(key), key != smallest) << key;
    }
}

// What the two observers leave out, each with the line it names: a missing event, a debugger's
// own request, a request not reported, and mount events that lack their parameters.
TEST(MiscObservers, EventsTheyCannotUseAreLoggedWithTheirLines) {
    constexpr int64_t kGdb = 985'001, kMounter = 985'002;
    SyntheticCapture ptraces;
    ptraces.addProcess(kGdb, "gdb", "/usr/bin/gdb", {}, "/", 1);
    // gdb tracing itself: a debugger's own request, which gives no record.
    ptraces.add(kTs, kGdb, PPME_SYSCALL_PTRACE_E, 2, uint16_t{PPM_PTRACE_TRACEME}, int64_t{0});
    // POKEDATA is a request that is not reported.
    ptraces.add(kTs + 1, kGdb, PPME_SYSCALL_PTRACE_E, 2, uint16_t{PPM_PTRACE_POKEDATA},
                int64_t{1});
    // Events that lost their fields: no request is no request, and a missing target is no pid.
    constexpr int64_t kShell = 985'003;
    ptraces.addProcess(kShell, "bash", "/usr/bin/bash", {}, "/", 1);
    // No parameters at all: no request can be read, and no record is made.
    ptraces.add(kTs + 2, kShell, PPME_SYSCALL_PTRACE_E, 0);
    // A request without its target: this is the run's only record, an attach with target pid 0.
    ptraces.add(kTs + 3, kShell, PPME_SYSCALL_PTRACE_E, 1, uint16_t{PPM_PTRACE_ATTACH});
    SyntheticCapture mounts;
    mounts.addProcess(kMounter, "mount", "/usr/bin/mount", {}, "/", 1);
    // None of these three has all its parameters, so each is rejected with a warning; no entry
    // waits and no record is made.
    mounts.add(kTs, kMounter, PPME_SYSCALL_MOUNT_E, 0);
    mounts.add(kTs + 1, kMounter, PPME_SYSCALL_MOUNT_X, 3, int64_t{0}, "a", "b");
    mounts.add(kTs + 2, kMounter, PPME_SYSCALL_UMOUNT2_X, 1, int64_t{0});
    // A full table of waiting mounts: 101 processes enter, the last of them the oldest.
    SyntheticCapture crowd;
    for (int64_t i = 0; i < 101; ++i) {
        crowd.addProcess(985'100 + i, "mount", "/usr/bin/mount", {}, "/", 1);
        crowd.add(kTs + 1000 - static_cast<uint64_t>(i), 985'100 + i, PPME_SYSCALL_MOUNT_E, 1,
                  uint32_t{1});
    }

    // Runs the lambda and captures the log lines it writes; the result is empty if the lambda does
    // not return, as when an observer crashes.
    const auto run = TestSupport::logLinesAndResultOf([&] {
        TestSupport::ManualClock clock;
        ProcessInfoCache processes(clock, "/nonexistent");
        TestSupport::RecordingSink sink;
        auto ptrace = falco::SinspEventPtraceObserver::create(&sink, processes);
        auto volume = falco::SinspEventVolumeObserver::create(&sink);
        // Both observers must refuse a null event.
        const bool nullRefused = !ptrace->handleEvent(nullptr) && !volume->handleEvent(nullptr);
        ptraces.dispatchTo(*ptrace);
        mounts.dispatchTo(*volume);
        // Each handed an event of the other's kind.
        bool strayTaken = false;
        mounts.forEach([&](sinsp_evt* event) {
            // Of the mount events only the exit is offered to the ptrace observer, and it must not
            // take it; a debug line names its type.
            strayTaken |= event->get_type() == PPME_SYSCALL_MOUNT_X && ptrace->handleEvent(event);
        });
        // Each ptrace event is offered to the volume observer, which must refuse all of them.
        ptraces.forEach([&](sinsp_evt* event) { strayTaken |= volume->handleEvent(event); });
        // And both handed an event whose type is past the library's table: no type to name.
        ptraces.forEach([&](sinsp_evt* event) {
            scap_evt* header = event->get_scap_evt();
            const uint16_t type = header->type;
            // kEventTypeCount is one past the last known type; the original type is restored
            // afterwards so the capture is left as it was built.
            header->type = static_cast<uint16_t>(falco::kEventTypeCount);
            strayTaken |= ptrace->handleEvent(event);
            strayTaken |= volume->handleEvent(event);
            header->type = type;
        });
        // Counted before the crowd is dispatched, which adds entries but no records.
        const std::size_t records = sink.records().size();
        const auto* attach = records == 1 ? sink.records()[0]->asPtraceEvent() : nullptr;
        const std::string target =
            attach == nullptr ? "no attach" : "target " + std::to_string(attach->target.pid);
        // Zero, because no mount event above was valid; the crowd then fills the table to its
        // limit of 100.
        const std::size_t pending = volume->pendingCount();
        crowd.dispatchTo(*volume);
        return std::string(nullRefused ? "null refused" : "null taken") + ", " +
               (strayTaken ? "stray taken" : "strays refused") + ", " + std::to_string(records) +
               " records, " + target + ", " + std::to_string(pending) + " pending, then " +
               std::to_string(volume->pendingCount());
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result,
              "null refused, strays refused, 1 records, target 0, 0 pending, then 100")
        << run->log;
    // The last line names the entry dropped from the crowd: pid 985'200, the 101st to enter, at
    // kTs + 900, the oldest.
    const struct {
        char level;
        std::string text;
    } expected[] = {
        {'E', "17 39e05:182 "},
        {'E', "17 39e05:133 Uninteresting ptrace"},
        {'T', "17 39e05:93 " + std::to_string(PPM_PTRACE_POKEDATA)},
        {'T', "17 39e05:93 0"},
        {'E', "27 3a33a:203 "},
        {'W', "27 3a33a:43 invalid event"},
        {'W', "27 3a33a:84 invalid event"},
        {'W', "27 3a33a:133 invalid event"},
        {'D', "17 39e05:200 " + std::to_string(PPME_SYSCALL_MOUNT_X) + " 0"},
        {'D', "27 3a33a:229 " + std::to_string(PPME_SYSCALL_PTRACE_E) + " 0"},
        {'D', "27 3a33a:67 unique_pid: " + std::to_string(keyOf(985'200, 1, "mount", {})) +
                  " t: " + std::to_string(kTs + 900)},
    };
    for (const auto& line : expected) {
        EXPECT_TRUE(TestSupport::hasLogLine(run->log, line.level, line.text))
            << line.text << "\n" << run->log;
    }
    // A type past the table must not appear by number in the debug lines of either observer.
    const std::string pastTable = " " + std::to_string(falco::kEventTypeCount) + " 0";
    EXPECT_FALSE(TestSupport::hasLogLine(run->log, 'D', "17 39e05:200" + pastTable)) << run->log;
    EXPECT_FALSE(TestSupport::hasLogLine(run->log, 'D', "27 3a33a:229" + pastTable)) << run->log;
}

// An event whose thread the capture has no entry for (its process started before the capture and
// was never scanned, or its entry was dropped) gives no record: the observer names it in its
// warning line and goes on with the next event.
TEST(MiscObservers, AnEventOfAThreadTheCaptureDoesNotKnowGivesOnlyItsLine) {
    constexpr int64_t kKnown = 986'000, kStranger = 986'001;
    struct Case {
        const char* name;
        std::function<void(SyntheticCapture&)> add;
        char level;
        const char* line;
    };
    const Case cases[] = {
        {"ptrace",
         [](SyntheticCapture& c) {
             c.add(kTs, kStranger, PPME_SYSCALL_PTRACE_E, 2, uint16_t{PPM_PTRACE_ATTACH},
                   int64_t{1});
         },
         'E', "17 39e05:83 "},
        {"packet socket",
         [](SyntheticCapture& c) {
             // Opens a raw packet socket for every Ethernet protocol, with the protocol in network
             // byte order as the call expects.
             c.add(kTs, kStranger, PPME_SOCKET_SOCKET_E, 3, uint32_t{AF_PACKET},
                   uint32_t{SOCK_RAW}, uint32_t{htons(ETH_P_ALL)});
         },
         'W', "22 3d8ac:69 missing event data"},
        {"mount enter",
         [](SyntheticCapture& c) { c.add(kTs, kStranger, PPME_SYSCALL_MOUNT_E, 1, uint32_t{1}); },
         'W', "27 3a33a:37 invalid state"},
        {"mount exit",
         [](SyntheticCapture& c) {
             c.add(kTs, kStranger, PPME_SYSCALL_MOUNT_X, 4, int64_t{0}, "/dev/sdb1", "/mnt",
                   "ext4");
         },
         'W', "27 3a33a:78 invalid state"},
        {"unmount exit",
         [](SyntheticCapture& c) {
             c.add(kTs, kStranger, PPME_SYSCALL_UMOUNT2_X, 2, int64_t{0}, "/mnt");
         },
         'W', "27 3a33a:127 invalid state"},
    };
    // Each case builds a fresh capture holding one event that only one of the three observers asks
    // for.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticCapture capture;
        capture.addProcess(kKnown, "init", "/sbin/init");
        // The thread table holds one thread, already filled by kKnown, so kStranger's event finds
        // no thread entry.
        capture.limitThreadTable(1);
        c.add(capture);
        const auto run = TestSupport::logLinesAndResultOf([&] {
            TestSupport::ManualClock clock;
            ProcessInfoCache processes(clock, "/nonexistent");
            TestSupport::RecordingSink sink;
            std::size_t handled = 0;
            // Each dispatch counts only the events its observer handled, so a total of 1 shows the
            // event was taken by exactly one observer.
            handled += capture.dispatchTo(*falco::SinspEventPtraceObserver::create(&sink, processes));
            handled += capture.dispatchTo(*falco::SinspEventNetSniffObserver::create(&sink));
            auto volume = falco::SinspEventVolumeObserver::create(&sink);
            handled += capture.dispatchTo(*volume);
            return std::to_string(handled) + " handled, " + std::to_string(sink.records().size()) +
                   " records, " + std::to_string(volume->pendingCount()) + " pending";
        });
        ASSERT_TRUE(run) << "the observer crashed";
        // Handled but giving no record and leaving no waiting mount entry.
        EXPECT_EQ(run->result, "1 handled, 0 records, 0 pending") << run->log;
        EXPECT_TRUE(TestSupport::hasLogLine(run->log, c.level, c.line)) << run->log;
    }
}

}  // namespace
