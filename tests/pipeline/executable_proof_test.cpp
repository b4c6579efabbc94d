#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/exec_history.h"
#include "pipeline/hashing/executable_proof.h"
#include "shared/kernel_mounts.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/digest_runs.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zram_device.h"

namespace {

using namespace ExecutableProof;
using View = abschema::ExecutableView;

constexpr uint64_t kSecond = 1'000'000'000;
// Bound read-write, a loop device holds its image open for writing: bound so, no image passes.
constexpr auto kReadOnly = TestSupport::LoopDevice::Access::ReadOnly;

struct stat fileStatus(uint64_t device, uint32_t user, mode_t mode) {
    struct stat st {};
    st.st_dev = static_cast<dev_t>(device);
    st.st_ino = 12;
    st.st_uid = user;
    st.st_mode = S_IFREG | mode;
    return st;
}

// Gives this process a mount namespace of its own whose mounts are private, so that what a test
// mounts there leaves the test program's table untouched. Only for a child process.
bool makePrivateMounts() {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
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
// path stands only on the executed file's device, which must be known, whoever ran or owns it. The
// exec's device is the super block's, which the file's own device may not show (btrfs's
// subvolumes): the super block of the mount the file was read through shows it then.
TEST(ExecutableProofTest, AFileFoundByPathStandsOnlyOnTheKnownDeviceOfTheExecutedFile) {
    const uint64_t device = makedev(8, 1);
    const uint64_t subvolume = makedev(0, 41);
    const struct {
        const char* name;
        uint64_t executed;
        uint64_t found;
        uint64_t superBlock;
        bool stands;
    } cases[] = {
        {"the same device", device, device, 0, true},
        {"the same device, another super block", device, device, makedev(8, 2), true},
        {"another minor", device, makedev(8, 2), 0, false},
        {"another major", device, makedev(9, 1), 0, false},
        {"a device of its own, on the super block's", device, subvolume, device, true},
        {"a device of its own, on another super block", device, subvolume, makedev(8, 2), false},
        {"a device of its own, its mount not known", device, subvolume, 0, false},
        {"not known", 0, device, device, false},
        {"not known, found on device 0", 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Root's own file, writable by nobody else: not known is not known even for it.
        EXPECT_EQ(onExecutedDevice(c.executed, fileStatus(c.found, 0, 0755), c.superBlock),
                  c.stands);
    }
}

// A read is of the executed file system through the executed mount itself, or through a mount of
// the table on the executed device that lived at the exec: older than the executed mount, listed a
// margin of a second and more before the exec (or before the capture opened), or listed beside
// the executed mount. Where either mount is not known nothing stands.
TEST(ExecutableProofTest, AReadIsOfTheExecutedFileSystemOnlyThroughAMountThatMustShareIt) {
    constexpr uint64_t kExecuted = 100;
    constexpr uint64_t kExec = 1'000 * kSecond;
    constexpr uint64_t kUnknown = MountTable::kListedAtUnknownTime;
    constexpr uint64_t kBeforeCapture = MountTable::kListedBeforeCapture;
    struct Listed {
        uint64_t id;
        uint64_t since;
    };
    const struct {
        const char* name;
        uint64_t executed;
        uint64_t read;
        uint64_t execTime;
        std::vector<Listed> listed;
        bool stands;
    } cases[] = {
        {"through the executed mount", kExecuted, kExecuted, kExec, {}, true},
        {"through an older listed mount", kExecuted, 40, kExec, {{40, kUnknown}}, true},
        {"through an older mount not listed", kExecuted, 40, kExec, {{kExecuted, 0}}, false},
        {"through a newer listed mount, the executed one gone", kExecuted, 140, kExec,
         {{140, kUnknown}}, false},
        {"through a newer listed mount, the executed one listed", kExecuted, 140, kExec,
         {{140, kUnknown}, {kExecuted, kUnknown}}, true},
        {"through a newer mount not listed, the executed one listed", kExecuted, 140, kExec,
         {{kExecuted, kBeforeCapture}}, false},
        {"through a newer mount listed before the capture opened", kExecuted, 140, kExec,
         {{140, kBeforeCapture}}, true},
        {"through a newer mount listed before the capture, the exec time not known", kExecuted,
         140, 0, {{140, kBeforeCapture}}, false},
        {"through a newer mount listed a margin and more before the exec", kExecuted, 140, kExec,
         {{140, kExec - kSecond - 1}}, true},
        {"through a newer mount listed a margin before the exec", kExecuted, 140, kExec,
         {{140, kExec - kSecond}}, false},
        {"through a newer mount listed within the margin before the exec", kExecuted, 140, kExec,
         {{140, kExec - kSecond / 2}}, false},
        {"through a newer mount listed after the exec", kExecuted, 140, kExec,
         {{140, kExec + kSecond}}, false},
        {"through a newer mount listed at a time not known", kExecuted, 140, kExec,
         {{140, kUnknown}}, false},
        {"the executed mount not known", 0, 40, kExec, {{40, kBeforeCapture}}, false},
        {"the executed mount not known, nor the read's", 0, 0, kExec, {{0, kBeforeCapture}},
         false},
        {"the read's mount not known", kExecuted, 0, kExec,
         {{0, kBeforeCapture}, {kExecuted, kBeforeCapture}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto listed = [&](uint64_t id, uint64_t& since) {
            const auto found = std::find_if(c.listed.begin(), c.listed.end(),
                                            [&](const Listed& l) { return l.id == id; });
            if (found == c.listed.end()) {
                return false;
            }
            since = found->since;
            return true;
        };
        EXPECT_EQ(onExecutedFileSystem(c.executed, c.read, c.execTime, listed), c.stands);
    }
}

// The unique id of the mount `path` is reached through, or 0.
uint64_t uniqueMountIdOf(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, KernelMounts::kStatxUniqueMountId, &sx) != 0 ||
        (sx.stx_mask & KernelMounts::kStatxUniqueMountId) == 0) {
        return 0;
    }
    return sx.stx_mnt_id;
}

// The real table: a mount counts as listed on the device of its own file system alone, and no
// longer once it is gone; a file system mounted again on the same device under a new mount is
// not the one executed through the old mount. Every mount of a device is named, oldest first.
TEST(ExecutableProofTest, TheTableListsMountsByUniqueIdOnTheirFileSystemsDeviceWhileTheyStand) {
    if (!MountTable().followsMountsById()) {
        GTEST_SKIP() << "the kernel does not list mounts by unique id here";
    }
    TestSupport::TempDir dir;
    const std::string a = (dir / "a").string();
    const std::string b = (dir / "b").string();
    const std::string c = (dir / "c").string();
    for (const std::string& point : {a, b, c}) {
        ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
    }
    // In a child of a mount namespace of its own, so that the test's own table is untouched.
    const pid_t child = ::fork();
    if (child == 0) {
        if (!makePrivateMounts()) {
            ::_exit(10);
        }
        MountTable mounts;
        struct stat st {};
        if (::mount("tmpfs", a.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            ::mount(a.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount("tmpfs", c.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            ::stat(a.c_str(), &st) != 0) {
            ::_exit(11);
        }
        const uint64_t device = static_cast<uint64_t>(st.st_dev);
        const uint64_t idA = uniqueMountIdOf(a);
        const uint64_t idB = uniqueMountIdOf(b);
        const uint64_t idC = uniqueMountIdOf(c);
        if (idA == 0 || !(idA < idB && idB < idC)) {
            ::_exit(12);
        }
        if (!mounts.listedOnDevice(idA, device) || !mounts.listedOnDevice(idB, device) ||
            mounts.listedOnDevice(idC, device) || mounts.listedOnDevice(0, device)) {
            ::_exit(13);
        }
        if (mounts.mountsOfDevice(device) != std::vector<uint64_t>{idA, idB}) {
            ::_exit(14);
        }
        // Executed through the newer bind mount, read through the older one or the reverse.
        if (!onExecutedFileSystem(idB, idA, device, 0, mounts) ||
            !onExecutedFileSystem(idA, idB, device, 0, mounts) ||
            onExecutedFileSystem(idA, idC, device, 0, mounts)) {
            ::_exit(15);
        }
        if (::umount(a.c_str()) != 0 || mounts.listedOnDevice(idA, device) ||
            mounts.mountsOfDevice(device) != std::vector<uint64_t>{idB}) {
            ::_exit(16);
        }
        // Executed through A, gone: B is newer and cannot be shown to hold A's file system.
        if (onExecutedFileSystem(idA, idB, device, 0, mounts) ||
            !onExecutedFileSystem(idB, idB, device, 0, mounts)) {
            ::_exit(17);
        }
        // Mounted anew: another file system whatever its device number.
        if (::umount(b.c_str()) != 0 || ::mount("tmpfs", a.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            ::stat(a.c_str(), &st) != 0) {
            ::_exit(18);
        }
        const uint64_t again = uniqueMountIdOf(a);
        const uint64_t againDevice = static_cast<uint64_t>(st.st_dev);
        if (onExecutedFileSystem(idA, again, againDevice, 0, mounts)) {
            ::_exit(19);
        }
        // Within a group, a mount found listed is one the group's verdicts rest on: it must
        // still be listed at the group's end.
        struct stat onC {};
        if (::stat(c.c_str(), &onC) != 0) {
            ::_exit(20);
        }
        const uint64_t deviceC = static_cast<uint64_t>(onC.st_dev);
        mounts.beginGroup();
        if (!mounts.listedOnDevice(again, againDevice) || !mounts.listedOnDevice(idC, deviceC) ||
            !mounts.endGroup()) {
            ::_exit(21);
        }
        mounts.beginGroup();
        if (!mounts.listedOnDevice(again, againDevice) || !mounts.listedOnDevice(idC, deviceC)) {
            ::_exit(22);
        }
        ::_exit(::umount(a.c_str()) != 0 ? 23 : mounts.endGroup() ? 24 : 0);
    }
    EXPECT_EQ(TestSupport::endOfChild(child), "");
}

// The real table notes when it first listed each mount, on the clock it was given, read after
// the listing that showed the mount (not at a later query), and every mount it lists when the
// capture opens as listed before every exec. A mount copied into a namespace of the agent's own
// (a larger id than the executed mount of the host's) then holds the executed file system for an
// exec after its listing, and no longer once it is gone.
TEST(ExecutableProofTest, TheTableNotesWhenItFirstListedEachMount) {
    if (!MountTable().followsMountsById()) {
        GTEST_SKIP() << "the kernel does not list mounts by unique id here";
    }
    TestSupport::TempDir dir;
    const std::string a = (dir / "a").string();
    const std::string b = (dir / "b").string();
    const std::string c = (dir / "c").string();
    for (const std::string& point : {a, b, c}) {
        ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
    }
    struct stat host {};
    ASSERT_EQ(::stat(dir.path().c_str(), &host), 0);
    const uint64_t hostMount = uniqueMountIdOf(dir.path().string());
    ASSERT_NE(hostMount, 0u);
    const pid_t child = ::fork();
    if (child == 0) {
        if (!makePrivateMounts()) {
            ::_exit(10);
        }
        std::atomic<uint64_t> clock{100 * kSecond};
        MountTable mounts(KernelMounts::kMaxStatMountBytes, [&] { return clock.load(); });
        const uint64_t hostDevice = static_cast<uint64_t>(host.st_dev);
        const uint64_t copy = uniqueMountIdOf(dir.path().string());
        if (copy <= hostMount) {
            ::_exit(11);
        }
        // Listed at 100 s, before any capture: an exec at 101 s or sooner is not after it.
        uint64_t since = 0;
        if (!mounts.listedOnDevice(copy, hostDevice, &since) || since != 100 * kSecond ||
            onExecutedFileSystem(hostMount, copy, hostDevice, 101 * kSecond, mounts) ||
            !onExecutedFileSystem(hostMount, copy, hostDevice, 101 * kSecond + 1, mounts)) {
            ::_exit(12);
        }
        clock = 200 * kSecond;
        mounts.noteCaptureOpening();
        if (!mounts.listedOnDevice(copy, hostDevice, &since) ||
            since != MountTable::kListedBeforeCapture ||
            !onExecutedFileSystem(hostMount, copy, hostDevice, 1, mounts) ||
            onExecutedFileSystem(hostMount, copy, hostDevice, 0, mounts) ||
            onExecutedFileSystem(hostMount, copy, ~hostDevice, 1, mounts)) {
            ::_exit(13);
        }
        // Mounted after the capture opened, first listed at 300 s; a later listing at 400 s
        // keeps that time. Executed through A, gone by the read, read through B.
        struct stat st {};
        clock = 300 * kSecond;
        if (::mount("tmpfs", a.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            ::mount(a.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::stat(a.c_str(), &st) != 0) {
            ::_exit(14);
        }
        const uint64_t device = static_cast<uint64_t>(st.st_dev);
        const uint64_t idA = uniqueMountIdOf(a);
        const uint64_t idB = uniqueMountIdOf(b);
        if (!mounts.listedOnDevice(idB, device, &since) || since != 300 * kSecond) {
            ::_exit(15);
        }
        clock = 400 * kSecond;
        if (::umount(a.c_str()) != 0 ||
            ::mount("tmpfs", c.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            !mounts.listedOnDevice(idB, device, &since) || since != 300 * kSecond ||
            mounts.listedOnDevice(idA, device, &since)) {
            ::_exit(16);
        }
        if (!onExecutedFileSystem(idA, idB, device, 302 * kSecond, mounts) ||
            onExecutedFileSystem(idA, idB, device, 300 * kSecond + kSecond / 2, mounts) ||
            onExecutedFileSystem(idA, idB, device, 299 * kSecond, mounts)) {
            ::_exit(17);
        }
        // Gone: nothing, whenever the exec.
        if (::umount(b.c_str()) != 0 ||
            onExecutedFileSystem(idA, idB, device, 302 * kSecond, mounts)) {
            ::_exit(18);
        }
        ::_exit(0);
    }
    EXPECT_EQ(TestSupport::endOfChild(child), "");
}

// The agent's own table notes its listings on the capture's clock, which stamps the exec events
// it is compared with.
TEST(ExecutableProofTest, TheAgentsTableListsOnTheCapturesClock) {
    if (!MountTable().followsMountsById()) {
        GTEST_SKIP() << "the kernel does not list mounts by unique id here";
    }
    TestSupport::TempDir dir;
    const std::string point = (dir / "m").string();
    ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
    // In a child, in this process's own mount namespace: the agent's table may have been made by
    // an earlier test of this process, and it follows the namespace it was made in. The mount is
    // gone again before the child ends, and taken away here too should the child not get so far.
    const pid_t child = ::fork();
    if (child == 0) {
        struct stat st {};
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            ::stat(point.c_str(), &st) != 0) {
            ::_exit(10);
        }
        const uint64_t before = ExecHistoryRelay::instance().now();
        uint64_t since = 0;
        const bool listed = MountTable::agent().listedOnDevice(
            uniqueMountIdOf(point), static_cast<uint64_t>(st.st_dev), &since);
        const uint64_t after = ExecHistoryRelay::instance().now();
        if (::umount(point.c_str()) != 0) {
            ::_exit(13);
        }
        ::_exit(!listed ? 11 : since >= before && since <= after ? 0 : 12);
    }
    EXPECT_EQ(TestSupport::endOfChild(child), "");
    (void)::umount2(point.c_str(), MNT_DETACH);  // only where the child did not get so far
}

// The kernel's start in whole ticks, cut down, against the capture's creation time: the same
// process within a tick either side, not one created earlier or later.
// One btrfs numbers the inodes of each subvolume afresh: a file stands only in the executed
// file's subvolume, as statx reports it, and neither side may lack one that the other has, except
// the layer's subvolume that a file read through an overlay reports.
TEST(ExecutableProofTest, AFileStandsOnlyInTheSubvolumeOfTheExecutedFile) {
    const struct {
        const char* name;
        uint64_t executed;
        bool reported;
        uint64_t found;
        bool stacked;
        bool stands;
    } cases[] = {
        {"none on either side (ext4, tmpfs)", 0, false, 0, false, true},
        {"the same subvolume", 257, true, 257, false, true},
        {"the top subvolume", 5, true, 5, false, true},
        {"another subvolume", 257, true, 258, false, false},
        {"the exec gave none, the file reports one", 0, true, 257, false, false},
        {"the exec gave one, the file reports none", 257, false, 0, false, false},
        {"a subvolume that statx does not report", 257, false, 257, false, false},
        {"an overlay's file reports its layer's", 0, true, 257, true, true},
        {"an overlay's file, where the exec gave one", 257, true, 258, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inExecutedSubvolume(c.executed, c.reported, c.found, c.stacked), c.stands);
    }
}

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
    // An image's file may carry a change time before 1970: with no time known, it proves nothing.
    EXPECT_FALSE(changedWellBefore({-315'360'000, 0}, 0));
    EXPECT_TRUE(bornBefore(true, at, atNs + kSecond));
    EXPECT_FALSE(bornBefore(true, at, atNs + kSecond - 1));
    EXPECT_FALSE(bornBefore(false, at, atNs + kSecond));
    EXPECT_FALSE(bornBefore(true, {0, 0}, atNs));
}

std::string deviceText(uint64_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// A file of `size` bytes, root's, with `mode`.
void makeImage(const std::string& path, mode_t mode, off_t size = 1 << 20) {
    writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A file of root's with an MBR partition table of one partition, 1 MiB from its start.
void makePartitionedImage(const std::string& path) {
    makeImage(path, 0644, 4 << 20);
    unsigned char sector[512] = {};
    unsigned char* entry = sector + 446;
    entry[4] = 0x83;                     // Linux
    const uint32_t start = 2048, count = 2048;  // in 512-byte sectors
    std::memcpy(entry + 8, &start, 4);
    std::memcpy(entry + 12, &count, 4);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.write(reinterpret_cast<const char*>(sector), sizeof sector);
}

// The device of a loop device's first partition, which the kernel made as it bound the file
// (none where the kernel reads no partition table of this kind).
std::string firstPartition(const TestSupport::LoopDevice& loop) {
    const std::string name = loop.node().substr(5);
    std::ifstream in("/sys/block/" + name + "/" + name + "p1/dev");
    std::string number;
    return in >> number ? number : "";
}

uint64_t parseDeviceText(const std::string& text) {
    unsigned major = 0, minor = 0;
    return std::sscanf(text.c_str(), "%u:%u", &major, &minor) == 2 ? makedev(major, minor) : 0;
}

// The allow-list, by kind and by the device under it, in a mount table of the test's own: block
// file systems and images on a disk or on a loop device whose backing file is root's alone (and
// lies on such a file system itself), tmpfs and ramfs, and an overlay whose every layer is one of
// these, for root's files alone. Nothing else, FUSE served by root included.
TEST(ExecutableProofTest, OnlyFileSystemsWhoseBytesChangeOnlyThroughThisHostsKernelGiveDigests) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    makeImage(d + "/roots.img", 0644);
    makeImage(d + "/users.img", 0644);
    ASSERT_EQ(::chown((d + "/users.img").c_str(), 65534, 65534), 0);
    makeImage(d + "/group.img", 0664);
    makeImage(d + "/gone.img", 0644);
    makeImage(d + "/fuse.img", 0644);
    makePartitionedImage(d + "/parted.img");
    makePartitionedImage(d + "/users-parted.img");
    ASSERT_EQ(::chown((d + "/users-parted.img").c_str(), 65534, 65534), 0);
    TestSupport::LoopDevice roots(d + "/roots.img", false, kReadOnly);
    if (!roots.valid()) {
        GTEST_SKIP() << "no loop device to bind: " << roots.error();
    }
    TestSupport::LoopDevice users(d + "/users.img", false, kReadOnly);
    TestSupport::LoopDevice group(d + "/group.img", false, kReadOnly);
    TestSupport::LoopDevice gone(d + "/gone.img", false, kReadOnly);
    TestSupport::LoopDevice fuseDisk(d + "/fuse.img", false, kReadOnly);
    TestSupport::LoopDevice parted(d + "/parted.img", true, kReadOnly);
    TestSupport::LoopDevice usersParted(d + "/users-parted.img", true, kReadOnly);
    ASSERT_TRUE(users.valid() && group.valid() && gone.valid() && fuseDisk.valid() &&
                parted.valid() && usersParted.valid())
        << users.error() << group.error() << gone.error() << fuseDisk.error() << parted.error()
        << usersParted.error();
    const std::string partition = firstPartition(parted);
    const std::string usersPartition = firstPartition(usersParted);
    ASSERT_EQ(::unlink((d + "/gone.img").c_str()), 0);
    for (const char* folder : {"lower", "lo wer:2", "lower ", "upper", "open", "open/lower",
                               "users", "users/lower", "sticky", "sticky/roots", "sticky/users"}) {
        ASSERT_EQ(::mkdir((d + "/" + folder).c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod((d + "/open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((d + "/sticky").c_str(), 01777), 0);
    ASSERT_EQ(::chown((d + "/users").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((d + "/sticky/users").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink("lower", (d + "/link").c_str()), 0);

    // The folder's own file system, where the images and layers lie, in the table as it is.
    struct stat home {};
    struct stat proc {};
    ASSERT_EQ(::stat(d.c_str(), &home), 0);
    ASSERT_EQ(::stat("/proc/self", &proc), 0);
    const std::string homeLine = major(home.st_dev) == 0 ? "tmpfs tmpfs rw" : "ext4 /dev/disk rw";
    std::string lines = "20 1 " + deviceText(home.st_dev) + " / / rw - " + homeLine + "\n" +
                        // A layer on /proc lies on root's FUSE.
                        "21 20 " + deviceText(proc.st_dev) +
                        " / /proc rw - fuse.mirror mirror rw,user_id=0,group_id=0\n" +
                        "22 20 0:50 / /t rw - tmpfs tmpfs rw\n" +
                        "23 20 0:51 / /r rw - ramfs ramfs rw\n" +
                        "24 20 " + deviceText(roots.device()) + " / /a ro - ext4 " + roots.node() +
                        " ro\n" +
                        "25 20 " + deviceText(users.device()) + " / /b ro - squashfs " +
                        users.node() + " ro\n" +
                        "26 20 " + deviceText(group.device()) + " / /c ro - erofs " +
                        group.node() + " ro\n" +
                        "27 20 " + deviceText(gone.device()) + " / /e ro - iso9660 " +
                        gone.node() + " ro\n" +
                        "28 20 0:60 / /f rw - btrfs " + roots.node() + " rw\n" +
                        "29 20 0:61 / /g rw - btrfs " + users.node() + " rw\n" +
                        "30 20 0:62 / /h rw - btrfs roots.img rw\n" +
                        "40 20 0:70 / /o rw - overlay overlay rw,lowerdir=" + d + "/lower:" + d +
                        "/lo\\040wer\\134:2,upperdir=" + d + "/upper,workdir=" + d + "/w\n" +
                        "41 20 0:71 / /o rw - overlay overlay rw,lowerdir=" + d + "/lower:/proc\n" +
                        "42 20 0:72 / /o rw - overlay overlay rw,lowerdir=" + d +
                        "/lower,upperdir=" + d + "/open/lower\n" +
                        "43 20 0:73 / /o rw - overlay overlay rw,lowerdir=" + d + "/link\n" +
                        // Relative: read from the root, it would name the good lower folder.
                        "44 20 0:74 / /o rw - overlay overlay rw,lowerdir=" + d.substr(1) +
                        "/lower\n" +
                        "45 20 0:75 / /o rw - overlay overlay rw,lowerdir=" + d + "/missing\n" +
                        "46 20 0:76 / /o rw - overlay overlay rw,upperdir=" + d + "/upper\n" +
                        "47 20 0:77 / /o rw - overlay overlay rw,lowerdir=" + d + "/../" +
                        dir.path().filename().string() + "/lower\n" +
                        "48 20 0:78 / /o rw - overlay overlay rw,lowerdir=" + d +
                        "/users/lower\n" +
                        "49 20 0:79 / /o rw - overlay overlay rw,lowerdir=" + d +
                        "/sticky/roots:" + d + "/sticky/users\n" +
                        "60 20 0:80 / /o rw - overlay overlay rw,lowerdir=" + d +
                        "/sticky/roots\n" +
                        // The options field ends the line: an escape or a name at its very end.
                        "61 20 0:81 / /o rw - overlay overlay rw,lowerdir=" + d +
                        "/lower\\040\n" +
                        "62 20 0:82 / /o rw - overlay overlay rw,lowerdir=" + d + "/lower/..\n" +
                        (partition.empty() ? "" : "31 20 " + partition + " / /p ro - ext4 " +
                                                      parted.node() + "p1 ro\n") +
                        (usersPartition.empty() ? "" : "32 20 " + usersPartition +
                                                           " / /q ro - ext4 " +
                                                           usersParted.node() + "p1 ro\n") +
                        // One device mounted twice, once as FUSE.
                        "33 20 0:48 / /x rw - fuse.x x rw,user_id=0\n" +
                        "34 20 0:48 / /y rw - tmpfs tmpfs rw\n" +
                        "50 20 0:41 / /m rw - fuse.mirror mirror rw,user_id=0,group_id=0\n" +
                        "51 20 0:42 / /u rw - fuse.portal portal rw,user_id=1000,group_id=1000\n" +
                        "52 20 " + deviceText(fuseDisk.device()) + " / /k rw - fuseblk " +
                        fuseDisk.node() + " rw,user_id=0\n" +
                        "53 20 0:44 / /n rw - nfs4 host:/x rw\n" +
                        "54 20 0:45 / /s rw - cifs //host/x rw\n" +
                        "55 20 0:46 / /w rw - weirdfs weird rw\n" +
                        "malformed line\n";
    writeFile(d + "/mountinfo", lines);
    MountTable mounts(d + "/mountinfo");
    struct Case {
        const char* name;
        uint64_t device;
        uint32_t owner;
        mode_t mode;
        bool provable;
    };
    std::vector<Case> cases = {
        {"the disk, a user's writable file", home.st_dev, 1000, 0777, true},
        {"tmpfs, a user's file", makedev(0, 50), 1000, 0777, true},
        {"ramfs, a user's file", makedev(0, 51), 1000, 0777, true},
        {"loop, root's backing file", roots.device(), 1000, 0777, true},
        {"loop, a user's backing file", users.device(), 0, 0755, false},
        {"loop, group may write the backing file", group.device(), 0, 0755, false},
        {"loop, backing file removed", gone.device(), 0, 0755, false},
        {"btrfs on loop, root's backing file", makedev(0, 60), 0, 0755, true},
        {"btrfs on loop, a user's backing file", makedev(0, 61), 0, 0755, false},
        {"btrfs, source no device", makedev(0, 62), 0, 0755, false},
        {"overlay, good layers, root's alone", makedev(0, 70), 0, 0755, true},
        {"overlay, good layers, a user's file", makedev(0, 70), 1000, 0755, false},
        {"overlay, good layers, group may write", makedev(0, 70), 0, 0775, false},
        {"overlay, good layers, anyone may write", makedev(0, 70), 0, 0757, false},
        {"overlay, a layer in a user's folder", makedev(0, 78), 0, 0755, false},
        {"overlay, a layer of a user's in a sticky folder", makedev(0, 79), 0, 0755, false},
        {"overlay, a layer of root's in a sticky folder", makedev(0, 80), 0, 0755, true},
        {"overlay, a layer whose name ends in a space", makedev(0, 81), 0, 0755, true},
        {"overlay, a layer named through a last ..", makedev(0, 82), 0, 0755, false},
        {"one device, FUSE among its mounts", makedev(0, 48), 0, 0755, false},
        {"overlay, a lower layer on FUSE", makedev(0, 71), 0, 0755, false},
        {"overlay, the upper layer in a folder anyone may write", makedev(0, 72), 0, 0755, false},
        {"overlay, a layer named through a link", makedev(0, 73), 0, 0755, false},
        {"overlay, a relative layer", makedev(0, 74), 0, 0755, false},
        {"overlay, a layer missing", makedev(0, 75), 0, 0755, false},
        {"overlay, no lower layer", makedev(0, 76), 0, 0755, false},
        {"overlay, a layer named through ..", makedev(0, 77), 0, 0755, false},
        {"root's FUSE", makedev(0, 41), 0, 0755, false},
        {"a user's FUSE", makedev(0, 42), 0, 0755, false},
        {"FUSE block device on root's loop", fuseDisk.device(), 0, 0755, false},
        {"nfs", makedev(0, 44), 0, 0755, false},
        {"cifs", makedev(0, 45), 0, 0755, false},
        {"a kind not named", makedev(0, 46), 0, 0755, false},
        {"mounted only elsewhere", makedev(0, 99), 0, 0755, false},
    };
    if (partition.empty() || usersPartition.empty()) {
        std::cout << "the kernel made no partition of a loop device: partitions are not tried\n";
    } else {
        cases.push_back({"partition of a loop device, root's backing file",
                         parseDeviceText(partition), 0, 0755, true});
        cases.push_back({"partition of a loop device, a user's backing file",
                         parseDeviceText(usersPartition), 0, 0755, false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writableOnlyByRoot(fileStatus(c.device, c.owner, c.mode), "", mounts),
                  c.provable);
    }
}

// A loop device's backing file may change its owner or mode, or go, with no change of the mount
// table: each query looks at it again. And it must lie on a file system that passes itself, judged
// by the loop's own file, not by another found at its path.
TEST(ExecutableProofTest, ALoopDevicesBackingFileIsLookedAtAgainAtEachQuery) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    const std::string image = d + "/image";
    makeImage(image, 0644);
    TestSupport::LoopDevice loop(image, false, kReadOnly);
    if (!loop.valid()) {
        GTEST_SKIP() << "no loop device to bind: " << loop.error();
    }
    struct stat home {};
    ASSERT_EQ(::stat(d.c_str(), &home), 0);
    const std::string loopLine = "24 20 " + deviceText(loop.device()) + " / /a ro - ext4 " +
                                 loop.node() + " ro\n";
    writeFile(d + "/mountinfo", "20 1 " + deviceText(home.st_dev) + " / / rw - " +
                                    (major(home.st_dev) == 0 ? "tmpfs tmpfs" : "ext4 /dev/disk") +
                                    " rw\n" + loopLine);
    writeFile(d + "/elsewhere", loopLine);
    writeFile(d + "/on-fuse", "20 1 " + deviceText(home.st_dev) +
                                  " / / rw - fuse.mirror mirror rw,user_id=0\n" + loopLine);
    MountTable mounts(d + "/mountinfo");
    const struct stat file = fileStatus(loop.device(), 0, 0755);
    EXPECT_TRUE(writableOnlyByRoot(file, "", mounts));
    ASSERT_EQ(::chmod(image.c_str(), 0646), 0);
    EXPECT_FALSE(writableOnlyByRoot(file, "", mounts)) << "anyone may write it";
    ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
    EXPECT_TRUE(writableOnlyByRoot(file, "", mounts)) << "root's alone again";
    ASSERT_EQ(::chown(image.c_str(), 65534, 0), 0);
    EXPECT_FALSE(writableOnlyByRoot(file, "", mounts)) << "a user's";
    ASSERT_EQ(::chown(image.c_str(), 0, 0), 0);
    EXPECT_TRUE(writableOnlyByRoot(file, "", mounts)) << "root's again";
    // The first look takes the file at the path only when it is the one the loop device names by
    // device and inode: a file of root's bind-mounted over the path (the kernel names the loop's
    // file by where it lies, which a rename would follow), on a file system that passes and with
    // the same inode number (the first file of a fresh tmpfs each), must not stand for the loop's
    // own file, here on root's FUSE, even once the path shows that file again.
    TestSupport::Mounts held;
    for (const std::string name : {"/own", "/other"}) {
        ASSERT_EQ(::mkdir((d + name).c_str(), 0755), 0);
        ASSERT_EQ(::mount("tmpfs", (d + name).c_str(), "tmpfs", 0, "mode=0755"), 0)
            << std::strerror(errno);
        held.points.push_back(d + name);
        makeImage(d + name + "/image", 0644);
    }
    TestSupport::LoopDevice own(d + "/own/image", false, kReadOnly);
    ASSERT_TRUE(own.valid()) << own.error();
    struct stat ownStatus {};
    struct stat impostor {};
    ASSERT_EQ(::stat((d + "/own/image").c_str(), &ownStatus), 0);
    ASSERT_EQ(::mount((d + "/other/image").c_str(), (d + "/own/image").c_str(), nullptr, MS_BIND,
                      nullptr),
              0)
        << std::strerror(errno);
    held.points.push_back(d + "/own/image");
    ASSERT_EQ(::stat((d + "/own/image").c_str(), &impostor), 0);
    ASSERT_NE(ownStatus.st_dev, impostor.st_dev);
    if (ownStatus.st_ino != impostor.st_ino) {
        std::cout << "tmpfs numbers inodes across mounts: an impostor of the same inode number is "
                     "not tried\n";
    }
    writeFile(d + "/impostor-on-tmpfs",
              "20 1 " + deviceText(home.st_dev) + " / / rw - tmpfs tmpfs rw\n" + "21 20 " +
                  deviceText(ownStatus.st_dev) + " / " + d + "/own rw - fuse.mirror mirror rw\n" +
                  "22 20 " + deviceText(impostor.st_dev) + " / " + d +
                  "/other rw - tmpfs tmpfs rw\n" + "24 20 " + deviceText(own.device()) +
                  " / /a ro - ext4 " + own.node() + " ro\n");
    MountTable table(d + "/impostor-on-tmpfs");
    const struct stat ownFile = fileStatus(own.device(), 0, 0755);
    EXPECT_FALSE(writableOnlyByRoot(ownFile, "", table)) << "another file at the path";
    ASSERT_EQ(::umount2((d + "/own/image").c_str(), 0), 0) << std::strerror(errno);
    held.points.pop_back();
    EXPECT_FALSE(writableOnlyByRoot(ownFile, "", table)) << "the loop's own file, on FUSE";
    // Renamed, with another file of root's in its place: the path no longer shows the file.
    ASSERT_EQ(::rename(image.c_str(), (d + "/moved").c_str()), 0);
    makeImage(image, 0644);
    EXPECT_FALSE(writableOnlyByRoot(file, "", mounts)) << "another file at its path";

    MountTable elsewhere(d + "/elsewhere");
    EXPECT_FALSE(writableOnlyByRoot(file, "", elsewhere)) << "backing file's file system not known";
    MountTable onFuse(d + "/on-fuse");
    EXPECT_FALSE(writableOnlyByRoot(file, "", onFuse)) << "backing file on FUSE";
}

// A block device with no device behind it passes only as one of the kernel's own memory disks,
// known by the driver the kernel registered its major for (zram; brd, as "ramdisk"), in the
// kernel's register of block majors and not of character ones; a zram device only while it writes
// no page back to another device. A network block device, one served from user space, an unbound
// loop device and a device that only copies zram's own files in sysfs fail, as does every device
// when the register cannot be read.
TEST(ExecutableProofTest, OfTheDevicesThatNoHardwareBacksOnlyTheKernelsMemoryDisksPass) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    const std::string sys = d + "/block";
    ASSERT_EQ(::mkdir(sys.c_str(), 0755), 0);
    writeFile(d + "/devices", "Character devices:\n  1 mem\n249 zram\n\nBlock devices:\n"
                              "  1 ramdisk\n  7 loop\n 43 nbd\n250 zram\n251 ublkb\n"
                              "252 zramx\n");
    const std::vector<std::pair<std::string, bool>> cases = {
        {"250:0", true},   // zram
        {"250:1", true},   // zram that writes no page back
        {"250:2", false},  // zram that writes pages back to another device
        {"250:3", false},  // zram whose write-back device cannot be read
        {"1:0", true},     // brd
        {"43:0", false},   // a network block device
        {"43:1", false},   // one with zram's own files in sysfs
        {"251:0", false},  // a block device served from user space
        {"252:0", false},  // a driver whose name only begins as zram's
        {"249:0", false},  // zram's number among the character devices
        {"7:9", false},    // an unbound loop device
        {"253:0", false},  // a major no driver registered
    };
    for (const auto& [number, provable] : cases) {
        ASSERT_EQ(::mkdir((sys + "/" + number).c_str(), 0755), 0);
    }
    writeFile(sys + "/250:1/backing_dev", "none\n");
    writeFile(sys + "/250:2/backing_dev", "/dev/vdb\n");
    ASSERT_EQ(::mkdir((sys + "/250:3/backing_dev").c_str(), 0755), 0);
    writeFile(sys + "/43:1/comp_algorithm", "lzo-rle [lz4]\n");
    writeFile(sys + "/43:1/disksize", "0\n");
    writeFile(sys + "/43:1/backing_dev", "none\n");
    ASSERT_EQ(::mkdir((sys + "/7:9/loop").c_str(), 0755), 0);
    std::string lines = "20 1 0:50 / / rw - tmpfs tmpfs rw\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        lines += std::to_string(30 + i) + " 20 " + cases[i].first + " / /m" + std::to_string(i) +
                 " rw - ext4 /dev/x" + std::to_string(i) + " rw\n";
    }
    writeFile(d + "/mountinfo", lines);
    MountTable mounts(d + "/mountinfo", sys, d + "/devices");
    MountTable unregistered(d + "/mountinfo", sys, d + "/missing");
    for (const auto& [number, provable] : cases) {
        SCOPED_TRACE(number);
        const struct stat file = fileStatus(parseDeviceText(number), 0, 0755);
        EXPECT_EQ(writableOnlyByRoot(file, "", mounts), provable);
        EXPECT_FALSE(writableOnlyByRoot(file, "", unregistered));
    }

    // The kernel's own: a zram device of the test's, and brd's first disk where brd is loaded.
    TestSupport::ZramDevice zram(16 << 20);
    std::vector<std::pair<std::string, uint64_t>> real;
    if (zram.valid()) {
        real.emplace_back(zram.node(), zram.device());
    } else {
        std::cout << zram.error() << ": a real zram device is not tried\n";
    }
    struct stat ram {};
    if (::stat("/dev/ram0", &ram) == 0 && S_ISBLK(ram.st_mode)) {
        real.emplace_back("/dev/ram0", ram.st_rdev);
    } else {
        std::cout << "brd is not loaded (no /dev/ram0): a real brd disk is not tried\n";
    }
    if (real.empty()) {
        return;
    }
    lines = "20 1 0:50 / / rw - tmpfs tmpfs rw\n";
    for (size_t i = 0; i < real.size(); ++i) {
        lines += std::to_string(30 + i) + " 20 " + deviceText(real[i].second) + " / /r" +
                 std::to_string(i) + " rw - ext4 " + real[i].first + " rw\n";
    }
    writeFile(d + "/real-mountinfo", lines);
    MountTable host(d + "/real-mountinfo");
    MountTable noRegister(d + "/real-mountinfo", "/sys/dev/block", d + "/missing");
    for (const auto& [node, device] : real) {
        SCOPED_TRACE(node);
        EXPECT_TRUE(writableOnlyByRoot(fileStatus(device, 0, 0755), "", host));
        EXPECT_FALSE(writableOnlyByRoot(fileStatus(device, 0, 0755), "", noRegister));
    }
}

// How a process of a user's holds a file open for writing: by a descriptor, by a writable shared
// mapping whose descriptor is closed, or by a descriptor in flight in a unix socket that nobody
// reads; or, for a control, by a descriptor open for reading only.
enum class Holding { Descriptor, SharedMapping, InFlight, ReadOnly };

// A child process, as `nobody`, that holds `path` as `how` says until the object goes.
class HeldFile {
public:
    HeldFile(const std::string& path, Holding how) {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
                ::_exit(2);
            }
            const int fd = ::open(path.c_str(), how == Holding::ReadOnly ? O_RDONLY : O_RDWR);
            int sockets[2];
            if (fd < 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
                ::_exit(3);
            }
            if (how == Holding::SharedMapping &&
                ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED) {
                ::_exit(4);
            }
            if (how == Holding::InFlight) {
                char byte = 'x';
                struct iovec data {&byte, 1};
                alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
                struct msghdr message {};
                message.msg_iov = &data;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                struct cmsghdr* rights = CMSG_FIRSTHDR(&message);
                rights->cmsg_level = SOL_SOCKET;
                rights->cmsg_type = SCM_RIGHTS;
                rights->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
                if (::sendmsg(sockets[0], &message, 0) != 1) {
                    ::_exit(5);
                }
            }
            if (how == Holding::SharedMapping || how == Holding::InFlight) {
                ::close(fd);
            }
            char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1) {
                ::_exit(6);
            }
            (void)::read(release[0], &byte, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char byte = 0;
        held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~HeldFile() {
        if (release_ >= 0) {
            ::close(release_);
        }
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// A mount table, as <folder>/mountinfo, of the file system holding `folder` at / and `loop`'s
// ext4 read-only at /a.
void writeLoopMountInfo(const std::string& folder, const TestSupport::LoopDevice& loop) {
    struct stat home {};
    ASSERT_EQ(::stat(folder.c_str(), &home), 0);
    writeFile(folder + "/mountinfo",
              "20 1 " + deviceText(home.st_dev) + " / / rw - " +
                  (major(home.st_dev) == 0 ? "tmpfs tmpfs" : "ext4 /dev/disk") + " rw\n24 20 " +
                  deviceText(loop.device()) + " / /a ro - ext4 " + loop.node() + " ro\n");
}

// Owner and mode say who may open a file for writing from now on, not who holds it open already:
// a loop device's backing file passes only while the kernel counts no writer of it, however the
// writer holds it (a descriptor opened before root took the file over, a writable shared mapping
// that outlived its descriptor, a descriptor in flight in a unix socket) and whoever it is (a loop
// device bound read-write holds its file itself). Each query looks again, and the look leaves
// the file free for a writer's open.
TEST(ExecutableProofTest, ALoopDevicesBackingFilePassesOnlyWhileNoOneHoldsItOpenForWriting) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    const std::string image = d + "/image";
    makeImage(image, 0644);
    TestSupport::LoopDevice loop(image, false, kReadOnly);
    if (!loop.valid()) {
        GTEST_SKIP() << "no loop device to bind: " << loop.error();
    }
    ASSERT_NO_FATAL_FAILURE(writeLoopMountInfo(d, loop));
    MountTable mounts(d + "/mountinfo");
    const struct stat file = fileStatus(loop.device(), 0, 0755);
    const auto writerMayOpen = [&] {
        // A lease left behind would turn this open away (or, without O_NONBLOCK, keep it waiting).
        const int fd = ::open(image.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        }
        return fd >= 0;
    };
    ASSERT_TRUE(writableOnlyByRoot(file, "", mounts));
    EXPECT_TRUE(writerMayOpen());
    const struct {
        const char* name;
        Holding how;
        bool provable;
    } cases[] = {
        {"a descriptor opened before", Holding::Descriptor, false},
        {"a writable shared mapping, its descriptor closed", Holding::SharedMapping, false},
        {"a descriptor in flight in a unix socket", Holding::InFlight, false},
        {"a descriptor open for reading only", Holding::ReadOnly, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Anyone's to open, then root's alone while the user still holds it.
        ASSERT_EQ(::chmod(image.c_str(), 0666), 0);
        {
            HeldFile held(image, c.how);
            ASSERT_TRUE(held.held());
            ASSERT_EQ(::chmod(image.c_str(), 0600), 0);
            EXPECT_EQ(writableOnlyByRoot(file, "", mounts), c.provable);
            EXPECT_TRUE(writerMayOpen());
        }
        // A descriptor in flight goes with the last socket, which the kernel may let go of
        // a little after the process ended.
        EXPECT_TRUE(TestSupport::waitUntil([&] { return writableOnlyByRoot(file, "", mounts); },
                                           std::chrono::seconds(10)))
            << "let go";
    }
    {
        SCOPED_TRACE("a loop device bound read-write");
        TestSupport::LoopDevice writable(image);
        ASSERT_TRUE(writable.valid()) << writable.error();
        EXPECT_FALSE(writableOnlyByRoot(file, "", mounts));
    }
    // A loop device still opened (by udev's probe, say) is unbound once the last one closes it.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return writableOnlyByRoot(file, "", mounts); },
                                       std::chrono::seconds(10)))
        << "unbound";
}

// The look at a backing file takes a lease, which a writer's open that comes meanwhile breaks: the
// kernel then signals the lease's holder, here the test's process, as it would the agent. A writer
// that keeps opening the file meets the lease now and then (its open, not waiting, is turned away)
// and the process lives on: the signal is one whose default is to be ignored.
TEST(ExecutableProofTest, AWriterThatMeetsTheLookAtABackingFileLeavesTheLookerRunning) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    const std::string image = d + "/image";
    makeImage(image, 0644);
    TestSupport::LoopDevice loop(image, false, kReadOnly);
    if (!loop.valid()) {
        GTEST_SKIP() << "no loop device to bind: " << loop.error();
    }
    ASSERT_NO_FATAL_FAILURE(writeLoopMountInfo(d, loop));
    MountTable mounts(d + "/mountinfo");
    const struct stat file = fileStatus(loop.device(), 0, 0755);
    std::atomic<bool> stop{false};
    std::atomic<int> turnedAway{0};
    std::thread writer([&] {
        while (!stop.load() && turnedAway.load() < 3) {
            const int fd = ::open(image.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            } else if (errno == EWOULDBLOCK) {
                ++turnedAway;
            }
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (turnedAway.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        (void)writableOnlyByRoot(file, "", mounts);
    }
    stop = true;
    writer.join();
    EXPECT_GE(turnedAway.load(), 1) << "the writer never met the lease";
    EXPECT_TRUE(writableOnlyByRoot(file, "", mounts)) << "the writer gone";
}

// A folder of block devices by number, made up in the form of sysfs's /sys/dev/block: a disk the
// kernel drives has a `device`; a device stacked on others (device mapper, software RAID) names
// each of them, by number, under `slaves`; a partition is a folder marked `partition` in its
// disk's.
void makeDisk(const std::string& root, const std::string& number) {
    ASSERT_EQ(::mkdir((root + "/" + number).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/" + number + "/device").c_str(), 0755), 0);
}

void makePartition(const std::string& root, const std::string& number, const std::string& disk,
                   bool driven) {
    const std::string folder = root + "/disk-" + number;
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    writeFile(folder + "/dev", disk + "\n");
    if (driven) {
        ASSERT_EQ(::mkdir((folder + "/device").c_str(), 0755), 0);
    }
    ASSERT_EQ(::mkdir((folder + "/p1").c_str(), 0755), 0);
    writeFile(folder + "/p1/partition", "1\n");
    ASSERT_EQ(::symlink(("disk-" + number + "/p1").c_str(), (root + "/" + number).c_str()), 0);
}

void makeStacked(const std::string& root, const std::string& number,
                 const std::vector<std::string>& under) {
    const std::string slaves = root + "/" + number + "/slaves";
    ASSERT_EQ(::mkdir((root + "/" + number).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(slaves.c_str(), 0755), 0);
    for (size_t i = 0; i < under.size(); ++i) {
        const std::string slave = slaves + "/s" + std::to_string(i);
        ASSERT_EQ(::mkdir(slave.c_str(), 0755), 0);
        if (!under[i].empty()) {  // empty: a device whose number cannot be read
            writeFile(slave + "/dev", under[i] + "\n");
        }
    }
}

// A partition holds what its disk holds, a device stacked on others only what they all hold, and
// stacks are followed only so deep: seven devices stacked on a disk still give digests, eight do
// not, nor does a stack that loops.
TEST(ExecutableProofTest, AStackedDevicePassesOnlyIfEveryDeviceUnderItDoesAndOnlySoDeep) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    const std::string sys = d + "/block";
    ASSERT_EQ(::mkdir(sys.c_str(), 0755), 0);
    makeDisk(sys, "240:0");
    ASSERT_EQ(::mkdir((sys + "/240:1").c_str(), 0755), 0);  // made up by software: no device
    makeStacked(sys, "241:0", {"240:0"});
    makeStacked(sys, "241:1", {"240:0", "240:1"});
    makeStacked(sys, "241:2", {"240:0", ""});
    makeStacked(sys, "241:3", {});
    makeStacked(sys, "241:4", {"241:5"});
    makeStacked(sys, "241:5", {"241:4"});
    makeStacked(sys, "241:6", {});
    ASSERT_EQ(::mkdir((sys + "/241:6/slaves/s0").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((sys + "/241:6/slaves/s0/dev").c_str(), 0755), 0);  // no file to read
    makePartition(sys, "245:1", "245:0", true);
    makePartition(sys, "246:1", "246:0", false);
    makePartition(sys, "247:1", "not a number", true);
    // A loop device whose node in /dev, as its uevent names it, is another device.
    ASSERT_EQ(::mkdir((sys + "/248:0").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((sys + "/248:0/loop").c_str(), 0755), 0);
    makeImage(d + "/elsewhere.img", 0644);
    writeFile(sys + "/248:0/loop/backing_file", d + "/elsewhere.img\n");
    writeFile(sys + "/248:0/uevent", "MAJOR=248\nMINOR=0\nDEVNAME=null\nDEVTYPE=disk\n");
    // 242:k stands on 242:(k-1), and 242:1 on the disk: k devices stacked on it.
    for (int k = 1; k <= 8; ++k) {
        makeStacked(sys, "242:" + std::to_string(k),
                    {k == 1 ? "240:0" : "242:" + std::to_string(k - 1)});
    }
    struct stat home {};
    ASSERT_EQ(::stat(d.c_str(), &home), 0);
    std::vector<std::pair<std::string, bool>> cases = {
        {"240:0", true},   // the disk itself
        {"240:1", false},  // a device that only software makes up
        {"241:0", true},   // on the disk
        {"241:1", false},  // on the disk and on a made-up device
        {"241:2", false},  // on the disk and on a device whose number cannot be read
        {"241:3", false},  // on nothing, and no disk of its own
        {"241:4", false},  // on a device that stands on it
        {"241:6", false},  // on a device whose number is no file that can be read
        {"245:1", true},   // a partition of a disk
        {"246:1", false},  // a partition of a made-up device
        {"247:1", false},  // a partition of a disk whose number cannot be read
        {"248:0", false},  // a loop device that its node does not show
        {"242:7", true},
        {"242:8", false},
    };
    // The same over loop devices, whose backing files lie on the folder's file system: one of
    // root's, one of a user's, and root's again under six stacked devices and under seven (a loop
    // device's backing file is one more file system down).
    makeImage(d + "/roots.img", 0644);
    makeImage(d + "/users.img", 0644);
    ASSERT_EQ(::chown((d + "/users.img").c_str(), 65534, 65534), 0);
    TestSupport::LoopDevice roots(d + "/roots.img", false, kReadOnly);
    TestSupport::LoopDevice users(d + "/users.img", false, kReadOnly);
    if (!roots.valid() || !users.valid()) {
        std::cout << "no loop device to bind (" << roots.error() << users.error()
                  << "): devices stacked on loop devices are not tried\n";
    } else {
        for (const TestSupport::LoopDevice* loop : {&roots, &users}) {
            const std::string number = deviceText(loop->device());
            ASSERT_EQ(::symlink(("/sys/dev/block/" + number).c_str(), (sys + "/" + number).c_str()),
                      0);
        }
        makeStacked(sys, "243:0", {deviceText(roots.device())});
        makeStacked(sys, "243:1", {deviceText(roots.device()), deviceText(users.device())});
        for (int k = 1; k <= 7; ++k) {
            makeStacked(sys, "244:" + std::to_string(k),
                        {k == 1 ? deviceText(roots.device()) : "244:" + std::to_string(k - 1)});
        }
        cases.insert(cases.end(),
                     {{"243:0", true}, {"243:1", false}, {"244:6", true}, {"244:7", false}});
    }
    std::string lines = "20 1 " + deviceText(home.st_dev) + " / / rw - tmpfs tmpfs rw\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        lines += std::to_string(30 + i) + " 20 " + cases[i].first + " / /m" + std::to_string(i) +
                 " ro - ext4 /dev/x" + std::to_string(i) + " ro\n";
    }
    writeFile(d + "/mountinfo", lines);
    MountTable mounts(d + "/mountinfo", sys);
    for (const auto& [number, provable] : cases) {
        SCOPED_TRACE(number);
        mounts.reload();  // a loop device already judged is not followed down again
        EXPECT_EQ(writableOnlyByRoot(fileStatus(parseDeviceText(number), 0, 0755), "", mounts),
                  provable);
    }

    // An overlay's layer is one file system further down: an overlay whose layer lies on a disk
    // under four stacked devices still gives digests, under five it does not.
    if (major(home.st_dev) == 0) {
        std::cout << "the folder's file system has no disk of its own: overlays are not tried\n";
        return;
    }
    ASSERT_EQ(::mkdir((d + "/lower").c_str(), 0755), 0);
    makeStacked(sys, "home-on-4", {"242:4"});
    makeStacked(sys, "home-on-5", {"242:5"});
    writeFile(d + "/overlay-mountinfo", "20 1 " + deviceText(home.st_dev) +
                                            " / / rw - ext4 /dev/disk rw\n" +
                                            "30 20 0:90 / /o rw - overlay overlay rw,lowerdir=" +
                                            d + "/lower\n");
    MountTable overlay(d + "/overlay-mountinfo", sys);
    const std::string homeDisk = sys + "/" + deviceText(home.st_dev);
    for (const auto& [under, provable] : {std::pair{"home-on-4", true}, {"home-on-5", false}}) {
        SCOPED_TRACE(under);
        ::unlink(homeDisk.c_str());
        ASSERT_EQ(::symlink(under, homeDisk.c_str()), 0);
        overlay.reload();
        EXPECT_EQ(writableOnlyByRoot(fileStatus(makedev(0, 90), 0, 0755), "", overlay), provable);
    }
}

// The real thing: a device-mapper disk over a loop device holds what the loop device holds.
TEST(ExecutableProofTest, ADeviceMapperDiskOverALoopDeviceGivesDigestsOnlyWhileItsImageIsRoots) {
    std::ifstream misc("/proc/misc");
    bool mapper = false;
    for (std::string line; std::getline(misc, line);) {
        mapper = mapper || line.find(" device-mapper") != std::string::npos;
    }
    if (!mapper) {
        GTEST_SKIP() << "no device-mapper driver in this kernel";
    }
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    const std::string image = d + "/disk.img";
    makeImage(image, 0644);
    TestSupport::LoopDevice loop(image, false, kReadOnly);
    if (!loop.valid()) {
        GTEST_SKIP() << "no loop device to bind: " << loop.error();
    }
    const std::string name = "ombrel-test-" + std::to_string(::getpid());
    int status = -1;
    if (TestSupport::runProgram({"dmsetup", "create", "--noudevsync", "--readonly", name, "--table",
                                 "0 2048 linear " + loop.node() + " 0"},
                                &status) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        GTEST_SKIP() << "dmsetup could not make a device (status " << status << ")";
    }
    struct Removal {
        std::string name;
        ~Removal() { TestSupport::runProgram({"dmsetup", "remove", "--noudevsync", name}); }
    } removal{name};
    std::string number;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
        std::ifstream named(entry.path() / "dm" / "name");
        std::string found;
        if (named >> found && found == name) {
            std::ifstream(entry.path() / "dev") >> number;
        }
    }
    ASSERT_FALSE(number.empty()) << "no device named " << name << " in /sys/block";
    struct stat home {};
    ASSERT_EQ(::stat(d.c_str(), &home), 0);
    writeFile(d + "/mountinfo", "20 1 " + deviceText(home.st_dev) + " / / rw - tmpfs tmpfs rw\n" +
                                    "30 20 " + number + " / /m ro - ext4 /dev/mapper/" + name +
                                    " ro\n");
    MountTable mounts(d + "/mountinfo");
    const struct stat file = fileStatus(parseDeviceText(number), 0, 0755);
    EXPECT_TRUE(writableOnlyByRoot(file, "", mounts));
    ASSERT_EQ(::chown(image.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(writableOnlyByRoot(file, "", mounts)) << "the image is a user's";
}

// A file whose device is not in the table (btrfs's subvolumes) is judged by the mount it was
// reached through, and only when the path still names that very file, by device and inode.
TEST(ExecutableProofTest, AFileOfADeviceNotInTheTableIsJudgedByItsMountOnlyWhenThePathNamesIt) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    const std::string path = d + "/program";
    makeImage(path, 0755, 16);
    struct stat real {};
    struct statx sx {};
    ASSERT_EQ(::stat(path.c_str(), &real), 0);
    ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx), 0);
    ASSERT_NE(sx.stx_mask & STATX_MNT_ID, 0u);
    // Its mount, with a device number of the mount's own that is not the file's.
    writeFile(d + "/mountinfo",
              std::to_string(sx.stx_mnt_id) + " 1 0:1048000 / / rw - tmpfs tmpfs rw\n");
    MountTable mounts(d + "/mountinfo");
    ASSERT_LT(minor(real.st_dev) + 1, 1048000u);
    EXPECT_TRUE(writableOnlyByRoot(real, path, mounts));
    struct stat otherInode = real;
    otherInode.st_ino += 1;
    EXPECT_FALSE(writableOnlyByRoot(otherInode, path, mounts)) << "another inode";
    struct stat otherMajor = real;
    otherMajor.st_dev = makedev(major(real.st_dev) + 1, minor(real.st_dev));
    EXPECT_FALSE(writableOnlyByRoot(otherMajor, path, mounts)) << "another device's major";
    struct stat otherMinor = real;
    otherMinor.st_dev = makedev(major(real.st_dev), minor(real.st_dev) + 1);
    EXPECT_FALSE(writableOnlyByRoot(otherMinor, path, mounts)) << "another device's minor";
    EXPECT_FALSE(writableOnlyByRoot(real, "", mounts)) << "no path";
    EXPECT_FALSE(writableOnlyByRoot(real, d + "/missing", mounts)) << "a path that names nothing";
    Mount kind = Mount::HostOnly;
    EXPECT_TRUE(mounts.kindOf(makedev(0, 1047999), sx.stx_mnt_id, kind)) << "known by its mount";
    EXPECT_FALSE(mounts.kindOf(makedev(0, 1047999), sx.stx_mnt_id + 1, kind))
        << "neither its device nor its mount in the table";
}

// The super block's device of an open file comes from the mount the kernel names for the
// descriptor, as the table shows that mount; a mount the table does not hold tells nothing.
TEST(ExecutableProofTest, AnOpenFilesSuperBlockIsTheDeviceOfItsMountInTheTable) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    const std::string path = d + "/program";
    makeImage(path, 0755, 16);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct statx sx {};
    ASSERT_EQ(::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx), 0);
    ASSERT_NE(sx.stx_mask & STATX_MNT_ID, 0u);
    const uint64_t shown = makedev(0, 1048000);
    writeFile(d + "/mountinfo",
              "1 0 0:1047999 / / rw - tmpfs tmpfs rw\n" + std::to_string(sx.stx_mnt_id) + " 1 " +
                  deviceText(shown) + " / /a rw - btrfs /dev/disk rw\n");
    writeFile(d + "/without", "1 0 0:1047999 / / rw - tmpfs tmpfs rw\n");
    MountTable mounts(d + "/mountinfo");
    MountTable without(d + "/without");
    EXPECT_EQ(superBlockDevice(fd, mounts), shown);
    EXPECT_EQ(superBlockDevice(fd, without), 0u) << "its mount not in the table";
    EXPECT_EQ(superBlockDevice(-1, mounts), 0u) << "no file";
    EXPECT_FALSE(mounts.listedOnDevice(1, makedev(0, 1047999)))
        << "a table read as text knows no unique ids";
    EXPECT_TRUE(mounts.mountsOfDevice(makedev(0, 1047999)).empty());
    uint64_t device = 0;
    EXPECT_FALSE(mounts.deviceOfMount(0, device)) << "no mount";
    EXPECT_TRUE(mounts.deviceOfMount(1, device) && device == makedev(0, 1047999))
        << "the table's first mount";
    ::close(fd);
}

// The real thing: an ext4 image loop-mounted read-only, and an overlay whose lower layer is on it.
// A user who may write the image may write what they hold behind the kernel's back.
TEST(ExecutableProofTest, ALoopMountedImageAndAnOverlayOnItGiveDigestsOnlyWhileTheImageIsRoots) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    const std::string image = d + "/image";
    ASSERT_EQ(::mkdir((d + "/content").c_str(), 0755), 0);
    makeImage(d + "/content/program", 0755, 4096);
    makeImage(image, 0644, 8 << 20);
    int status = -1;
    if (TestSupport::runProgram({"mkfs.ext4", "-q", "-F", "-d", d + "/content", image}, &status) <
            0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        GTEST_SKIP() << "mkfs.ext4 could not make the image (status " << status << ")";
    }
    TestSupport::LoopDevice loop(image, false, kReadOnly);
    if (!loop.valid()) {
        GTEST_SKIP() << "no loop device to bind: " << loop.error();
    }
    for (const char* folder : {"mnt", "upper", "work", "merged"}) {
        ASSERT_EQ(::mkdir((d + "/" + folder).c_str(), 0755), 0);
    }
    // In a mount namespace of its own, so that the test's own table is untouched.
    const std::string failure = TestSupport::runInChildProcess([&]() -> std::string {
        if (!makePrivateMounts()) {
            return "no mount namespace of its own";
        }
        if (::mount(loop.node().c_str(), (d + "/mnt").c_str(), "ext4", MS_RDONLY, nullptr) != 0) {
            return std::string("mount of the image: ") + std::strerror(errno);
        }
        const std::string layers = "lowerdir=" + d + "/mnt,upperdir=" + d + "/upper,workdir=" + d +
                                   "/work";
        if (::mount("overlay", (d + "/merged").c_str(), "overlay", 0, layers.c_str()) != 0) {
            return std::string("mount of the overlay: ") + std::strerror(errno);
        }
        MountTable mounts("/proc/self/mountinfo");
        std::string failed;
        const auto expect = [&](bool provable, const char* what) {
            for (const char* folder : {"/mnt/program", "/merged/program"}) {
                struct stat st {};
                if (::stat((d + folder).c_str(), &st) != 0) {
                    failed += std::string(folder) + " missing; ";
                } else if (writableOnlyByRoot(st, d + folder, mounts) != provable) {
                    failed += std::string(folder) + (provable ? " not provable " : " provable ") +
                              what + "; ";
                }
            }
        };
        expect(true, "with root's image");
        ::chmod(image.c_str(), 0666);
        expect(false, "with an image anyone may write");
        ::chmod(image.c_str(), 0644);
        ::chown(image.c_str(), 65534, 65534);
        expect(false, "with a user's image");
        ::chown(image.c_str(), 0, 0);
        expect(true, "with root's image again");
        ::umount((d + "/merged").c_str());
        ::umount((d + "/mnt").c_str());
        return failed;
    });
    EXPECT_EQ(failure, "");
}

// A table read again judges its file systems anew: a device number is given to another file
// system once its own is gone.
TEST(ExecutableProofTest, ATableReadAgainJudgesItsFileSystemsAnew) {
    TestSupport::TempDir dir;
    const std::string table = (dir / "mountinfo").string();
    writeFile(table, "22 1 0:44 / /a rw - tmpfs tmpfs rw\n");
    MountTable mounts(table);
    const struct stat file = fileStatus(makedev(0, 44), 0, 0755);
    EXPECT_TRUE(writableOnlyByRoot(file, "", mounts));
    writeFile(table, "23 1 0:44 / /a rw - fuse.x x rw,user_id=0\n");
    mounts.reload();
    EXPECT_FALSE(writableOnlyByRoot(file, "", mounts));
}

// The agent's table follows mounts made after it was first read, without being told.
TEST(ExecutableProofTest, TheAgentsMountTableFollowsMountsAsTheyCome) {
    TestSupport::TempDir dir;
    const std::string point = (dir / "point").string();
    ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
    // In a child of a mount namespace of its own, so that the test's own table is untouched.
    const pid_t child = ::fork();
    if (child == 0) {
        if (!makePrivateMounts()) {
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
    EXPECT_EQ(TestSupport::endOfChild(child), "");
}

// A group of queries asks the change notice at its first query and at its end: a change made
// before the group is read at its first query, one made within it makes the group's verdicts
// void, and a group of one query is judged as that query alone.
TEST(ExecutableProofTest, AGroupOfQueriesStandsOnlyIfTheTableHeldThroughout) {
    TestSupport::TempDir dir;
    const std::string point = (dir / "point").string();
    ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (!makePrivateMounts()) {
            ::_exit(10);
        }
        MountTable mounts("/proc/self/mountinfo");
        struct stat disk {};
        if (::stat(point.c_str(), &disk) != 0) {
            ::_exit(11);
        }
        mounts.beginGroup();
        if (!writableOnlyByRoot(disk, "", mounts) || !writableOnlyByRoot(disk, "", mounts) ||
            !mounts.endGroup()) {
            ::_exit(12);  // nothing changed
        }
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            ::_exit(13);
        }
        struct stat first {};
        if (::stat(point.c_str(), &first) != 0) {
            ::_exit(14);
        }
        mounts.beginGroup();
        if (!writableOnlyByRoot(first, "", mounts) || !writableOnlyByRoot(disk, "", mounts) ||
            !mounts.endGroup()) {
            ::_exit(15);  // mounted before the group
        }
        const std::string inner = point + "/inner";
        struct stat second {};
        mounts.beginGroup();
        if (!writableOnlyByRoot(disk, "", mounts) || ::mkdir(inner.c_str(), 0755) != 0 ||
            ::mount("tmpfs", inner.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            ::stat(inner.c_str(), &second) != 0) {
            ::_exit(16);
        }
        // Within the group the table is not read again, and the group does not stand.
        const bool seenWithin = writableOnlyByRoot(second, "", mounts);
        if (seenWithin || mounts.endGroup()) {
            ::_exit(seenWithin ? 17 : 18);
        }
        if (!writableOnlyByRoot(second, "", mounts) || ::umount(inner.c_str()) != 0) {
            ::_exit(19);
        }
        mounts.beginGroup();
        const bool goneSeen = writableOnlyByRoot(second, "", mounts);
        ::_exit(goneSeen ? 20 : !mounts.endGroup() ? 21 : ::umount(point.c_str()) != 0 ? 22 : 0);
    }
    EXPECT_EQ(TestSupport::endOfChild(child), "");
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
