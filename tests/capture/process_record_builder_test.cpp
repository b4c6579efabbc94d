#include "capture/process/process_record_builder.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <libscap/scap.h>
#include <libsinsp/sinsp.h>

#include "capture/process/process_chain_map.h"
#include "capture/process/process_info_cache.h"
#include "shared/file_status.h"
#include "shared/string_utils.h"
#include "tests/support/agent_process.h"
#include "tests/support/bpf_support.h"
#include "tests/support/btrfs_subvolume.h"
#include "tests/support/child_process.h"
#include "tests/support/executed_view.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recording_sink.h"
#include "tests/support/running_program.h"
#include "tests/support/synthetic_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

extern char** environ;

namespace {

using abschema::ProcessEventData;

// Process-table entries as the library's no-driver scan leaves them.
class TableBuilder {
public:
    scap_threadinfo& add(uint64_t pid, uint64_t ptid, uint64_t cloneTs, const std::string& exe,
                         const std::string& exePath, const std::vector<std::string>& args = {}) {
        scap_threadinfo& entry = entries_.emplace_back();
        std::memset(&entry, 0, sizeof(entry));
        entry.pid = entry.tid = pid;
        entry.ptid = ptid;
        entry.clone_ts = cloneTs;
        std::strncpy(entry.exe, exe.c_str(), sizeof(entry.exe) - 1);
        std::strncpy(entry.exepath, exePath.c_str(), sizeof(entry.exepath) - 1);
        const std::string buffer = TestSupport::SyntheticCapture::nulJoined(args);
        std::memcpy(entry.args, buffer.data(), buffer.size());
        entry.args_len = static_cast<uint16_t>(buffer.size());
        entry.loginuid = 0xffffffffu;
        return entry;
    }

    static void setCgroups(scap_threadinfo& entry, const std::string& buffer) {
        std::memcpy(entry.cgroups.path, buffer.data(), buffer.size());
        entry.cgroups.len = static_cast<int>(buffer.size());
    }

