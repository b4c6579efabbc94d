// The process observer fed with synthetic events through the capture library's own parsers.

#include "capture/process/process_observer.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <libscap/scap.h>
#include <libsinsp/sinsp.h>

#include "capture/process/interpreter_file_watcher_impl.h"
#include "capture/process/process_chain_map.h"
#include "capture/process/process_info_cache.h"
#include "capture/process/process_record_builder.h"
#include "core/config/config_props.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/support/synthetic_capture.h"

namespace {

namespace fs = std::filesystem;
using abschema::ProcessEventData;
using TestSupport::SyntheticCapture;

// Fixed capture time in nanoseconds, also the manual clock's wall time. Tests add small offsets
// (kTs + 1, kTs + pid) so that events get distinct, ordered timestamps.
constexpr uint64_t kTs = 1'700'000'000'000'000'000ULL;
// Bit index of CAP_SYS_ADMIN in the effective capability mask. The rights cases set it with 1ULL
// << 21, or set every bit except it.
constexpr uint32_t kCapSysAdmin = 21;
// The cache's monotonic clock in whole seconds, the time an exit marks its process with.
constexpr int64_t kNowSeconds = 5'000;

// Wraps a packed string as a sized buffer that points into the string. The string must stay alive
// while capture.add runs, which is why addExec keeps args, env and cgroups as named locals.
scap_const_sized_buffer bytes(const std::string& packed) {
    return scap_const_sized_buffer{packed.data(), packed.size()};
}

// The parameters of one successful (unless `res` says otherwise) execve exit.
struct Exec {
    int64_t pid = 0;
    // Parent thread id 1 by default, so an exec without a known parent still has a plausible ptid.
    int64_t ptid = 1;
    int64_t res = 0;
    std::string exe = "app";
    std::vector<std::string> args;
    std::string exePath = "/usr/bin/app";
    std::string cwd = "/srv";
    std::vector<std::string> env;
    // A cpuset of "/" alone yields an empty cgroups string and a containedPid of 0 in the record.
    // Any other value is reported.
    std::string cpuset = "/";
    uint32_t tty = 0;
    // loginUid equals uid by default, so a default exec is never counted as elevated.
    uint32_t loginUid = 1000;
    uint32_t uid = 1000;
    uint32_t gid = 1000;
    uint64_t capEffective = 0;
    int64_t tid = 0;  // 0: the pid
    uint64_t exeInode = 0;
    uint64_t exeChangeTime = 0;  // ns
    uint64_t exeModifyTime = 0;  // ns
};

// Builds one execve-19 exit event with its 30 parameters in the parser's fixed order. The event
// runs on tid, which falls back to the pid when Exec::tid is 0. Thread id, pid and ptid follow the
// exe name and args.
void addExec(SyntheticCapture& capture, uint64_t ts, const Exec& e) {
    const int64_t tid = e.tid != 0 ? e.tid : e.pid;
    const std::string args = SyntheticCapture::nulJoined(e.args);
    const std::string env = SyntheticCapture::nulJoined(e.env);
    // The cgroup list always carries "cpu=/" ahead of the cpuset entry. Only the cpuset is
    // reported, as "cpuset:<path>", so the cpu entry checks that other controllers are ignored.
    const std::string cgroups = SyntheticCapture::nulJoined({"cpu=/", "cpuset=" + e.cpuset});
    // The fixed int64 4321 is the value the record reports as containedPid when the cpuset is not
    // the root one. The capability mask, inode and times sit just before the uid, exe path, pid
    // and gid.
    capture.add(ts, tid, PPME_SYSCALL_EXECVE_19_X, 30, e.res, e.exe.c_str(), bytes(args), tid,
                e.pid, e.ptid, e.cwd.c_str(), uint64_t{1024}, uint64_t{0}, uint64_t{0}, uint32_t{0},
                uint32_t{0}, uint32_t{0}, "comm", bytes(cgroups), bytes(env), e.tty, int64_t{4321},
                e.loginUid, uint32_t{0}, uint64_t{0}, uint64_t{0}, e.capEffective, e.exeInode,
                e.exeChangeTime, e.exeModifyTime, e.uid, e.exePath.c_str(), e.pid, e.gid);
}

// A five-parameter procexit-1 entry event on thread pid. Status is the raw wait status: 3 << 8
// gives exit code 3, and a bare signal number such as 9 gives 0.
void addProcExit(SyntheticCapture& capture, uint64_t ts, int64_t pid, int64_t status) {
    capture.add(ts, pid, PPME_PROCEXIT_1_E, 5, status, int64_t{0}, uint32_t{0}, uint32_t{0},
                int64_t{0});
}

// A clone exit: the caller's side (`result` the new thread's id) or the child's (0).
void addCloneExit(SyntheticCapture& capture, uint64_t ts, int64_t result, int64_t tid, int64_t pid,
                  int64_t ptid, const std::string& exe, uint32_t flags, uint32_t uid = 0,
                  uint16_t type = PPME_SYSCALL_CLONE_20_X) {
    // Every clone exit carries the same "--serve" argument list and root cpuset. The only things
    // that vary are ids, exe, flags, uid and event type.
    const std::string args = SyntheticCapture::nulJoined({"--serve"});
    const std::string cgroups = SyntheticCapture::nulJoined({"cpuset=/"});
    // The event runs on tid. Result, the flags word and the uid decide whether the observer sees a
    // new process, a new thread, or the caller's side.
    capture.add(ts, tid, type, 21, result, exe.c_str(), bytes(args), tid,
                pid, ptid, "/", int64_t{1024}, uint64_t{0}, uint64_t{0}, uint32_t{0}, uint32_t{0},
                uint32_t{0}, "comm", bytes(cgroups), flags, uid, uint32_t{0}, tid, pid,
                uint64_t{0});
}

// The child's side of a clone exit (result 0), as the child's first event.
void addCloneChild(SyntheticCapture& capture, uint64_t ts, int64_t tid, int64_t pid, int64_t ptid,
                   const std::string& exe, uint32_t flags, uint32_t uid = 0,
                   uint16_t type = PPME_SYSCALL_CLONE_20_X) {
    // Result 0 marks the child's side. Flags 0 mean a new process, while PPM_CL_CLONE_THREAD marks
    // a thread of the caller.
    addCloneExit(capture, ts, 0, tid, pid, ptid, exe, flags, uid, type);
}

// Registers a main thread (tid equals pid) in the capture's start-up thread table. Its clone_ts
// becomes the process's create time in records and keys; for example, 222 shows up as
// target.createTime 222.
scap_threadinfo& addThread(SyntheticCapture& capture, int64_t pid, int64_t ptid, uint64_t cloneTs,
                           const std::string& exe, const std::vector<std::string>& args,
                           const std::string& exePath) {
    scap_threadinfo& thread = capture.addThread(pid, pid);
    thread.ptid = static_cast<uint64_t>(ptid);
    thread.clone_ts = cloneTs;
    // exe feeds the name hash together with args. exepath is what records report as the executable
    // path.
    std::strncpy(thread.exe, exe.c_str(), sizeof(thread.exe) - 1);
    std::strncpy(thread.comm, exe.c_str(), sizeof(thread.comm) - 1);
    std::strncpy(thread.exepath, exePath.c_str(), sizeof(thread.exepath) - 1);
    const std::string joined = SyntheticCapture::nulJoined(args);
    // Args are stored NUL-joined with their byte length, the same packing the events use.
    std::memcpy(thread.args, joined.data(), joined.size());
    thread.args_len = static_cast<uint16_t>(joined.size());
    // Every thread starts in "/". A test that needs another working directory overwrites cwd on
    // the returned reference.
    std::strncpy(thread.cwd, "/", sizeof(thread.cwd) - 1);
    return thread;
}

// Adds a regular-file descriptor. Its open flags decide isWrite and isAppend, and its name decides
// the type char: 'N' for /dev/null, 'T' under /dev/pts/, otherwise 'f' with the path kept.
void addFileFd(SyntheticCapture& capture, int64_t tid, int64_t fd, const std::string& path,
               uint32_t openFlags) {
    scap_fdinfo& info = capture.addFd(tid, fd);
    info.type = SCAP_FD_FILE_V2;
    info.info.regularinfo.open_flags = openFlags;
    std::strncpy(info.info.regularinfo.fname, path.c_str(),
                 sizeof(info.info.regularinfo.fname) - 1);
}

// Adds a FIFO descriptor. Records show it as 'p' with an empty path and no open mode.
void addPipeFd(SyntheticCapture& capture, int64_t tid, int64_t fd) {
    scap_fdinfo& info = capture.addFd(tid, fd);
    info.type = SCAP_FD_FIFO;
    info.ino = 4711;
    std::strncpy(info.info.fname, "pipe:[4711]", sizeof(info.info.fname) - 1);
}

// Every test has caches of its own: what the observer registered is what the test sees.
class ProcessObserverTest : public ::testing::Test {
protected:
    // ConfigProps is a process-wide singleton. Resetting it keeps a setting such as
    // exit.event.disable from leaking into later tests.
    ~ProcessObserverTest() override { ConfigProps::instance().resetForTesting(); }

