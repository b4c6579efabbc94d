#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/hashing/executable_proof.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace ExecutableProof;
using View = abschema::ExecutableView;

constexpr uint64_t kSecond = 1'000'000'000;

struct stat fileStatus(uint64_t device, uint32_t user, mode_t mode) {
    struct stat st {};
    st.st_dev = static_cast<dev_t>(device);
    st.st_ino = 12;
    st.st_uid = user;
    st.st_mode = S_IFREG | mode;
    return st;
}

// Looked up in the agent's view, or in the process's own root (which only root may have changed
// since the exec of a process of root's, and where no user can give a file of theirs the inode and
// change time of one of root's).
TEST(ExecutableProofTest, ThePathStandsForTheExecutableOnlyInTheAgentsViewOrForRootsOwnProgram) {
    const struct {
        const char* name;
        View view;
        bool byRoot;
        bool inOwnRoot;
        uint32_t owner;
        mode_t mode;
        bool stands;
    } cases[] = {
        {"agent's view", View::Agent, false, false, 1000, 0777, true},
        {"another view", View::Other, true, false, 0, 0755, false},
        {"not known, root's alone, run by root", View::Unknown, true, false, 0, 0755, true},
        {"not known, run by a user", View::Unknown, false, false, 0, 0755, false},
        {"not known, a user's file", View::Unknown, true, false, 1000, 0755, false},
        {"not known, group may write", View::Unknown, true, false, 0, 0775, false},
        {"not known, anyone may write", View::Unknown, true, false, 0, 0757, false},
        {"own root, root's alone, run by root", View::Other, true, true, 0, 0755, true},
        {"own root, run by a user", View::Other, false, true, 0, 0755, false},
        {"own root, a user's file", View::Other, true, true, 1000, 0755, false},
        {"own root, group may write", View::Other, true, true, 0, 0775, false},
        {"own root, anyone may write", View::Other, true, true, 0, 0757, false},
        {"own root of one in the agent's view, a user's file", View::Agent, true, true, 1000, 0755,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            pathStandsForExecutable(c.view, c.byRoot, c.inOwnRoot, fileStatus(1, c.owner, c.mode)),
            c.stands);
    }
}

// Two file systems can each hold a file of the same inode number and change time: a file found by
// path stands only on the executed file's device, which must be known.
TEST(ExecutableProofTest, AFileFoundByPathStandsOnlyOnTheKnownDeviceOfTheExecutedFile) {
    const uint64_t device = makedev(8, 1);
    const struct {
        const char* name;
        uint64_t executed;
        uint64_t found;
        bool stands;
    } cases[] = {
        {"the same device", device, device, true},
        {"another minor", device, makedev(8, 2), false},
        {"another major", device, makedev(9, 1), false},
        {"device not known", 0, device, false},
        {"device not known, found on device 0", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onExecutedDevice(c.executed, fileStatus(c.found, 0, 0755)), c.stands);
    }
}

// The kernel's start in whole ticks, cut down, against the capture's creation time: the same
// process within a tick either side, not one created earlier or later.
TEST(ExecutableProofTest, AProcessIsTheRecordsOnlyWithinATickOfItsCreation) {
    const uint64_t boot = 1'700'000'000 * kSecond;
    const uint64_t tick = kSecond / 100;
    const uint64_t ticks = 123'456;
    const uint64_t started = boot + ticks * tick;
    const struct {
        const char* name;
        uint64_t createTime;
        uint64_t ticksPerSecond;
        bool same;
    } cases[] = {
        {"at the tick", started, 100, true},
        {"within the tick", started + tick - 1, 100, true},
        {"a tick after, the boot read later", started + 2 * tick - 1, 100, true},
        {"a tick before, the boot read earlier", started - tick, 100, true},
        {"two ticks after", started + 2 * tick, 100, false},
        {"more than a tick before", started - tick - 1, 100, false},
        {"a second before", started - kSecond, 100, false},
        {"creation not known", 0, 100, false},
        {"ticks not known", started, 0, false},
        {"at a finer tick", boot + ticks * (kSecond / 1000), 1000, true},
        {"a finer tick's two later", boot + (ticks + 2) * (kSecond / 1000), 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sameStart(c.createTime, ticks, c.ticksPerSecond, boot), c.same);
    }
}

