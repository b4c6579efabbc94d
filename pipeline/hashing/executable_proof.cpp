#include "pipeline/hashing/executable_proof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "pipeline/hashing/overlay_data_file.h"
#include "shared/clock.h"
#include "shared/kernel_mounts.h"
#include "shared/scoped_fd.h"

namespace ExecutableProof {

namespace {

// File times move in clock ticks of a few milliseconds, are cut to the file system's step and are
// taken from a clock set apart from the capture's: a second covers all of it.
constexpr int64_t kTickMarginNs = Agent::kNsPerSecond;

// How far the capture's clock as the mount table reads it may run behind the events' stamps (see
// listedBeforeExec).
constexpr uint64_t kListedMarginNs = Agent::kNsPerSecond;

int64_t nanoseconds(const struct timespec& time) {
    return time.tv_sec * Agent::kNsPerSecond + time.tv_nsec;
}

bool sameStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The status of the file that holds the bytes of the overlay's file of status `st` at `path`,
// reopened there and found again by its device, inode and change time.
bool dataFileOf(const struct stat& st, const std::string& path, MountTable& mounts,
                const OverlayStack& stack, struct stat& data) {
    if (path.empty() || !mounts.followsMountsById()) {
        return false;
    }
    const Agent::ScopedFd file(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat shown {};
    struct statx sx {};
    std::string relative;
    return file.valid() && ::fstat(file.get(), &shown) == 0 && shown.st_dev == st.st_dev &&
           shown.st_ino == st.st_ino && shown.st_ctim.tv_sec == st.st_ctim.tv_sec &&
           shown.st_ctim.tv_nsec == st.st_ctim.tv_nsec &&
           ::statx(file.get(), "", AT_EMPTY_PATH, KernelMounts::kStatxUniqueMountId, &sx) == 0 &&
           (sx.stx_mask & KernelMounts::kStatxUniqueMountId) != 0 &&
           pathInFileSystem(file.get(), sx.stx_mnt_id, relative) &&
           overlayDataFile(stack, relative, shown, data);
}

}  // namespace

bool pathStandsForExecutable(View view, bool runByRoot, bool inOwnRoot, const struct stat& found) {
    if (inOwnRoot) {
        return runByRoot && rootsAlone(found);
    }
    return view == View::Agent || (view == View::Unknown && runByRoot && rootsAlone(found));
}

bool onExecutedDevice(uint64_t device, const struct stat& found, uint64_t superBlock) {
    return device != 0 && (static_cast<uint64_t>(found.st_dev) == device || superBlock == device);
}

bool onExecutedFileSystem(uint64_t executed, uint64_t read, uint64_t execTime,
                          const std::function<bool(uint64_t, uint64_t&)>& listed) {
    if (executed == 0 || read == 0) {
        return false;
    }
    if (read == executed) {
        return true;
    }
    uint64_t since = 0;
    if (!listed(read, since)) {
        return false;
    }
    uint64_t executedSince = 0;
    return read < executed || listedBeforeExec(since, execTime) || listed(executed, executedSince);
}

bool onExecutedFileSystem(uint64_t executed, uint64_t read, uint64_t device, uint64_t execTime,
                          MountTable& mounts) {
    return device != 0 &&
           onExecutedFileSystem(executed, read, execTime, [&](uint64_t id, uint64_t& since) {
               return mounts.listedOnDevice(id, device, &since);
           });
}

bool listedBeforeExec(uint64_t since, uint64_t execTime) {
    if (execTime == 0 || since == MountTable::kListedAtUnknownTime) {
        return false;
    }
    return since == MountTable::kListedBeforeCapture || since + kListedMarginNs < execTime;
}

bool handlesByInodeAndGeneration(uint64_t magic) {
    constexpr uint64_t kExtMagic = 0xEF53;  // ext2, ext3 and ext4 alike
    return magic == kExtMagic;
}

bool inExecutedSubvolume(uint64_t subvolume, bool reported, uint64_t found, bool stacked) {
    if (subvolume != 0) {
        return reported && found == subvolume;
    }
    return !reported || stacked;
}

bool sameStart(uint64_t createTime, uint64_t startTicks, uint64_t ticksPerSecond,
               uint64_t bootTime) {
    if (ticksPerSecond == 0) {
        return false;
    }
    // The kernel counts the start in whole ticks, cut down; the boot time read now may stand a
    // little apart from the one the capture took. A tick either side covers both, and no system
    // goes through all its pids within a few ticks. A creation not known (0) lies long before.
    const uint64_t tick = static_cast<uint64_t>(Agent::kNsPerSecond) / ticksPerSecond;
    const uint64_t started = bootTime + startTicks * tick;
    return createTime + tick >= started && createTime < started + 2 * tick;
}

bool changedWellBefore(const struct timespec& change, uint64_t time) {
    return time != 0 && nanoseconds(change) + kTickMarginNs <= static_cast<int64_t>(time);
}

bool bornBefore(bool hasBirth, const struct timespec& birth, uint64_t time) {
    // A birth at 0 is one the file system does not know.
    return hasBirth && birth.tv_sec > 0 && changedWellBefore(birth, time);
}

bool writableOnlyByRoot(const struct stat& st, const std::string& path, MountTable& mounts,
                        Mount* kindOut, FilesBelow* belowOut) {
    if (belowOut != nullptr) {
        belowOut->clear();
    }
    Mount kind = Mount::Unproven;
    Beneath beneath;
    bool known = mounts.kindOf(static_cast<uint64_t>(st.st_dev), 0, kind, beneath);
    if (!known) {
        // Some file systems give their files a device of their own (btrfs's subvolumes): the
        // mount the file was reached through tells then.
        struct statx sx {};
        const unsigned mountIdMask = mounts.mountIdMask();
        known = ::statx(AT_FDCWD, path.c_str(), 0, mountIdMask, &sx) == 0 &&
                (sx.stx_mask & mountIdMask) != 0 && sx.stx_dev_major == major(st.st_dev) &&
                sx.stx_dev_minor == minor(st.st_dev) && sx.stx_ino == st.st_ino &&
                mounts.kindOf(static_cast<uint64_t>(st.st_dev), sx.stx_mnt_id, kind, beneath);
    }
    if (!known) {
        return false;  // mounted only in a mount namespace of someone else's
    }
    if (kindOut != nullptr) {
        *kindOut = kind;
    }
    if (belowOut != nullptr) {
        *belowOut = beneath.files;
    }
    switch (kind) {
        case Mount::HostOnly: return true;
        case Mount::Stacked: {
            if (!rootsAlone(st)) {
                return false;
            }
            if (beneath.metadataCopies == nullptr) {
                return true;
            }
            // What the overlay shows of the file may be another file's than its bytes'.
            struct stat data {};
            if (!dataFileOf(st, path, mounts, *beneath.metadataCopies, data) || !rootsAlone(data)) {
                return false;
            }
            if (belowOut != nullptr) {
                belowOut->push_back({static_cast<uint64_t>(data.st_dev),
                                     static_cast<uint64_t>(data.st_ino), data.st_ctim.tv_sec,
                                     data.st_ctim.tv_nsec});
            }
            return true;
        }
        case Mount::Unproven: return false;
    }
    return false;
}

bool settledBefore(const FilesBelow& below, uint64_t time) {
    for (const FileBelow& file : below) {
        if (!changedWellBefore({file.changeSeconds, file.changeNanoseconds}, time)) {
            return false;
        }
    }
    return true;
}

bool digestStands(const Read& read, const Execution& execution, HistoryCheck& confirm,
                  HistoryCheck& confirmReader) {
    confirm = {};
    confirmReader = {};
    // Neither rule sees a write to a file below: the read must have been of the bytes those files
    // held when the execution was checked, after the exec.
    if (!(read.below == execution.below)) {
        return false;
    }
    // By status: what the exec saw had settled before the exec and before the read began, and
    // the file still showed it after the read, or its process ran it from the exec until now.
    if (read.storable && read.settled && sameStatus(read.status, execution.status) &&
        (execution.changedWellBefore || execution.runs)) {
        if (!execution.changedWellBefore) {
            confirm = {true, execution.pid, execution.execTime};
        }
        return true;
    }
    // By running: one process ran the file from before the read until now and another (or the
    // same) from the exec until now, each without executing anything meanwhile, so nobody could
    // write the file from the earlier of the two until now.
    if (read.readerRuns && execution.runs) {
        confirm = {true, execution.pid, execution.execTime};
        confirmReader = {true, read.readerPid, read.readerSince};
        return true;
    }
    return false;
}

}  // namespace ExecutableProof