    // The observer shares the fixture's sink, cache, chain map and watcher, so a test can inspect
    // them after dispatch.
    std::shared_ptr<falco::SinspEventProcessObserver> makeObserver() {
        return falco::SinspEventProcessObserver::create(sink_, cache_, chains_, watcher_);
    }

    // Runs the capture through a fresh observer; the process records it posted.
    std::vector<std::shared_ptr<ProcessEventData>> run(SyntheticCapture& capture) {
        // Each call makes a fresh observer, but the sink keeps every earlier record. Callers that
        // run twice count the total, as the loader test does with posted += 2.
        auto observer = makeObserver();
        capture.dispatchTo(*observer);
        return sink_.processRecords();
    }

    // Wall time is kTs nanoseconds and monotonic time is 5,000 s. An exit sets the cache entry's
    // lastUse to that 5,000.
    TestSupport::ManualClock clock_{int64_t{kTs}, kNowSeconds * 1'000'000'000};
    ProcessInfoCache cache_{clock_};
    ProcessChainMap chains_;
    falco::special::ProcessFileWatcherImpl watcher_;
    TestSupport::RecordingSink sink_;
};

// buildKinds returns one slot per event type, PPM_EVENT_MAX in all. Execve exits map to 1,
// procexit events to 2, and the seven clone, fork, vfork and clone3 exits to 5. So 8 + 2 + 7 = 17
// slots are non-zero.
TEST_F(ProcessObserverTest, KindTableCoversEveryExecveCloneAndProcexitVersionAtEveryTier) {
    const auto kinds = falco::SinspEventProcessObserver::buildKinds();
    ASSERT_EQ(kinds.size(), static_cast<size_t>(PPM_EVENT_MAX));
    for (const uint16_t type :
         {PPME_SYSCALL_EXECVE_8_X, PPME_SYSCALL_EXECVE_13_X, PPME_SYSCALL_EXECVE_14_X,
          PPME_SYSCALL_EXECVE_15_X, PPME_SYSCALL_EXECVE_16_X, PPME_SYSCALL_EXECVE_17_X,
          PPME_SYSCALL_EXECVE_18_X, PPME_SYSCALL_EXECVE_19_X}) {
        EXPECT_EQ(kinds[type], 1u) << type;
    }
    EXPECT_EQ(kinds[PPME_PROCEXIT_E], 2u);
    EXPECT_EQ(kinds[PPME_PROCEXIT_1_E], 2u);
    for (const uint16_t type :
         {PPME_SYSCALL_CLONE_11_X, PPME_SYSCALL_CLONE_16_X, PPME_SYSCALL_CLONE_17_X,
          PPME_SYSCALL_CLONE_20_X, PPME_SYSCALL_FORK_20_X, PPME_SYSCALL_VFORK_20_X,
          PPME_SYSCALL_CLONE3_X}) {
        EXPECT_EQ(kinds[type], 5u) << type;
    }
    EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(), [](uint32_t kind) { return kind != 0; }),
              17);

    auto observer = makeObserver();
    // The tier, low (0) or high (7), does not change which events the observer wants.
    for (const uint8_t tier : {0, 1, 7}) {
        EXPECT_EQ(observer->getEventKinds(tier, true), kinds);
    }
}