TEST(ExecutableProofTest, AChangeOrBirthStandsOnlyASecondAndMoreBeforeTheTime) {
    const struct timespec at {1'700'000'000, 500};
    const uint64_t atNs = 1'700'000'000 * kSecond + 500;
    EXPECT_TRUE(changedWellBefore(at, atNs + kSecond));
    EXPECT_FALSE(changedWellBefore(at, atNs + kSecond - 1));
    EXPECT_FALSE(changedWellBefore(at, 0));
    EXPECT_TRUE(bornBefore(true, at, atNs + kSecond));
    EXPECT_FALSE(bornBefore(true, at, atNs + kSecond - 1));
    EXPECT_FALSE(bornBefore(false, at, atNs + kSecond));
    EXPECT_FALSE(bornBefore(true, {0, 0}, atNs));
}

// Overlays, FUSE and file systems not in the agent's table: only root's files that nobody else
// may write, and never a user's FUSE.
TEST(ExecutableProofTest, OnlyAFileSystemThatNobodyButRootCouldWriteBehindAProgramGivesDigests) {
    TestSupport::TempDir dir;
    const std::string table = (dir / "mountinfo").string();
    {
        std::ofstream out(table);
        out << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
            << "40 22 0:40 / /var/lib/c/merged rw,relatime - overlay overlay rw,lowerdir=/l\n"
            << "41 22 0:41 / /run/user/1000/doc rw,nosuid - fuse.portal portal "
               "rw,user_id=1000,group_id=1000\n"
            << "42 22 0:42 / /mnt/rootfuse rw - fuse.sshfs host: rw,user_id=0,group_id=0\n"
            << "43 22 0:43 / /mnt/user rw - fuseblk /dev/sdb1 rw,user_id=1000\n"
            << "44 22 0:44 / /both rw - ext4 /dev/x rw\n"
            << "45 22 0:44 / /both-again rw - fuse.x x rw,user_id=1000\n"
            << "malformed line\n";
    }
    MountTable mounts(table);
    const uint64_t plain = makedev(8, 1);
    const uint64_t overlay = makedev(0, 40);
    const uint64_t usersFuse = makedev(0, 41);
    const uint64_t rootsFuse = makedev(0, 42);
    const uint64_t usersFuseBlock = makedev(0, 43);
    const uint64_t sharedWithUsersFuse = makedev(0, 44);
    const uint64_t elsewhere = makedev(0, 99);
    const struct {
        const char* name;
        uint64_t device;
        uint32_t owner;
        mode_t mode;
        bool provable;
    } cases[] = {
        {"plain, a user's writable file", plain, 1000, 0777, true},
        {"overlay, root's alone", overlay, 0, 0755, true},
        {"overlay, a user's file", overlay, 1000, 0755, false},
        {"overlay, group may write", overlay, 0, 0775, false},
        {"overlay, anyone may write", overlay, 0, 0757, false},
        {"root's FUSE, root's alone", rootsFuse, 0, 0755, true},
        {"root's FUSE, a user's file", rootsFuse, 1000, 0755, false},
        {"a user's FUSE, root's file", usersFuse, 0, 0755, false},
        {"a user's FUSE block device", usersFuseBlock, 0, 0755, false},
        {"one device, a user's FUSE among its mounts", sharedWithUsersFuse, 0, 0755, false},
        {"mounted only elsewhere, root's alone", elsewhere, 0, 0755, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writableOnlyByRoot(fileStatus(c.device, c.owner, c.mode), "", mounts),
                  c.provable);
    }
}

// The agent's table follows mounts made after it was first read, without being told.
TEST(ExecutableProofTest, TheAgentsMountTableFollowsMountsAsTheyCome) {
    TestSupport::TempDir dir;
    const std::string point = (dir / "point").string();
    ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
    // In a child of a mount namespace of its own, so that the test's own table is untouched.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(10);
        }
        MountTable mounts("/proc/self/mountinfo");
        struct stat before {};
        if (::stat(point.c_str(), &before) != 0 ||
            !writableOnlyByRoot(before, point, mounts)) {
            ::_exit(11);
        }
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            ::_exit(12);
        }
        struct stat mounted {};
        if (::stat(point.c_str(), &mounted) != 0 || mounted.st_dev == before.st_dev) {
            ::_exit(13);
        }
        const bool seen = writableOnlyByRoot(mounted, point, mounts);
        if (::umount(point.c_str()) != 0) {
            ::_exit(14);
        }
        // The device of a file system gone is no longer one of the table's.
        ::_exit(!seen ? 15 : writableOnlyByRoot(mounted, "", mounts) ? 16 : 0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A digest stands by the status the exec saw, settled and unchanged through the read, or by
// processes that ran the file from the exec and from before the read until now, which the capture
// must still confirm.
TEST(ExecutableProofTest, ADigestStandsBySettledStatusOrByProcessesThatRanTheFileThroughout) {
    Read settled;
    settled.status = fileStatus(1, 0, 0755);
    settled.status.st_ctim = {100, 5};
    settled.status.st_size = 10;
    settled.settled = true;
    Execution execution;
    execution.pid = 7;
    execution.execTime = 200 * kSecond;
    execution.status = settled.status;
    execution.changedWellBefore = true;

    Read unsettled = settled;
    unsettled.settled = false;
    Read moved = settled;
    moved.storable = false;
    Read otherStatus = settled;
    otherStatus.status.st_ctim.tv_nsec = 6;
    Read readerRuns = unsettled;
    readerRuns.readerRuns = true;
    readerRuns.readerPid = 8;
    readerRuns.readerSince = 150 * kSecond;
    Read movedReaderRuns = readerRuns;
    movedReaderRuns.storable = false;
    Execution justChanged = execution;
    justChanged.changedWellBefore = false;
    Execution runs = justChanged;
    runs.runs = true;

    const HistoryCheck none{};
    const HistoryCheck sinceExec{true, 7, 200 * kSecond};
    const HistoryCheck readerSince{true, 8, 150 * kSecond};
    const struct {
        const char* name;
        const Read& read;
        const Execution& execution;
        bool stands;
        HistoryCheck confirm;
        HistoryCheck confirmReader;
    } cases[] = {
        {"settled, the exec's status", settled, execution, true, none, none},
        {"read too soon after the change", unsettled, execution, false, none, none},
        {"status moved during the read", moved, execution, false, none, none},
        {"another status", otherStatus, execution, false, none, none},
        {"run within a tick of the change, ended", settled, justChanged, false, none, none},
        {"run within a tick of the change, runs", settled, runs, true, sinceExec, none},
        {"unsettled, both ran throughout", readerRuns, runs, true, sinceExec, readerSince},
        {"moved, both ran throughout", movedReaderRuns, runs, true, sinceExec, readerSince},
        {"unsettled, only the reader ran", readerRuns, justChanged, false, none, none},
        {"unsettled, only the exec's process runs", unsettled, runs, false, none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryCheck confirm{true, 99, 99};
        HistoryCheck confirmReader{true, 99, 99};
        EXPECT_EQ(digestStands(c.read, c.execution, confirm, confirmReader), c.stands);
        EXPECT_EQ(confirm.needed, c.confirm.needed);
        EXPECT_EQ(confirmReader.needed, c.confirmReader.needed);
        if (c.confirm.needed) {
            EXPECT_EQ(confirm.pid, c.confirm.pid);
            EXPECT_EQ(confirm.since, c.confirm.since);
        }
        if (c.confirmReader.needed) {
            EXPECT_EQ(confirmReader.pid, c.confirmReader.pid);
            EXPECT_EQ(confirmReader.since, c.confirmReader.since);
        }
    }
}

}  // namespace
