#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/non_copyable.h"

// The agent's own mount table, as the executable proof needs it: which file systems' bytes change
// only through this host's kernel (see executable_proof.h, rule 3, for why that matters). A block
// device passes when the kernel drives a device behind it, when it is one of the kernel's own
// memory disks (zram, brd: known by the driver the kernel registered its major number for, not by
// a mark that software could copy; a zram device that writes pages back to another device keeps
// bytes there, and fails), or when it stacks on such devices alone; a loop device only while its
// backing file is root's alone. Every other device that software makes up (a network block device,
// one served from user space, an unbound loop device) fails.
namespace ExecutableProof {

// Root's, and no write bit for anyone else.
bool rootsAlone(const struct stat& st);


// What the proof may say of the bytes of a file system's files; the order is from most trusted.
enum class Mount : uint8_t {
    HostOnly,  // they change only through this host's kernel: a running program's cannot
    Stacked,   // an overlay of such file systems: a lower file can be written behind the program
    Unproven,  // anything else
};

// The file systems mounted in the agent's own mount namespace, by device and by mount id,
// read again whenever the kernel says the table changed. A file system's kind is judged at its
// first query after a change and kept; a loop device's backing file may change its owner or mode,
// or be opened for writing by one who held it before, with no change of the table, so that file is
// looked at again at each query (by its identity, without going to any file system's server: a
// few system calls whatever the number of processes, for loop devices alone).
//
// Threads: any; one lock around the table.
class MountTable : NonCopyable {
public:
    // The agent's own.
    static MountTable& agent();

    // `path`: a mount table in the format of /proc/self/mountinfo; `blockDevices`: the folder of
    // block devices by number, as /sys/dev/block; `blockDrivers`: the kernel's register of device
    // numbers by driver, as /proc/devices.
    explicit MountTable(std::string path, std::string blockDevices = "/sys/dev/block",
                        std::string blockDrivers = "/proc/devices");
    ~MountTable();

    // The kind of the file system of device `device`, or of mount `mountId` (0: none known); false
    // when neither is in the table.
    [[nodiscard]] bool kindOf(uint64_t device, uint64_t mountId, Mount& kind);
    // The device of mount `mountId`'s super block, as the table shows it; false when the table
    // does not hold that mount.
    [[nodiscard]] bool deviceOfMount(uint64_t mountId, uint64_t& device);
    // Reads the table again now.
    void reload();

    // A group of queries on the calling thread that asks the kernel's change notice at its first
    // query and, when there were more, at its end, instead of at each query. A table that no
    // change was flagged for at either end was the mount namespace's throughout, so each verdict
    // given within the group holds for every file looked at within it; endGroup is false when the
    // table was read again meanwhile (by any thread), and the group's verdicts must then be
    // dropped. A group of one query asks as that query alone would. Without a group, each query
    // asks the notice itself.
    void beginGroup();
    [[nodiscard]] bool endGroup();

private:
    struct Line {
        std::string type;
        std::string source;
        std::string options;
    };
    // A kind, and the loop devices whose backing files must still be root's alone for it to hold.
    struct Verdict {
        Mount kind = Mount::Unproven;
        std::vector<uint64_t> loops;
    };
    // The file found as a loop device's backing file when the table was read.
    struct Backing {
        std::string path;
        uint64_t device = 0;
        uint64_t inode = 0;
    };

    void reloadIfChanged();  // requires mutex_
    void reloadLocked();     // requires mutex_
    // All below require mutex_; `depth` bounds file systems stacked on file systems.
    Verdict verdictOf(uint64_t device, uint64_t mountId, int depth);
    Verdict verdictOfLine(const Line& line, uint64_t device, int depth);
    [[nodiscard]] bool blockDevicePasses(uint64_t device, int depth, std::vector<uint64_t>& loops);
    [[nodiscard]] bool loopPasses(uint64_t loop, int disk, int depth, std::vector<uint64_t>& loops);
    [[nodiscard]] bool layerPasses(const std::string& path, int depth,
                                   std::vector<uint64_t>& loops);
    [[nodiscard]] bool backingRootsAlone(uint64_t loop);

    const std::string path_;
    const std::string blockDevices_;
    const std::string blockDrivers_;
    int fd_ = -1;  // held open: the kernel flags it when the table changes
    std::mutex mutex_;  // guards all below
    std::unordered_map<uint64_t, std::vector<Line>> byDevice_;
    std::unordered_map<uint64_t, uint64_t> deviceOfMount_;
    std::unordered_map<uint64_t, Verdict> verdicts_;  // judged since the table was read
    std::unordered_map<uint64_t, Backing> backings_;  // by loop device
    bool loaded_ = false;
    uint64_t reads_ = 0;  // times the table was read
};

// The device of the super block of the file system that the open file `fd` was reached through:
// the kernel names the descriptor's mount, which the descriptor holds while it is open, and
// `mounts` shows that mount's device. 0 when the kernel does not name it (before Linux 5.8) or
// `mounts` does not hold it (a mount of another mount namespace).
uint64_t superBlockDevice(int fd, MountTable& mounts);

}  // namespace ExecutableProof