TEST_F(ProcessObserverTest, ExecRecordDescribesTheNewProgramItsParentAndDescriptors) {
    constexpr int64_t kShell = 100, kPid = 101;
    SyntheticCapture capture;
    // The shell's clone_ts 111 and its name "bash" with "-i" give the parent key that the record
    // must carry twice, as target.parentKey and parent.processKey.
    addThread(capture, kShell, 1, 111, "bash", {"-i"}, "/usr/bin/bash");
    // The record's cwd comes from this thread-table entry, trailing slash included, not from the
    // exec's cwd parameter "/srv".
    std::strcpy(addThread(capture, kPid, kShell, 222, "bash", {"-i"}, "/usr/bin/bash").cwd,
                "/home/user/");
    addFileFd(capture, kPid, 0, "/dev/null", PPM_O_RDONLY);
    addPipeFd(capture, kPid, 1);
    addFileFd(capture, kPid, 2, "/var/log/app.log", PPM_O_WRONLY | PPM_O_APPEND | PPM_O_CREAT);

    Exec e;
    e.pid = kPid;
    e.ptid = kShell;
    e.exe = "grep";
    e.args = {"-r", "needle", "."};
    e.exePath = "/usr/bin/grep";
    // Only prefix matches are kept. PATH, OLDPWD, SUDO_USER, HTTP_PROXY, LD and ld_preload are
    // dropped. Of the two SSH_AUTH_SOCK entries only the one under /tmp survives, and CWD=/srv is
    // kept as an ordinary variable.
    e.env = {"LD_PRELOAD=x",
             "PATH=x",
             "HISTFILE=x",
             "SSH_AUTH_SOCK=/run/x",
             "SSH_AUTH_SOCK=/tmp/ssh-a/agent.1",
             "https_proxy=http://proxy:3128",
             "OLDPWD=/",
             "PWD=/home/user",
             "SUDO_ASKPASS=/usr/bin/askpass",
             "SUDO_USER=ops",
             "CWD=/srv",
             "http_proxy=http://proxy:3128",
             "HTTP_PROXY=http://proxy:3128",
             "LD=x",
             "ld_preload=x"};
    e.cpuset = "/docker/abc";
    // A non-zero tty sets hasTty. The record expects tty 3 from this 0x8803.
    e.tty = 0x8803;
    e.uid = 1000;
    e.gid = 1001;
    e.exeInode = 918273;
    e.exeChangeTime = 1'700'000'000'123'456'789;
    e.exeModifyTime = 1'690'000'000'987'654'321;
    addExec(capture, kTs, e);

    const auto records = run(capture);
    ASSERT_EQ(records.size(), 1u);
    const ProcessEventData& r = *records[0];
    // The name hash covers the exe name and the arguments after it. The key then combines pid, the
    // thread's create time 222 (unchanged by the exec) and that hash.
    const int64_t nameHash = falco::processNameHash("grep", {"-r", "needle", "."});
    const uint64_t parentKey = makeProcessKey(kShell, 111, falco::processNameHash("bash", {"-i"}));

    EXPECT_EQ(r.eventFlags, ProcessEventData::kCreate);
    EXPECT_EQ(r.eventTime, kTs);
    EXPECT_EQ(r.target.pid, kPid);
    EXPECT_EQ(r.target.createTime, 222u);
    EXPECT_EQ(r.target.exePath, "/usr/bin/grep");
    EXPECT_EQ(r.target.exeInode, 918273u);
    EXPECT_EQ(r.target.exeChangeTime, 1'700'000'000'123'456'789u);
    EXPECT_EQ(r.target.exeModifyTime, 1'690'000'000'987'654'321u);
    EXPECT_EQ(r.target.processKey, makeProcessKey(kPid, 222, nameHash));
    EXPECT_EQ(r.target.uid, 1000u);
    EXPECT_EQ(r.target.gid, 1001u);
    // Of "cpu=/" and "cpuset=/docker/abc" only the cpuset survives, rewritten with a colon.
    EXPECT_EQ(r.target.cgroups, "cpuset:/docker/abc");
    EXPECT_EQ(r.target.containedPid, 4321);
    EXPECT_EQ(r.target.parentPid, kShell);
    EXPECT_EQ(r.target.parentKey, parentKey);
    EXPECT_EQ(r.parent.pid, kShell);
    EXPECT_EQ(r.parent.processKey, parentKey);
    EXPECT_EQ(r.parent.createTime, 111u);
    EXPECT_EQ(r.parent.exePath, "/usr/bin/bash");
    // Record args start with the exe name, followed by the exec's arguments.
    EXPECT_EQ(r.args, (std::vector<std::string>{"grep", "-r", "needle", "."}));
    EXPECT_EQ(r.env, (std::vector<std::string>{
                         "LD_PRELOAD=x", "HISTFILE=x", "SSH_AUTH_SOCK=/tmp/ssh-a/agent.1",
                         "https_proxy=http://proxy:3128", "PWD=/home/user",
                         "SUDO_ASKPASS=/usr/bin/askpass", "CWD=/srv",
                         "http_proxy=http://proxy:3128"}))
        << "kept by their exact, case-sensitive prefixes only";
    EXPECT_EQ(r.cwd, "/home/user/");
    EXPECT_EQ(r.isExistingProcess, 0);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.hasTty, 1);
    EXPECT_EQ(r.tty, 3u);

    // Descriptors 0, 1 and 2 appear in fd order, each with its own type char.
    ASSERT_EQ(r.fds.size(), 3u);
    EXPECT_EQ(r.fds[0].fd, 0u);
    EXPECT_EQ(r.fds[0].typeChar, 'N');
    EXPECT_EQ(r.fds[0].path, "");
    EXPECT_EQ(r.fds[0].isWrite, 0) << "opened for reading only";
    EXPECT_EQ(r.fds[0].isAppend, 0);
    EXPECT_EQ(r.fds[1].fd, 1u);
    EXPECT_EQ(r.fds[1].typeChar, 'p');
    EXPECT_EQ(r.fds[1].path, "") << "a pipe names no path";
    EXPECT_EQ(r.fds[1].isWrite, 0) << "open modes are a file's only";
    EXPECT_EQ(r.fds[1].isAppend, 0);
    EXPECT_EQ(r.fds[2].fd, 2u);
    EXPECT_EQ(r.fds[2].typeChar, 'f');
    EXPECT_EQ(r.fds[2].path, "/var/log/app.log");
    EXPECT_EQ(r.fds[2].isWrite, 1);
    EXPECT_EQ(r.fds[2].isAppend, 1);
    // The chain id is built from pid, parent pid and create time. The next test shows that a pipe
    // without a terminal gets chain 0.
    EXPECT_EQ(r.processChain, ProcessChainMap::makeChainId(kPid, kShell, 222))
        << "a piped command at a terminal";

    // The exec also updates the cache entry, so later events of pid 101 resolve to the same key,
    // hash and path.
    const ProcessInfo cached = cache_.lookup(kPid);
    EXPECT_EQ(cached.processKey, r.target.processKey);
    EXPECT_EQ(cached.nameHash, nameHash);
    EXPECT_EQ(cached.exePath, "/usr/bin/grep");
}

