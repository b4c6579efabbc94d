#pragma once

#include <time.h>

#include <cstdint>
#include <string>

namespace abschema {

// Where a process ran when it executed its program: in the agent's own mount namespace and with
// the agent's root (Agent), or not (Other); Unknown when it had gone before that could be read.
enum class ExecutableView : uint8_t { Unknown = 0, Agent = 1, Other = 2 };

// One process as the records describe it: embedded in process, ptrace, volume and packet-socket
// records. Builders that know only the identity fill pid, processKey and createTime.
struct ProcessData {
    int64_t pid = 0;
    uint64_t processKey = 0;  // the process's ProcessKey
    int64_t parentPid = 0;
    uint64_t parentKey = 0;  // 0 when no parent is known
    std::string exePath;
    // The executable file as the capture saw it at an execution: its inode and its change and
    // modification times in ns since the epoch; 0 when not known (records of other sources). On
    // newer kernels only the seconds and the low 31 bits of the nanoseconds are defined in the
    // times: compare them with a file's times through isCapturedTime.
    uint64_t exeInode = 0;
    uint64_t exeChangeTime = 0;
    uint64_t exeModifyTime = 0;
    // Read at the exec, for records of executions; the path names the executable in the agent's
    // own view only when the process ran in it.
    ExecutableView exeView = ExecutableView::Unknown;
    // The device of the executable, as the capture's exec event gave it (st_dev's encoding); 0
    // when not known (a driver that does not send it). Two file systems can each hold a file of
    // the same inode number and change time, so only the device tells a file found by path from
    // the one that ran.
    uint64_t exeDevice = 0;
    // The inode-number space of the executable within its file system, as the exec event gave it
    // with the device: a btrfs subvolume's id, 0 elsewhere. One btrfs numbers the inodes of each
    // subvolume afresh, so device, inode and change time name one file only within one.
    uint64_t exeSubvolume = 0;
    // The unique id of the mount the executable was executed through and its inode's generation,
    // as the exec event gave them with the device (each 0 when not known: a kernel before 6.8
    // gives no unique mount id, a driver that does not send them neither). A block device keeps
    // its number when another file system is put on it; a unique mount id is never given again
    // and a mount holds its file system while it lives.
    uint64_t exeMountId = 0;
    uint32_t exeGeneration = 0;
    std::string exeSha256;    // lower-case hexadecimal; filled by the process sink
    uint64_t createTime = 0;  // ns since the epoch
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string cgroups;       // "cpuset:<path>" or empty
    int64_t containedPid = 0;  // process group id inside the process's own pid namespace
};

// Whether a time the capture took of an executable (`exeChangeTime`, `exeModifyTime`) is `time`,
// a file's status time. On kernels that keep an inode's nanoseconds apart from its seconds, the
// capture library reads them into the low half of a wider field whose high half it leaves
// undefined, with the kernel's "time was queried" flag in bit 31: there the value is seconds *
// 10^9 plus a number whose low 31 bits are the nanoseconds. Those bits are compared, which holds
// for an exact value as well; another second shifts them (only a multiple of 2^22 seconds, about
// 48 days, leaves them as they were).
inline bool isCapturedTime(uint64_t captured, const struct timespec& time) {
    const uint64_t rest = captured - static_cast<uint64_t>(time.tv_sec) * 1'000'000'000u;
    return (rest & 0x7FFFFFFFu) == static_cast<uint64_t>(time.tv_nsec);
}

}  // namespace abschema