    falco::InitialProcessTable table() const {
        falco::InitialProcessTable table;
        for (const scap_threadinfo& entry : entries_) {
            table.emplace(entry.pid, &entry);
        }
        return table;
    }

private:
    std::deque<scap_threadinfo> entries_;
};

// Every test registers into a cache of its own.
class ProcessRecordBuilder : public ::testing::Test {
protected:
    TestSupport::ManualClock clock_;
    ProcessInfoCache cache_{clock_};
    TestSupport::RecordingSink sink_;
};

TEST_F(ProcessRecordBuilder, NameHashSumsSignedBytesPlus32PerArgument) {
    EXPECT_EQ(falco::processNameHash("ls", {"-l", "/"}), 487);
    EXPECT_EQ(falco::processNameHash("kernel", {}), 641);
    EXPECT_EQ(falco::processNameHash("\xff", {}), -1);
}

TEST_F(ProcessRecordBuilder, StartupScanPostsKernelRecordThenOneRecordPerEntry) {
    TableBuilder builder;
    builder.add(101, 100, 5'000, "/usr/sbin/sshd", "/usr/sbin/sshd", {"-D"}).uid = 0;
    scap_threadinfo& child = builder.add(102, 101, 6'000, "-bash", "/usr/bin/bash", {"-i"});
    child.uid = 1000;
    child.gid = 1001;
    child.loginuid = 1000;
    falco::reportInitialProcesses(builder.table(), sink_, cache_);

    const auto records = sink_.processRecords();
    ASSERT_EQ(records.size(), 3u);

    const ProcessEventData& kernel = *records[0];
    EXPECT_EQ(kernel.eventFlags, ProcessEventData::kCreate);
    EXPECT_EQ(kernel.target.pid, 0);
    EXPECT_EQ(kernel.target.exePath, "kernel");
    EXPECT_EQ(kernel.eventTime, 5'000u);
    EXPECT_EQ(kernel.target.createTime, 5'000u);
    EXPECT_EQ(kernel.target.processKey, (641u ^ (5'000u << 8)) & 0xffffffffu);
    EXPECT_EQ(kernel.isExistingProcess, 1);
    EXPECT_EQ(kernel.isAdmin, 1);
    EXPECT_TRUE(kernel.args.empty());
    // The rest of the kernel record stays zero: it has no user, parent or file of its own.
    EXPECT_EQ(kernel.target.uid, 0u);
    EXPECT_EQ(kernel.target.parentPid, 0);
    EXPECT_EQ(kernel.target.parentKey, 0u);
    EXPECT_EQ(kernel.target.exeInode, 0u);
    EXPECT_EQ(kernel.target.exeChangeTime, 0u);
    EXPECT_EQ(kernel.target.containedPid, 0);
    EXPECT_EQ(kernel.parent.pid, 0);
    EXPECT_EQ(kernel.parent.processKey, 0u);
    EXPECT_EQ(cache_.lookup(0).processKey, 0u) << "the kernel record is not cached";

    const ProcessEventData& sshd = *records[1];
    EXPECT_EQ(sshd.target.pid, 101);
    EXPECT_EQ(sshd.parent.pid, 100);
    EXPECT_EQ(sshd.parent.processKey, 0u) << "a parent outside the table leaves only its pid";
    EXPECT_TRUE(sshd.parent.exePath.empty());
    EXPECT_EQ(sshd.isAdmin, 1);
    EXPECT_EQ(sshd.isElevated, 1) << "root with no login uid (unset is not 0)";

    const ProcessEventData& bash = *records[2];
    const uint64_t bashKey = makeProcessKey(102, 6'000, falco::processNameHash("-bash", {"-i"}));
    EXPECT_EQ(bash.eventFlags, ProcessEventData::kCreate);
    EXPECT_EQ(bash.eventTime, 6'000u);
    EXPECT_EQ(bash.target.createTime, 6'000u);
    EXPECT_EQ(bash.target.processKey, bashKey);
    EXPECT_EQ(bash.target.exePath, "/usr/bin/bash");
    EXPECT_EQ(bash.target.uid, 1000u);
    EXPECT_EQ(bash.target.gid, 1001u);
    EXPECT_EQ(bash.target.parentPid, 0)
        << "start-up records leave the target's parent fields empty";
    EXPECT_EQ(bash.target.parentKey, 0u);
    EXPECT_EQ(bash.args, (std::vector<std::string>{"-bash", "-i"}));
    EXPECT_EQ(bash.isAdmin, 0);
    EXPECT_EQ(bash.isElevated, 0);
    EXPECT_EQ(bash.isExistingProcess, 1);
    EXPECT_EQ(bash.parent.pid, 101);
    EXPECT_EQ(bash.parent.exePath, "/usr/sbin/sshd");
    EXPECT_EQ(bash.parent.createTime, 5'000u);
    EXPECT_EQ(bash.parent.processKey, sshd.target.processKey);

    const ProcessInfo cached = cache_.lookup(102);
    EXPECT_EQ(cached.processKey, bashKey);
    EXPECT_EQ(cached.createTime, 6'000u);
    EXPECT_EQ(cached.exePath, "/usr/bin/bash");
}

// A start-up record takes every argument of the table entry's buffer, an empty one included, each
// whole.
TEST_F(ProcessRecordBuilder, StartupRecordsKeepEveryArgumentWhole) {
    TableBuilder builder;
    builder.add(101, 0, 5'000, "rsync", "/usr/bin/rsync", {"-a", "", "/srv/x y", "host:/z"});
    falco::reportInitialProcesses(builder.table(), sink_, cache_);
    const auto records = sink_.processRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]->args,
              (std::vector<std::string>{"rsync", "-a", "", "/srv/x y", "host:/z"}));
}

// Process 1 is a parent like any other: its children's records carry it.
TEST_F(ProcessRecordBuilder, StartupRecordsOfProcessOnesChildrenCarryIt) {
    TableBuilder builder;
    builder.add(1, 0, 1'000, "/sbin/init", "/usr/lib/systemd/systemd", {"splash"});
    builder.add(300, 1, 2'000, "/usr/sbin/cron", "/usr/sbin/cron", {"-f"});
    falco::reportInitialProcesses(builder.table(), sink_, cache_);

    const auto records = sink_.processRecords();
    ASSERT_EQ(records.size(), 3u);
    const ProcessEventData& init = *records[1];
    const ProcessEventData& cron = *records[2];
    EXPECT_EQ(init.parent.pid, 0);
    EXPECT_EQ(init.parent.processKey, 0u);
    EXPECT_EQ(cron.target.pid, 300);
    EXPECT_EQ(cron.parent.pid, 1);
    EXPECT_EQ(cron.parent.exePath, "/usr/lib/systemd/systemd");
    EXPECT_EQ(cron.parent.createTime, 1'000u);
    EXPECT_EQ(cron.parent.processKey, init.target.processKey);
}

// Root is an administrator; it is elevated unless the login it runs under is root's own (an unset
// login uid is not 0). No other user counts as either in the start-up scan.
TEST_F(ProcessRecordBuilder, StartupRightsFollowUidAndLoginUid) {
    struct Case {
        uint32_t uid;
        uint32_t loginUid;
        uint8_t isAdmin;
        uint8_t isElevated;
    };
    const Case cases[] = {
        {0, 0xffffffffu, 1, 1}, {0, 1000, 1, 1}, {0, 0, 1, 0}, {1000, 1000, 0, 0}, {1000, 0, 0, 0},
    };
    TableBuilder builder;
    uint64_t pid = 100;
    for (const Case& c : cases) {
        ++pid;
        scap_threadinfo& entry = builder.add(pid, 1, pid * 10, "app", "/usr/bin/app");
        entry.uid = c.uid;
        entry.loginuid = c.loginUid;
    }
    falco::reportInitialProcesses(builder.table(), sink_, cache_);
    const auto records = sink_.processRecords();
    ASSERT_EQ(records.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(records[i + 1]->isAdmin, cases[i].isAdmin) << "case " << i;
        EXPECT_EQ(records[i + 1]->isElevated, cases[i].isElevated) << "case " << i;
    }
}

// A program replaced while it ran shows " (deleted)" in the process table: the start-up record
// names the path it had, for the process and for its parent, unless a file of the full name exists.
TEST_F(ProcessRecordBuilder, StartupPathsLoseTheDeletedSuffix) {
    TestSupport::TempDir dir;
    const std::string kept = (dir / "tool (deleted)").string();
    TestSupport::writeWholeFile(kept, "x");
    const std::string gone = "/nonexistent-ombrel-test/bin/";
    TableBuilder builder;
    builder.add(101, 1, 100, "daemon", gone + "daemon (deleted)");
    builder.add(102, 101, 200, "worker", gone + "worker (deleted)");
    builder.add(103, 1, 300, "tool", kept);
    falco::reportInitialProcesses(builder.table(), sink_, cache_);
    const auto records = sink_.processRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1]->target.exePath, gone + "daemon");
    EXPECT_EQ(records[2]->target.exePath, gone + "worker");
    EXPECT_EQ(records[2]->parent.exePath, gone + "daemon");
    EXPECT_EQ(records[3]->target.exePath, kept);
}

TEST_F(ProcessRecordBuilder, StartupScanOfAnEmptyTablePostsNothing) {
    falco::reportInitialProcesses({}, sink_, cache_);
    EXPECT_TRUE(sink_.records().empty());
}

TEST_F(ProcessRecordBuilder, ThreadsOfOneProcessGiveOneRecordEachAndTheMainThreadStaysCached) {
    TableBuilder builder;
    builder.add(101, 1, 100, "worker", "/usr/bin/worker", {"main"});
    scap_threadinfo& thread = builder.add(101, 1, 200, "worker", "/usr/bin/worker", {"thread"});
    thread.tid = 102;
    builder.add(103, 101, 300, "child", "/usr/bin/child");
    falco::reportInitialProcesses(builder.table(), sink_, cache_);

    const auto records = sink_.processRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1]->args.back(), "main");
    EXPECT_EQ(records[2]->args.back(), "thread");
    EXPECT_NE(records[2]->target.processKey, records[1]->target.processKey);
    // Later records of the process (its exit, its children) must carry the key it started with.
    EXPECT_EQ(cache_.lookup(101).processKey, records[1]->target.processKey);
    EXPECT_EQ(records[3]->parent.createTime, 100u) << "the parent is the process's first entry";
    EXPECT_EQ(records[3]->parent.processKey, records[1]->target.processKey);
}

TEST_F(ProcessRecordBuilder, CpusetCgroupSetsCgroupsAndContainedPid) {
    struct Case {
        std::string buffer;
        std::string cgroups;
        int64_t containedPid;
    };
    const Case cases[] = {
        {std::string("cpu,cpuacct=/") + '\0' + "cpuset=/docker/abc" + '\0', "cpuset:/docker/abc",
         77},
        {std::string("cpuset=/") + '\0', "", 0},
        {std::string("cpuset=/a") + '\0', "cpuset:/a", 77},
        {"", "", 0},
        {std::string("cpu=/a") + '\0' + "broken" + '\0' + "cpuset=/late" + '\0', "", 0},
    };
    for (const Case& c : cases) {
        TableBuilder builder;
        scap_threadinfo& entry = builder.add(101, 1, 1, "app", "/app");
        entry.vpgid = 77;
        TableBuilder::setCgroups(entry, c.buffer);
        TestSupport::RecordingSink sink;
        falco::reportInitialProcesses(builder.table(), sink, cache_);
        const auto records = sink.processRecords();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1]->target.cgroups, c.cgroups);
        EXPECT_EQ(records[1]->target.containedPid, c.containedPid);
    }
}

TEST_F(ProcessRecordBuilder, ParseCgroupsRenamesV1SubsystemsAndStopsAtAnEntryWithoutEquals) {
    const std::string buffer = std::string("perf_cgroup=/a") + '\0' + "mem_cgroup=/b" + '\0' +
                               "io_cgroup=/c" + '\0' + "perf_event=/d" + '\0' + "cpu,cpuacct=/" +
                               '\0' + "net_cgroup_cls=/e" + '\0' + "no-equals" + '\0' +
                               "cpuset=/ignored" + '\0';
    const auto entries = falco::parseCgroups(buffer.data(), buffer.size());
    const std::vector<std::pair<std::string, std::string>> expected{{"perf_event", "/a"},
                                                                    {"memory", "/b"},
                                                                    {"blkio", "/c"},
                                                                    {"perf_event", "/d"},
                                                                    {"cpu,cpuacct", "/"},
                                                                    {"net_cls", "/e"}};
    EXPECT_EQ(entries, expected);
    EXPECT_TRUE(falco::parseCgroups(buffer.data(), 0).empty());

    // An entry cut off by the length does not make the parser read past it.
    const std::string cut = "cpuset=/docker/abcdef";
    EXPECT_EQ(falco::parseCgroups(cut.data(), 10),
              (std::vector<std::pair<std::string, std::string>>{{"cpuset", "/do"}}));
}

TEST_F(ProcessRecordBuilder, DeletedSuffixIsDroppedOnlyWhenNoSuchFileExists) {
    TestSupport::TempDir dir;
    const std::string kept = (dir / "tool (deleted)").string();
    TestSupport::writeWholeFile(kept, "x");
    const std::string gone = (dir / "old-tool").string() + " (deleted)";

    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {gone, (dir / "old-tool").string()}, {kept, kept},
        {"/usr/bin/tool", "/usr/bin/tool"},  {" (deleted)", ""},
        {"(deleted)", "(deleted)"},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        falco::stripDeletedSuffix(path);
        EXPECT_EQ(path, c.expected) << c.path;
    }
}

TEST_F(ProcessRecordBuilder, ScanOfThisHostFindsThisProcessWithItsArgumentsAndThreads) {
    // A second thread of this process must get a record of its own.
    std::promise<void> release;
    std::thread second([done = release.get_future()]() mutable { done.wait(); });
    falco::scanInitialProcesses(sink_, cache_);
    release.set_value();
    second.join();
    const auto records = sink_.processRecords();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0]->target.exePath, "kernel");

    const std::vector<std::string> expectedArgs =
        Agent::tokenize(TestSupport::readWholeFile("/proc/self/cmdline"), '\0', false);

    const ProcessEventData* self = nullptr;
    size_t ownRecords = 0;
    for (const auto& record : records) {
        if (record->target.pid == getpid()) {
            self = self != nullptr ? self : record.get();
            ++ownRecords;
        }
    }
    ASSERT_NE(self, nullptr) << "no record of pid " << getpid();
    EXPECT_GE(ownRecords, 2u) << "one record per thread, the second thread included";
    EXPECT_EQ(self->args, expectedArgs);
    EXPECT_EQ(self->target.exePath, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(self->parent.pid, getppid());
    EXPECT_EQ(self->isExistingProcess, 1);
    EXPECT_EQ(cache_.lookup(getpid()).processKey, self->target.processKey);
}

// The scan runs once per start, but its table of the whole host (several KiB per thread) and the
// library's handles are given back when it ends: repeated scans leave the heap and the descriptor
// table as they found them.
TEST_F(ProcessRecordBuilder, ScanGivesBackItsTableAndHandles) {
    struct DiscardingSink final : TelemetrySink {
        void postTelemetry(std::shared_ptr<abschema::TelemData>) override { ++posted; }
        size_t posted = 0;
    };
    const auto scan = [this] {
        DiscardingSink sink;
        ProcessInfoCache cache{clock_};
        falco::scanInitialProcesses(sink, cache);
        return sink.posted;
    };
    const auto heapInUse = [] {
        const struct mallinfo2 info = ::mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    ASSERT_GT(scan(), 1u);  // the library's own one-time allocations are made here
    const size_t heapBefore = heapInUse();
    const auto fdsBefore = openDescriptors();
    constexpr int kScans = 6;
    size_t records = 0;
    for (int i = 0; i < kScans; ++i) {
        records += scan();
    }
    EXPECT_EQ(openDescriptors(), fdsBefore);
    // A table left behind costs several KiB per record, the platform's own state about 19 KiB per
    // scan; what the library keeps for itself grows by about 2 KiB per scan.
    const size_t after = heapInUse();
    const size_t grown = after > heapBefore ? after - heapBefore : 0;
    EXPECT_LT(grown, 48u * 1024) << records << " records in " << kScans << " scans";
}

// A scan that finds no process at all (a /proc that holds none, though the library can read its
// boot time and mounts there) posts nothing, and still gives back what the library set up for it
// (the interface list, about 5 KiB here): repeated scans leave the heap as they found it.
TEST_F(ProcessRecordBuilder, AScanThatFindsNoProcessPostsNothingAndGivesItsStateBack) {
    TestSupport::TempDir fakeProc;
    std::filesystem::create_directories(fakeProc / "1");
    TestSupport::writeWholeFile(fakeProc / "stat", "btime 1700000000\n");
    TestSupport::writeWholeFile(fakeProc / "1" / "mounts", "");
    // In a child with a mount namespace of its own, where that folder stands over /proc (the
    // library takes its root from the environment once per process, so a root of its own would
    // not do after another test's scan).
    const std::string outcome = TestSupport::runInChildProcess([this, &fakeProc]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(fakeProc.path().c_str(), "/proc", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("no /proc of its own: ") + std::strerror(errno);
        }
        size_t posted = 0;
        const auto scan = [&] {
            TestSupport::RecordingSink sink;
            ProcessInfoCache cache{clock_};
            falco::scanInitialProcesses(sink, cache);
            posted += sink.records().size();
        };
        const auto heapInUse = [] {
            const struct mallinfo2 info = ::mallinfo2();
            return info.uordblks + info.hblkhd;
        };
        scan();  // the library's own one-time allocations are made here
        const size_t before = heapInUse();
        constexpr int kScans = 100;
        for (int i = 0; i < kScans; ++i) {
            scan();
        }
        const size_t after = heapInUse();
        const size_t grown = after > before ? after - before : 0;
        if (posted != 0) {
            return std::to_string(posted) + " records posted";
        }
        // Measured: under 2 KiB for all the scans together.
        if (grown >= 64u * 1024) {
            return "the heap grew by " + std::to_string(grown) + " bytes in " +
                   std::to_string(kScans) + " scans";
        }
        return "";
    });
    EXPECT_EQ(outcome, "");
}

// The exec record of process `pid` that the builder makes from the library's state after an execve
// of a file of inode `inode`; the event carries the device of that file when `device` is given, as
// the agent's probe sends it, and not at all otherwise, as a driver built without it does; and
// the subvolume of that file after the device when `subvolume` is given. With `lostParent`, the
// process names as its parent a process that the library no longer has in its table (one it
// dropped, say, when the table was full). With `view`, the event ends with the mount namespace and
// root the process ran in, as the agent's probe sends them: the first `viewParts` of its four,
// and after all four, with `identity`, the mount the file was executed through and its inode's
// generation.
struct ExecutedIdentity {
    uint64_t mount = 0;
    uint32_t generation = 0;
};
ProcessEventData execRecordOf(int64_t pid, uint64_t inode, ProcessInfoCache& cache,
                              std::optional<uint32_t> device,
                              std::optional<uint64_t> subvolume = std::nullopt,
                              std::optional<int64_t> lostParent = std::nullopt,
                              std::optional<falco::ExecutedView> view = std::nullopt,
                              int viewParts = 4,
                              std::optional<ExecutedIdentity> identity = std::nullopt) {
    using TestSupport::SyntheticCapture;
    SyntheticCapture capture;
    capture.addProcess(pid, "sleep", "/bin/sleep");
    const std::string cgroups = SyntheticCapture::nulJoined({"cpuset=/"});
    const scap_const_sized_buffer none{"", 0};
    const scap_const_sized_buffer cgroupsBuffer{cgroups.data(), cgroups.size()};
    const auto add = [&](auto... tail) {
        capture.add(2'000, pid, PPME_SYSCALL_EXECVE_19_X,
                    view ? 32 + viewParts + (identity ? 2 : 0) : (device ? (subvolume ? 32 : 31) : 30),
                    int64_t{0}, "sleep", none,
                    pid, pid, int64_t{1}, "/", uint64_t{1024}, uint64_t{0}, uint64_t{0},
                    uint32_t{0}, uint32_t{0}, uint32_t{0}, "sleep", cgroupsBuffer, none,
                    uint32_t{0}, int64_t{0}, uint32_t{0}, uint32_t{0}, uint64_t{0}, uint64_t{0},
                    uint64_t{0}, inode, uint64_t{0}, uint64_t{0}, uint32_t{0}, "/bin/sleep", pid,
                    uint32_t{0}, device.value_or(0), subvolume.value_or(0), tail...);
    };
    if (!view) {
        add();
    } else if (viewParts == 1) {
        add(view->namespaceId);
    } else if (viewParts == 3) {
        add(view->namespaceId, view->rootMount, view->rootInode);
    } else if (!identity) {
        EXPECT_EQ(viewParts, 4);
        add(view->namespaceId, view->rootMount, view->rootInode, view->rootSubvolume);
    } else {
        EXPECT_EQ(viewParts, 4);
        add(view->namespaceId, view->rootMount, view->rootInode, view->rootSubvolume,
            identity->mount, identity->generation);
    }
    ProcessChainMap chains;
    ProcessEventData record;
    bool built = false;
    capture.forEach([&](sinsp_evt* event) {
        if (event->get_type() == PPME_SYSCALL_EXECVE_19_X && event->get_thread_info() != nullptr) {
            if (lostParent) {
                event->get_thread_info()->m_ptid = *lostParent;
            }
            record = falco::buildExecRecord(event, *event->get_thread_info(), 0, cache, chains);
            built = true;
        }
    });
    EXPECT_TRUE(built);
    return record;
}

// What the path a process ran names for the agent depends on where the process ran it, read at the
// exec: in the agent's own view, in a mount namespace of its own, or not known once the process has
// gone. The executable's device is the exec event's own, known even for a process gone by then;
// an event without it leaves the device unknown.
TEST_F(ProcessRecordBuilder, AnExecRecordCarriesWhereItsProcessRanAndTheDeviceOfItsFile) {
    using View = abschema::ExecutableView;
    struct stat sleep {};
    ASSERT_EQ(::stat("/bin/sleep", &sleep), 0);
    const auto inode = static_cast<uint64_t>(sleep.st_ino);
    // A minor above 255 and a major above 255 are split across the encoded number.
    const auto device = static_cast<uint32_t>(makedev(259, 300));

    TestSupport::RunningProgram inView({"/bin/sleep", "600"});
    TestSupport::RunningProgram ownNamespace({"/usr/bin/unshare", "--mount", "/bin/sleep", "600"});
    ASSERT_GT(inView.pid(), 0);
    ASSERT_GT(ownNamespace.pid(), 0);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return ownNamespace.executableInode() == inode; },
                                       std::chrono::seconds(10)));
    TestSupport::RunningProgram ended({"/bin/sleep", "600"});
    ASSERT_GT(ended.pid(), 0);
    const pid_t gone = ended.pid();
    ended.stop();

    const struct {
        const char* name;
        int64_t pid;
        View view;
        std::optional<uint32_t> sent;
        std::optional<uint64_t> subvolumeSent;
        uint64_t device;
        uint64_t subvolume;
    } cases[] = {
        {"in the agent's view", inView.pid(), View::Agent, device, 0, device, 0},
        {"in a mount namespace of its own", ownNamespace.pid(), View::Other, device, 0, device, 0},
        {"gone", gone, View::Unknown, device, 0, device, 0},
        {"on a btrfs subvolume", inView.pid(), View::Agent, device, 263, device, 263},
        {"a driver that does not send the device", inView.pid(), View::Agent, std::nullopt,
         std::nullopt, 0, 0},
        // Device, inode and change time do not name one file without the subvolume.
        {"a driver that sends the device alone", inView.pid(), View::Agent, device, std::nullopt,
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessEventData record =
            execRecordOf(c.pid, inode, cache_, c.sent, c.subvolumeSent);
        EXPECT_EQ(record.target.exeInode, inode);
        EXPECT_EQ(record.target.exeView, c.view);
        EXPECT_EQ(record.target.exeDevice, c.device);
        EXPECT_EQ(record.target.exeSubvolume, c.subvolume);
    }

    // Where the probe tells the mount namespace and root the process ran its file in, that word
    // decides, whatever the process is now.
    falco::ExecutedView own;
    if (!TestSupport::ownExecutedView(own)) {
        GTEST_SKIP() << "this kernel names no mount namespace or mount by an id of its own";
    }
    falco::ExecutedView another = own;
    another.namespaceId += 1'000'000;
    EXPECT_EQ(execRecordOf(gone, inode, cache_, device, 0, std::nullopt, own).target.exeView,
              View::Agent);
    EXPECT_EQ(
        execRecordOf(inView.pid(), inode, cache_, device, 0, std::nullopt, another).target.exeView,
        View::Other);
    // Only the whole word counts: part of it is none, and the process is read as it is now.
    for (const int parts : {1, 3}) {
        SCOPED_TRACE(parts);
        EXPECT_EQ(
            execRecordOf(gone, inode, cache_, device, 0, std::nullopt, own, parts).target.exeView,
            View::Unknown);
    }
    // The mount the file was executed through and its generation, where the probe sends them,
    // beside the device alone; a driver that sends neither leaves both unknown.
    const ExecutedIdentity identity{0x80000123ULL, 0xdeadbeefU};
    const ProcessEventData named =
        execRecordOf(gone, inode, cache_, device, 0, std::nullopt, own, 4, identity);
    EXPECT_EQ(named.target.exeMountId, identity.mount);
    EXPECT_EQ(named.target.exeGeneration, identity.generation);
    const ProcessEventData unnamed = execRecordOf(gone, inode, cache_, device, 0, std::nullopt, own);
    EXPECT_EQ(unnamed.target.exeMountId, 0u);
    EXPECT_EQ(unnamed.target.exeGeneration, 0u);
}

// A parent that the library no longer knows is described by what the process cache holds for its
// pid: its key and its create time, so that the record still leads to the parent's own record.
// The target's own parent fields stay empty, and a parent the cache lacks leaves only its pid.
TEST_F(ProcessRecordBuilder, AnExecWhoseParentTheLibraryLostTakesTheParentFromTheCache) {
    constexpr int64_t kPid = 5101, kCachedParent = 5100, kUnknownParent = 5099;
    constexpr uint64_t kParentCreateTime = 4'242'000;
    const uint64_t parentKey =
        cache_.add(kCachedParent, kParentCreateTime, 77, "/usr/sbin/cron");
    ASSERT_NE(parentKey, 0u);

    const ProcessEventData cached = execRecordOf(kPid, 1, cache_, 0, std::nullopt, kCachedParent);
    EXPECT_EQ(cached.parent.pid, kCachedParent);
    EXPECT_EQ(cached.parent.processKey, parentKey);
    EXPECT_EQ(cached.parent.createTime, kParentCreateTime);
    EXPECT_EQ(cached.parent.exePath, "") << "only the key and the create time come from the cache";
    EXPECT_EQ(cached.target.parentPid, 0);
    EXPECT_EQ(cached.target.parentKey, 0u);

    const ProcessEventData unknown = execRecordOf(kPid, 1, cache_, 0, std::nullopt, kUnknownParent);
    EXPECT_EQ(unknown.parent.pid, kUnknownParent);
    EXPECT_EQ(unknown.parent.processKey, 0u);
    EXPECT_EQ(unknown.parent.createTime, 0u);
}

// With the real probe, an exec's record carries the device that stat gives for the program it ran:
// one on the host's file system, and one on a tmpfs mounted in a mount namespace of the process's
// own, which the agent cannot see and which is gone with the process by the time anyone looks.
TEST_F(ProcessRecordBuilder, TheProbeGivesTheDeviceOfTheExecutedFileAsStatShowsIt) {
    std::string why;
    if (!TestSupport::modernBpfLoadable(why)) {
        GTEST_SKIP() << "the modern BPF probe cannot load here: " << why;
    }
    TestSupport::TempDir dir;
    const std::filesystem::path folder = std::filesystem::canonical(dir.path());
    const std::string mountPoint = (folder / "mnt").string();
    const std::string deviceFile = (folder / "device").string();
    const std::string hidden = mountPoint + "/p";
    std::filesystem::create_directory(mountPoint);

    sinsp inspector;
    inspector.open_modern_bpf(8 * 1024 * 1024, 1, true,
                              libsinsp::events::sc_names_to_sc_set(
                                  {"execve", "execveat", "clone", "clone3", "fork", "vfork"}));
    inspector.start_capture();

    const auto spawn = [](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
    };
    const pid_t onHost = spawn({"/usr/bin/true"});
    const pid_t inNamespace = spawn(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount -t tmpfs -o mode=0755 tmpfs " + mountPoint + " && cp /usr/bin/true " + hidden +
             " && stat -c %d " + hidden + " > " + deviceFile + " && exec " + hidden});
    ASSERT_GT(onHost, 0);
    ASSERT_GT(inNamespace, 0);

    std::map<std::string, uint64_t> devices;  // by the path each exec ran
    ProcessChainMap chains;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (devices.count(hidden) == 0 || devices.count("/usr/bin/true") == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            break;
        }
        sinsp_evt* event = nullptr;
        if (inspector.next(&event) != SCAP_SUCCESS ||
            event->get_type() != PPME_SYSCALL_EXECVE_19_X ||
            (event->get_tid() != onHost && event->get_tid() != inNamespace)) {
            continue;
        }
        sinsp_threadinfo* thread = event->get_thread_info();
        ASSERT_NE(thread, nullptr);
        const ProcessEventData record = falco::buildExecRecord(event, *thread, 0, cache_, chains);
        devices[record.target.exePath] = record.target.exeDevice;
    }
    inspector.stop_capture();
    inspector.close();
    int status = 0;
    ASSERT_EQ(::waitpid(onHost, &status, 0), onHost);
    ASSERT_EQ(::waitpid(inNamespace, &status, 0), inNamespace);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the namespace's run failed";

    ASSERT_EQ(devices.count(hidden), 1u) << "no exec of the tmpfs program within 20 s";
    ASSERT_EQ(devices.count("/usr/bin/true"), 1u) << "no exec of the host program within 20 s";
    uint64_t tmpfsDevice = 0;
    ASSERT_TRUE(std::ifstream(deviceFile) >> tmpfsDevice);
    EXPECT_EQ(devices[hidden], tmpfsDevice);
    // Every exec of the host's programs (unshare and the shell as well) names its own file's.
    for (const auto& [path, device] : devices) {
        struct stat st {};
        if (path != hidden && ::stat(path.c_str(), &st) == 0) {
            SCOPED_TRACE(path);
            EXPECT_EQ(device, static_cast<uint64_t>(st.st_dev));
            EXPECT_NE(device, tmpfsDevice);
        }
    }
}

// With the real probe, an exec's record carries the subvolume that statx gives for a program on a
// btrfs subvolume of its own, with the file system's device (the super block's, which all its
// subvolumes share), and no subvolume for a program elsewhere.
TEST_F(ProcessRecordBuilder, TheProbeGivesTheSubvolumeOfTheExecutedFileAsStatxShowsIt) {
    std::string why;
    if (!TestSupport::modernBpfLoadable(why)) {
        GTEST_SKIP() << "the modern BPF probe cannot load here: " << why;
    }
    TestSupport::TempDir dir;
    TestSupport::BtrfsSubvolume volume(std::filesystem::canonical(dir.path()).string());
    if (!volume.valid()) {
        GTEST_SKIP() << volume.error();
    }
    const std::string program = volume.point() + "/true";
    std::filesystem::copy_file("/usr/bin/true", program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    FileStatus onBtrfs;
    ASSERT_EQ(statusOf(AT_FDCWD, program.c_str(), 0, onBtrfs), 0);
    ASSERT_TRUE(onBtrfs.identity.hasSubvolume) << "statx reports no subvolume on this kernel";
    ASSERT_GT(onBtrfs.identity.subvolume, 5u);  // not the file system's top subvolume

    sinsp inspector;
    inspector.open_modern_bpf(8 * 1024 * 1024, 1, true,
                              libsinsp::events::sc_names_to_sc_set(
                                  {"execve", "execveat", "clone", "clone3", "fork", "vfork"}));
    inspector.start_capture();
    const auto spawn = [](const std::string& path) {
        std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
        pid_t pid = 0;
        return ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) == 0
                   ? pid
                   : -1;
    };
    const pid_t inSubvolume = spawn(program);
    const pid_t onHost = spawn("/usr/bin/true");
    ASSERT_GT(inSubvolume, 0);
    ASSERT_GT(onHost, 0);
    std::map<int64_t, ProcessEventData> records;  // by pid
    ProcessChainMap chains;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (records.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        sinsp_evt* event = nullptr;
        if (inspector.next(&event) != SCAP_SUCCESS ||
            event->get_type() != PPME_SYSCALL_EXECVE_19_X ||
            (event->get_tid() != inSubvolume && event->get_tid() != onHost)) {
            continue;
        }
        sinsp_threadinfo* thread = event->get_thread_info();
        ASSERT_NE(thread, nullptr);
        records[event->get_tid()] = falco::buildExecRecord(event, *thread, 0, cache_, chains);
    }
    inspector.stop_capture();
    inspector.close();
    int status = 0;
    ASSERT_EQ(::waitpid(inSubvolume, &status, 0), inSubvolume);
    ASSERT_EQ(::waitpid(onHost, &status, 0), onHost);
    ASSERT_EQ(records.count(inSubvolume), 1u) << "no exec of the btrfs program within 20 s";
    ASSERT_EQ(records.count(onHost), 1u) << "no exec of the host program within 20 s";
    EXPECT_EQ(records[inSubvolume].target.exeSubvolume, onBtrfs.identity.subvolume);
    EXPECT_EQ(records[inSubvolume].target.exeDevice, volume.device());
    EXPECT_EQ(records[onHost].target.exeSubvolume, 0u);
    struct stat host {};
    ASSERT_EQ(::stat("/usr/bin/true", &host), 0);
    EXPECT_EQ(records[onHost].target.exeDevice, static_cast<uint64_t>(host.st_dev));
}

}  // namespace