// A terminal is known by its folder alone, whatever follows it; a name that only looks like one
// is a path.
TEST_F(ProcessObserverTest, DescriptorNamesUnderTheTerminalFolderAreTerminals) {
    // A name counts as a terminal only with the trailing slash after /dev/pts. "/dev/pts" itself
    // and "/dev/ptsx" stay files with their paths.
    const struct {
        const char* name;
        char typeChar;
        const char* path;
    } cases[] = {
        {"/dev/pts/", 'T', ""},
        {"/dev/pts/12", 'T', ""},
        {"/dev/pts", 'f', "/dev/pts"},
        {"/dev/ptsx", 'f', "/dev/ptsx"},
    };
    SyntheticCapture capture;
    // Each case gets its own process, pid 201 to 204, and records come back in the same order.
    int64_t pid = 200;
    for (const auto& c : cases) {
        addThread(capture, ++pid, 1, 5, "sh", {}, "/bin/sh");
        // Only fd 2 exists, yet every record lists three entries. The absent 0 and 1 come out with
        // type char 0.
        addFileFd(capture, pid, 2, c.name, PPM_O_RDWR);
        Exec e;
        e.pid = pid;
        addExec(capture, kTs, e);
    }
    const auto records = run(capture);
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_EQ(records[i]->fds.size(), 3u);
        EXPECT_EQ(records[i]->fds[2].typeChar, cases[i].typeChar) << cases[i].name;
        EXPECT_EQ(records[i]->fds[2].path, cases[i].path) << cases[i].name;
    }
}

// The terminal flag comes from the exec's tty parameter (0 here), not from descriptors: fd 2 on
// /dev/pts/3 still leaves hasTty 0, so no chain is made.
TEST_F(ProcessObserverTest, ExecWithoutTerminalGetsNoChainAndAnUnknownParentStaysEmpty) {
    constexpr int64_t kPid = 101;
    SyntheticCapture capture;
    addThread(capture, kPid, 1, 5, "sh", {}, "/bin/sh");
    addPipeFd(capture, kPid, 1);
    addFileFd(capture, kPid, 2, "/dev/pts/3", PPM_O_RDWR);
    Exec e;
    e.pid = kPid;
    e.ptid = 100;  // a parent the library does not know
    addExec(capture, kTs, e);

    const auto records = run(capture);
    ASSERT_EQ(records.size(), 1u);
    const ProcessEventData& r = *records[0];
    EXPECT_EQ(r.hasTty, 0);
    EXPECT_EQ(r.processChain, 0u);
    ASSERT_EQ(r.fds.size(), 3u);
    EXPECT_EQ(r.fds[0].typeChar, 0) << "a closed descriptor";
    EXPECT_EQ(r.fds[0].isWrite, 0);
    EXPECT_EQ(r.fds[0].isAppend, 0);
    EXPECT_EQ(r.fds[1].typeChar, 'p');
    EXPECT_EQ(r.fds[2].typeChar, 'T');
    EXPECT_EQ(r.fds[2].path, "");
    EXPECT_EQ(r.fds[2].isWrite, 1);
    // containedPid stays 0 here even though the event carries 4321, because the process is not in
    // a container.
    EXPECT_EQ(r.target.cgroups, "") << "a cpuset of / alone";
    EXPECT_EQ(r.target.containedPid, 0);

    // The library drops a parent it has no thread for.
    EXPECT_EQ(r.parent.pid, 0);
    EXPECT_EQ(r.parent.processKey, 0u);
    EXPECT_EQ(r.target.parentPid, 0);
    EXPECT_EQ(r.target.parentKey, 0u);
}

// Process 1 is a parent like any other: the exec of its child names it in full, as the library
// knows it, not only by what the cache may hold.
TEST_F(ProcessObserverTest, ExecOfAChildOfProcessOneDescribesItsParentInFull) {
    constexpr int64_t kInit = 1, kPid = 101;
    SyntheticCapture capture;
    // Init's exe "/sbin/init" with "splash" feeds its key, while the record reports its separate
    // exepath as the parent's path.
    addThread(capture, kInit, 0, 11, "/sbin/init", {"splash"}, "/usr/lib/systemd/systemd");
    addThread(capture, kPid, kInit, 222, "sh", {}, "/bin/sh");
    Exec e;
    e.pid = kPid;
    e.ptid = kInit;
    addExec(capture, kTs, e);

    const auto records = run(capture);
    ASSERT_EQ(records.size(), 1u);
    const ProcessEventData& r = *records[0];
    const uint64_t initKey =
        makeProcessKey(kInit, 11, falco::processNameHash("/sbin/init", {"splash"}));
    EXPECT_EQ(r.parent.pid, kInit);
    EXPECT_EQ(r.parent.processKey, initKey);
    EXPECT_EQ(r.parent.createTime, 11u);
    EXPECT_EQ(r.parent.exePath, "/usr/lib/systemd/systemd");
    EXPECT_EQ(r.target.parentPid, kInit);
    EXPECT_EQ(r.target.parentKey, initKey);
}

// A user who runs a set-user-ID root program stays its real user: an exec takes the real user of
// its own process only (its status here, as the cache knew nothing of it before), never that of
// another process which happens to share the new effective user, such as init.
TEST_F(ProcessObserverTest, AnExecIsChargedToTheRealUserOfItsOwnProcess) {
    // The cache reads status files from a temporary /proc root, so the test can say what a
    // process's real user is.
    constexpr int64_t kShell = 100, kPid = 101;
    constexpr uint32_t kUser = 1000;
    TestSupport::TempDir proc;
    ProcessInfoCache cache(clock_, proc.path().string());
    // Init is cached with root as its user, so it shares the effective user 0 that the sudo exec
    // gets.
    cache.add(1, 11, 1, "/usr/lib/systemd/systemd", ProcessUsers{0, ProcessUsers::kNoLoginUser, 0});
    const fs::path folder = proc.path() / std::to_string(kPid);
    fs::create_directories(folder);
    // The first Uid column is the real user, 1000 here. The other three columns are 0, as for a
    // set-user-ID root program.
    std::ofstream(folder / "status") << "Name:\tsudo\nUid:\t" << kUser << "\t0\t0\t0\n";

    SyntheticCapture capture;
    addThread(capture, kShell, 1, 50, "bash", {}, "/bin/bash");
    addThread(capture, kPid, kShell, 222, "bash", {}, "/bin/bash");
    Exec e;
    e.pid = kPid;
    e.ptid = kShell;
    e.exe = "sudo";
    e.exePath = "/usr/bin/sudo";
    e.uid = 0;
    e.loginUid = kUser;
    addExec(capture, kTs, e);
    // This observer works on the local cache, not the fixture's cache_, so the status-file root
    // applies.
    auto observer = falco::SinspEventProcessObserver::create(sink_, cache, chains_, watcher_);
    capture.dispatchTo(*observer);

    ASSERT_EQ(sink_.processRecords().size(), 1u);
    const ProcessInfo entry = cache.lookup(kPid);
    ASSERT_NE(entry.processKey, 0u);
    EXPECT_EQ(entry.realUser, kUser);
}

// Any cpuset but the root one, however short its name, places the process in a container.
TEST_F(ProcessObserverTest, EveryCpusetButTheRootOneIsReported) {
    // pid 501 gets "/" and pid 502 gets "/a". Only the second reports cgroups and the event's
    // containedPid 4321.
    SyntheticCapture capture;
    int64_t pid = 500;
    for (const char* cpuset : {"/", "/a"}) {
        addThread(capture, ++pid, 1, 5, "sh", {}, "/bin/sh");
        Exec e;
        e.pid = pid;
        e.cpuset = cpuset;
        addExec(capture, kTs, e);
    }
    const auto records = run(capture);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->target.cgroups, "");
    EXPECT_EQ(records[0]->target.containedPid, 0);
    EXPECT_EQ(records[1]->target.cgroups, "cpuset:/a");
    EXPECT_EQ(records[1]->target.containedPid, 4321);
}

// isAdmin holds when uid is 0 or the CAP_SYS_ADMIN bit is set. isElevated additionally needs uid
// to differ from loginUid. For example, {0, 1000} is admin and elevated while {0, 0} is admin
// only, and the last case has every other bit set but is neither.
TEST_F(ProcessObserverTest, RightsFollowUidLoginUidAndSysAdminCapability) {
    struct Case {
        uint32_t uid;
        uint32_t loginUid;
        uint64_t capEffective;
        uint8_t isAdmin;
        uint8_t isElevated;
    };
    const Case cases[] = {
        {0, 1000, 0, 1, 1},
        {0, 0, 0, 1, 0},
        {1000, 1000, 1ULL << kCapSysAdmin, 1, 0},
        {1000, 1001, 1ULL << kCapSysAdmin, 1, 1},
        {1000, 1001, ~(1ULL << kCapSysAdmin), 0, 0},
    };
    SyntheticCapture capture;
    int64_t pid = 100;
    for (const Case& c : cases) {
        Exec e;
        e.pid = ++pid;
        e.uid = c.uid;
        e.loginUid = c.loginUid;
        e.capEffective = c.capEffective;
        // Distinct timestamps keep these execs from counting as repeats. No thread entries are
        // added, and records are still made.
        addExec(capture, kTs + static_cast<uint64_t>(pid), e);
    }
    const auto records = run(capture);
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]->isAdmin, cases[i].isAdmin) << "case " << i;
        EXPECT_EQ(records[i]->isElevated, cases[i].isElevated) << "case " << i;
    }
}

// Six execs produce three records. They are dropped for being on a non-main thread (tid 102), for
// failing (res -2), or for repeating the previous event exactly.
TEST_F(ProcessObserverTest, FailedRepeatedAndNonMainThreadExecsMakeNoRecord) {
    constexpr int64_t kPid = 101;
    SyntheticCapture capture;
    addThread(capture, kPid, 1, 10, "app", {}, "/usr/bin/app");
    Exec byThread;
    byThread.pid = kPid;
    byThread.tid = kPid + 1;
    addExec(capture, kTs - 1, byThread);

    Exec failed;
    failed.pid = kPid;
    failed.res = -2;  // ENOENT
    addExec(capture, kTs, failed);

    Exec ok;
    ok.pid = kPid;
    ok.args = {"--once"};
    addExec(capture, kTs + 1, ok);
    addExec(capture, kTs + 2, ok);  // the same exec delivered twice in a row

    // Pid 151 is not cached, so its exit posts nothing. It only breaks the run of identical execs.
    addProcExit(capture, kTs + 3, kPid + 50, 0);  // an unrelated event in between
    addExec(capture, kTs + 4, ok);                // not consecutive: reported again

    Exec other = ok;
    other.args = {"--twice"};  // right after, same process and create time, another command line
    // The same pid and create time with new arguments give a new name hash, so this counts as a
    // different exec.
    addExec(capture, kTs + 5, other);

    const auto records = run(capture);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]->eventTime, kTs + 1);
    EXPECT_EQ(records[1]->eventTime, kTs + 4);
    EXPECT_EQ(records[2]->eventTime, kTs + 5);
    EXPECT_EQ(records[2]->args, (std::vector<std::string>{"app", "--twice"}));
}

// An executable that was replaced while it ran has the suffix " (deleted)" in its path. This
// version of the library drops the suffix itself; for one that reports it, the parent's path is
// cleaned when no file of that name exists, and the new program's path is kept as reported.
TEST_F(ProcessObserverTest, OnlyTheParentsPathLosesTheDeletedSuffix) {
    constexpr int64_t kShell = 100, kPid = 101;
    const std::string gone = "/nonexistent-ombrel-test/bin";
    SyntheticCapture capture;
    addThread(capture, kShell, 1, 111, "bash", {}, "/usr/bin/bash");
    addThread(capture, kPid, kShell, 222, "bash", {}, "/usr/bin/bash");
    Exec e;
    e.pid = kPid;
    e.ptid = kShell;
    addExec(capture, kTs, e);

    auto observer = makeObserver();
    // The observer is given its event kinds before any event is handed to it directly.
    observer->getEventKinds(falco::kTierHigh, true);
    capture.forEach([&](sinsp_evt* event) {
        sinsp_threadinfo* thread = event->get_thread_info(false);
        ASSERT_NE(thread, nullptr);
        ASSERT_NE(thread->get_parent_thread(), nullptr);
        // The paths are rewritten in the library's thread info right before handling. The
        // directory "gone" does not exist, so the parent's suffix is stripped while the target
        // keeps it.
        thread->m_exepath = gone + "/app (deleted)";
        thread->get_parent_thread()->m_exepath = gone + "/bash (deleted)";
        observer->handleEvent(event);
    });
    const auto records = sink_.processRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->parent.exePath, gone + "/bash");
    EXPECT_EQ(records[0]->target.exePath, gone + "/app (deleted)");
}

TEST_F(ProcessObserverTest, ExitOfKnownProcessCarriesItsIdentityAndExitCode) {
    struct Case {
        int64_t status;
        int32_t exitCode;
    };
    // Raw statuses and the exit codes they yield: bits 8 to 15 give the code (3 << 8 gives 3, 255
    // << 8 gives 255), and a signal-only status 9 gives 0.
    const Case cases[] = {{3 << 8, 3}, {9, 0}, {0, 0}, {255 << 8, 255}};
    constexpr int64_t kFirstPid = 101, kUnknownPid = 199;
    SyntheticCapture capture;
    int64_t pid = kFirstPid;
    std::vector<uint64_t> keys;
    for (const Case& c : cases) {
        addThread(capture, pid, 1, 900, "job", {}, "/usr/bin/job");
        // cache_.add returns the process key that the exit record must carry, using name hash 42
        // and create time 900.
        keys.push_back(cache_.add(pid, 900, 42, "/usr/bin/job"));
        addProcExit(capture, kTs + static_cast<uint64_t>(pid), pid, c.status);
        ++pid;
    }
    // Pid 199 has a thread-table entry but no cache entry, so its exit is ignored.
    addThread(capture, kUnknownPid, 1, 900, "unknown", {}, "/usr/bin/unknown");
    addProcExit(capture, kTs, kUnknownPid, 0);  // never recorded: no exit record
    // A thread of a known process ends while the process goes on: no exit record.
    capture.addThread(kFirstPid, kFirstPid + 50).clone_ts = 900;
    addProcExit(capture, kTs, kFirstPid + 50, 0);

    const auto records = run(capture);
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < records.size(); ++i) {
        const ProcessEventData& r = *records[i];
        EXPECT_EQ(r.eventFlags, ProcessEventData::kExit);
        EXPECT_EQ(r.target.pid, kFirstPid + static_cast<int64_t>(i));
        EXPECT_EQ(r.target.processKey, keys[i]);
        EXPECT_EQ(r.target.createTime, 900u);
        EXPECT_EQ(r.exitCode, cases[i].exitCode) << "status " << cases[i].status;
        // Exit records name the process only by pid, key and create time. They carry no path or
        // arguments.
        EXPECT_TRUE(r.target.exePath.empty());
        EXPECT_TRUE(r.args.empty());
        // lastUse equals the clock's monotonic seconds (5,000), which marks the entry as ended.
        EXPECT_EQ(cache_.lookup(r.target.pid).lastUse, kNowSeconds) << "marked as ended";
    }
}

TEST_F(ProcessObserverTest, ExitWithoutParametersHasExitCodeZero) {
    constexpr int64_t kPid = 101;
    SyntheticCapture capture;
    addThread(capture, kPid, 1, 900, "job", {}, "/usr/bin/job");
    cache_.add(kPid, 900, 42, "/usr/bin/job");
    // An older procexit event with no parameters at all. The exit code falls back to 0.
    capture.add(kTs, kPid, PPME_PROCEXIT_E, 0);

    const auto records = run(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->eventFlags, ProcessEventData::kExit);
    EXPECT_EQ(records[0]->exitCode, 0);
}

TEST_F(ProcessObserverTest, DisabledExitEventsStillMarkTheProcessAndLeaveItsChain) {
    constexpr int64_t kShell = 100, kPid = 101;
    // With exit records disabled, the exit still updates the cache and the chain map. The
    // fixture's destructor clears the setting afterwards.
    ConfigProps::instance().resetForTesting({{"exit.event.disable", ConfigValue::ofText("true")}});
    // The process joins a chain under parent 100 with create time 1000 before the capture runs, so
    // its exit has a chain to leave.
    const uint64_t chain = chains_.join(kPid, kShell, 1000);
    SyntheticCapture capture;
    addThread(capture, kShell, 1, 10, "bash", {}, "/bin/bash");
    addThread(capture, kPid, kShell, 1000, "job", {}, "/usr/bin/job");
    cache_.add(kPid, 1000, 1, "/usr/bin/job");
    addProcExit(capture, kTs, kPid, 0);

    EXPECT_TRUE(run(capture).empty());
    EXPECT_EQ(cache_.lookup(kPid).lastUse, kNowSeconds);
    // The member left: a sibling whose pid is not next to it starts a chain of its own.
    EXPECT_NE(chains_.join(kPid + 5, kShell, 1001), chain);
}

TEST_F(ProcessObserverTest, CloneOfANewProcessCachesItUnderItsParentsNameHash) {
    constexpr int64_t kParent = 100, kChild = 101, kThread = 102;
    SyntheticCapture capture;
    addThread(capture, kParent, 1, 50, "server", {"--serve"}, "/usr/sbin/server");
    cache_.add(kParent, 50, 4242, "/usr/sbin/server");
    // The new process's side: tid equals pid 101, parent 100, flags 0.
    addCloneChild(capture, kTs, kChild, kChild, kParent, "server", 0);
    // A thread of process 100 (pid 100, tid 102) with thread and shared-memory flags. It must not
    // get a cache entry.
    addCloneChild(capture, kTs + 1, kThread, kParent, kParent, "server",
                  PPM_CL_CLONE_THREAD | PPM_CL_CLONE_VM);
    // The caller's side of a new thread, in the main thread of a process the cache lacks.
    constexpr int64_t kUncached = 200;
    addThread(capture, kUncached, 1, 60, "worker", {}, "/usr/bin/worker");
    // The caller's side (result 201) in uncached process 200. Neither the new thread nor the
    // caller is cached.
    addCloneExit(capture, kTs + 2, kUncached + 1, kUncached, kUncached, 1, "worker",
                 PPM_CL_CLONE_THREAD | PPM_CL_CLONE_VM);

    EXPECT_TRUE(run(capture).empty()) << "clones make no records";
    const ProcessInfo child = cache_.lookup(kChild);
    ASSERT_NE(child.processKey, 0u);
    EXPECT_EQ(child.nameHash, 4242);
    // The child is cached with the clone's exe parameter as its path and with the parent's name
    // hash, since it has not exec'd yet.
    EXPECT_EQ(child.exePath, "server") << "argv[0], not the executable path";
    EXPECT_EQ(child.processKey, makeProcessKey(kChild, child.createTime, 4242));
    EXPECT_EQ(cache_.lookup(kThread).processKey, 0u) << "a new thread is no process";
    EXPECT_EQ(cache_.lookup(kUncached).processKey, 0u) << "nor does it add the process making it";
    EXPECT_EQ(cache_.lookup(kParent).nameHash, 4242);
}

// A child started by another thread of a process names that thread as its parent. Its real user
// is its process's, as for a child of the main thread, whichever call started it: the status file
// (here one saying another user) is read only where no process is known to inherit from.
TEST_F(ProcessObserverTest, AChildInheritsTheRealUserOfTheProcessWhoseThreadStartedIt) {
    // Thread 103 is absent from the capture, so its child has no known parent process and falls
    // back to its status file.
    constexpr int64_t kParent = 100, kWorker = 102, kUnknownThread = 103;
    constexpr uint32_t kUser = 1000, kStatusUser = 4321;
    TestSupport::TempDir proc;
    ProcessInfoCache cache(clock_, proc.path().string());
    const struct {
        const char* name;
        int64_t cloner;
        uint16_t type;
        uint32_t expectedReal;
    } cases[] = {
        {"the main thread", kParent, PPME_SYSCALL_CLONE_20_X, kUser},
        {"another thread of the process", kWorker, PPME_SYSCALL_CLONE_20_X, kUser},
        {"another thread, by clone3 as posix_spawn does", kWorker, PPME_SYSCALL_CLONE3_X, kUser},
        {"another thread, by vfork", kWorker, PPME_SYSCALL_VFORK_20_X, kUser},
        {"the main thread, by fork", kParent, PPME_SYSCALL_FORK_20_X, kUser},
        {"a thread the capture does not know", kUnknownThread, PPME_SYSCALL_CLONE_20_X,
         kStatusUser},
    };
    SyntheticCapture capture;
    addThread(capture, kParent, 1, 50, "server", {"--serve"}, "/usr/sbin/server");
    // Worker thread 102 belongs to process 100. Children cloned from it must resolve to process
    // 100's cached users.
    capture.addThread(kParent, kWorker);
    cache.add(kParent, 50, 4242, "/usr/sbin/server", ProcessUsers{kUser, kUser, kUser});
    int64_t child = 200;
    for (const auto& c : cases) {
        ++child;
        const std::filesystem::path folder = proc.path() / std::to_string(child);
        std::filesystem::create_directories(folder);
        // Each child's status file names real user 4321 and 1000 for the other columns. It matters
        // only when nothing can be inherited.
        std::ofstream(folder / "status") << "Name:\tserver\nUid:\t" << kStatusUser << "\t" << kUser
                                         << "\t" << kUser << "\t" << kUser << "\n";
        // Children are pids 201 to 206, each at its own time kTs + pid, cloned with uid 1000 by
        // the given cloner and call type.
        addCloneChild(capture, kTs + child, child, child, c.cloner, "server", 0, kUser, c.type);
    }
    auto observer = falco::SinspEventProcessObserver::create(sink_, cache, chains_, watcher_);
    capture.dispatchTo(*observer);
    child = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessInfo entry = cache.lookup(++child);
        ASSERT_NE(entry.processKey, 0u) << "the child is cached at its clone";
        EXPECT_EQ(entry.realUser, c.expectedReal);
    }
}

// A clone exit of a process the cache already holds under the same create time (its exec came
// first, or the start-up scan saw it) leaves that entry alone: its exit record and later records of
// other kinds must name it by the key its process record had. A pid reused by a newer process is
// cached anew.
TEST_F(ProcessObserverTest, CloneOfAKnownProcessLeavesItsCacheEntryAlone) {
    // Case one cached the child with create time kTs, equal to the clone's timestamp, so its hash
    // 7, key and path stay. Case two's older time (kTs - 1000) means a reused pid, so the entry is
    // replaced with hash 4242 and create time kTs.
    constexpr int64_t kParent = 100, kChild = 101;
    constexpr int64_t kParentHash = 4242, kOwnHash = 7;
    struct Case {
        const char* name;
        uint64_t cachedCreateTime;
        int64_t nameHash;  // in the cache afterwards
    };
    const Case cases[] = {
        {"known, same create time", kTs, kOwnHash},
        {"pid reused by a newer process", kTs - 1'000, kParentHash},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh cache per case keeps the first case's entry from affecting the second.
        ProcessInfoCache cache(clock_);
        SyntheticCapture capture;
        addThread(capture, kParent, 1, 50, "server", {"--serve"}, "/usr/sbin/server");
        cache.add(kParent, 50, kParentHash, "/usr/sbin/server");
        const uint64_t known = cache.add(kChild, c.cachedCreateTime, kOwnHash, "/usr/bin/own");
        addCloneChild(capture, kTs, kChild, kChild, kParent, "server", 0);

        auto observer = falco::SinspEventProcessObserver::create(sink_, cache, chains_, watcher_);
        capture.dispatchTo(*observer);
        const ProcessInfo entry = cache.lookup(kChild);
        EXPECT_EQ(entry.nameHash, c.nameHash);
        EXPECT_EQ(entry.createTime, kTs);
        if (c.nameHash == kOwnHash) {
            EXPECT_EQ(entry.processKey, known);
            EXPECT_EQ(entry.exePath, "/usr/bin/own");
        }
    }
    // The shared sink must stay empty: clone events post no records of any kind.
    EXPECT_TRUE(sink_.records().empty());
}

TEST_F(ProcessObserverTest, LoaderRunDirectlyAlsoReportsTheProgramItRuns) {
    // The library reports the loader under its own path or, links resolved, under its target.
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    std::vector<std::string> paths{loader};
    // std::filesystem::canonical throws when the path does not exist, so the loader must be
    // present on the host. A symlinked loader adds its resolved target as a second case.
    if (const fs::path target = fs::canonical(loader); target != loader) {
        paths.push_back(target.string());
    }
    int64_t pid = 100;
    size_t posted = 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        SyntheticCapture capture;
        Exec e;
        e.pid = ++pid;
        e.exe = loader;
        e.exePath = path;
        e.args = {"--library-path", "/opt/lib", "/opt/app/bin/tool", "--verbose"};
        addExec(capture, kTs, e);

        // The sink keeps the earlier run's records, so the total grows by two per path and only
        // the last two belong to this run.
        const auto all = run(capture);
        posted += 2;
        ASSERT_EQ(all.size(), posted) << "two records per run";
        // The first record is the loader's own exec. The second is a separate copy that keeps the
        // same key and exe path but has only the program and its arguments.
        const std::vector<std::shared_ptr<ProcessEventData>> records(all.end() - 2, all.end());
        EXPECT_EQ(records[0]->args.front(), loader);
        const ProcessEventData& copy = *records[1];
        EXPECT_EQ(copy.args, (std::vector<std::string>{"/opt/app/bin/tool", "--verbose"}));
        EXPECT_EQ(copy.target.exePath, path);
        EXPECT_EQ(copy.target.processKey, records[0]->target.processKey);
        EXPECT_EQ(copy.eventFlags, ProcessEventData::kCreate);
        EXPECT_NE(records[0].get(), records[1].get());
    }
}

// The loader given nothing but the program: that program is still reported.
TEST_F(ProcessObserverTest, LoaderRunWithOnlyTheProgramAlsoReportsIt) {
    SyntheticCapture capture;
    Exec e;
    e.pid = 101;
    e.exe = "/lib64/ld-linux-x86-64.so.2";
    e.exePath = "/lib64/ld-linux-x86-64.so.2";
    e.args = {"/opt/app/bin/tool"};
    addExec(capture, kTs, e);
    const auto records = run(capture);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]->args, std::vector<std::string>{"/opt/app/bin/tool"});
}

// loaderCopyArgs returns true and rewrites args in place to the program and its arguments when it
// can skip the loader's options. Options that take a value consume the next argument. An unknown
// or mis-cased option, or a missing value or program, gives false.
TEST(ProcessObserverLoader, LoaderOptionsAreSkippedUpToTheProgram) {
    struct Case {
        std::vector<std::string> args;  // after argv[0]
        std::vector<std::string> copy;  // empty: no copy
    };
    const Case cases[] = {
        {{"--library-path", "/l", "prog", "a"}, {"prog", "a"}},
        {{"--inhibit-cache", "--preload", "x.so", "--argv0", "name", "prog"}, {"prog"}},
        {{"--audit", "a.so", "--glibc-hwcaps-prepend", "v3", "--glibc-hwcaps-mask", "v2",
          "--inhibit-rpath", "r", "prog"},
         {"prog"}},
        {{"-", "x"}, {"-", "x"}},
        {{"", "x"}, {"", "x"}},
        {{"prog", "--list"}, {"prog", "--list"}},
        {{"--list", "prog"}, {}},
        {{"--", "prog"}, {}},  // two characters: an option, not the end of the options
        {{"--LIBRARY-PATH", "/l", "prog"}, {}},
        {{"--inhibit-cache"}, {}},
        {{"--library-path"}, {}},
        {{"--library-path", "/l"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"/lib64/ld-linux-x86-64.so.2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // args hold the copy only when true is returned. The test does not check their contents
        // otherwise.
        const bool copied = falco::SinspEventProcessObserver::loaderCopyArgs(args);
        EXPECT_EQ(copied, !c.copy.empty()) << ::testing::PrintToString(c.args);
        if (copied) {
            EXPECT_EQ(args, c.copy);
        }
    }
}

TEST_F(ProcessObserverTest, InterpreterRunWithScriptIsWatchedButInlineCodeIsNot) {
    constexpr int64_t kScript = 101, kInline = 102;
    SyntheticCapture capture;
    Exec script;
    script.pid = kScript;
    script.exe = "bash";
    script.exePath = "/usr/bin/bash";
    script.args = {"deploy.sh"};
    addExec(capture, kTs, script);
    Exec inlineCode = script;
    inlineCode.pid = kInline;
    // With "-c", the argument after it is code, not a file, so nothing is watched for pid 102.
    inlineCode.args = {"-c", "cat /tmp/x"};
    addExec(capture, kTs, inlineCode);

    ASSERT_EQ(run(capture).size(), 2u);
    // The watched open is reported even though the exec's working directory was /srv and the
    // script was named relatively.
    EXPECT_TRUE(watcher_.shouldReportOpen(kTs + 1, kScript, "/home/u/deploy.sh"));
    EXPECT_FALSE(watcher_.shouldReportOpen(kTs + 1, kInline, "/tmp/x"));
}

TEST_F(ProcessObserverTest, NullEventsAndEventsOfUnwantedTypesAreNotUsed) {
    auto observer = makeObserver();
    observer->getEventKinds(falco::kTierHigh, true);
    // A null event is refused without touching the sink.
    EXPECT_FALSE(observer->handleEvent(nullptr));

    SyntheticCapture capture;
    // An execve entry event, whose type has no slot in the kind table. It must be refused and post
    // nothing.
    capture.add(kTs, 101, PPME_SYSCALL_EXECVE_19_E, 1, "/bin/true");
    std::vector<bool> used;
    capture.forEach([&](sinsp_evt* event) { used.push_back(observer->handleEvent(event)); });
    EXPECT_EQ(used, std::vector<bool>{false});
    EXPECT_TRUE(sink_.records().empty());
}

}  // namespace
