#include "pipeline/hashing/executable_proof.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "shared/clock.h"

namespace ExecutableProof {

namespace {

// File times move in clock ticks of a few milliseconds, are cut to the file system's step and are
// taken from a clock set apart from the capture's: a second covers all of it.
constexpr int64_t kTickMarginNs = Agent::kNsPerSecond;

int64_t nanoseconds(const struct timespec& time) {
    return time.tv_sec * Agent::kNsPerSecond + time.tv_nsec;
}

// Root's, and no write bit for anyone else.
bool rootsAlone(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool sameStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// One line of a mount table: "36 35 98:0 /root /mnt opts [optional...] - type source superopts".
bool parseMountLine(const std::string& line, uint64_t& mountId, uint64_t& device, Mount& kind) {
    std::istringstream in(line);
    std::string id, parent, majorMinor, word;
    if (!(in >> id >> parent >> majorMinor)) {
        return false;
    }
    while (in >> word && word != "-") {
    }
    std::string type, source, options;
    if (word != "-" || !(in >> type >> source >> options)) {
        return false;
    }
    unsigned major = 0, minor = 0;
    if (std::sscanf(majorMinor.c_str(), "%u:%u", &major, &minor) != 2) {
        return false;
    }
    mountId = std::strtoull(id.c_str(), nullptr, 10);
    device = makedev(major, minor);
    if (type == "overlay") {
        kind = Mount::Stacked;
    } else if (type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0) {
        // The daemon's owner, as the kernel keeps it; fusermount mounts for any user.
        kind = ("," + options + ",").find(",user_id=0,") != std::string::npos ? Mount::RootsFuse
                                                                             : Mount::UsersFuse;
    } else {
        kind = Mount::Plain;
    }
    return true;
}

}  // namespace

bool pathStandsForExecutable(View view, bool runByRoot, bool inOwnRoot, const struct stat& found) {
    if (inOwnRoot) {
        return runByRoot && rootsAlone(found);
    }
    return view == View::Agent || (view == View::Unknown && runByRoot && rootsAlone(found));
}

bool onExecutedDevice(uint64_t device, const struct stat& found) {
    return device != 0 && static_cast<uint64_t>(found.st_dev) == device;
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

MountTable& MountTable::agent() {
    static MountTable table("/proc/self/mountinfo");
    return table;
}

MountTable::MountTable(std::string path) : path_(std::move(path)) {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
}

MountTable::~MountTable() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void MountTable::reload() {
    std::lock_guard<std::mutex> lock(mutex_);
    reloadLocked();
}

void MountTable::reloadLocked() {
    if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    }
    byDevice_.clear();
    byMountId_.clear();
    if (fd_ < 0) {
        return;
    }
    std::string text;
    char chunk[8192];
    if (::lseek(fd_, 0, SEEK_SET) == 0) {
        for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    loaded_ = true;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        uint64_t mountId = 0, device = 0;
        Mount kind = Mount::Plain;
        if (parseMountLine(line, mountId, device, kind)) {
            byMountId_[mountId] = kind;
            // Two mounts of one device are one file system; the least trusted kind is kept.
            auto [at, added] = byDevice_.try_emplace(device, kind);
            if (!added && kind > at->second) {
                at->second = kind;
            }
        }
    }
}

void MountTable::reloadIfChanged() {
    // The kernel flags the held descriptor at every mount and unmount in this namespace, so a
    // device number freed and given to another file system is never read from an old table.
    struct pollfd changed {fd_, POLLPRI, 0};
    if (fd_ < 0 || !loaded_ ||
        (::poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR)) != 0)) {
        reloadLocked();
    }
}

bool MountTable::kindOf(uint64_t device, uint64_t mountId, Mount& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    reloadIfChanged();
    auto found = byDevice_.find(device);
    if (found == byDevice_.end() && mountId != 0) {
        found = byMountId_.find(mountId);
        if (found == byMountId_.end()) {
            return false;
        }
    } else if (found == byDevice_.end()) {
        return false;
    }
    kind = found->second;
    return true;
}

bool writableOnlyByRoot(const struct stat& st, const std::string& path, MountTable& mounts) {
    Mount kind = Mount::Plain;
    bool known = mounts.kindOf(static_cast<uint64_t>(st.st_dev), 0, kind);
    if (!known) {
        // Some file systems give their files a device of their own (btrfs's subvolumes): the
        // mount the file was reached through tells then.
        struct statx sx {};
        known = ::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) == 0 &&
                (sx.stx_mask & STATX_MNT_ID) != 0 && sx.stx_dev_major == major(st.st_dev) &&
                sx.stx_dev_minor == minor(st.st_dev) && sx.stx_ino == st.st_ino &&
                mounts.kindOf(static_cast<uint64_t>(st.st_dev), sx.stx_mnt_id, kind);
    }
    if (!known) {
        return false;  // mounted only in a mount namespace of someone else's
    }
    switch (kind) {
        case Mount::Plain: return true;
        case Mount::Stacked:
        case Mount::RootsFuse: return rootsAlone(st);
        case Mount::UsersFuse: return false;
    }
    return false;
}

bool digestStands(const Read& read, const Execution& execution, HistoryCheck& confirm,
                  HistoryCheck& confirmReader) {
    confirm = {};
    confirmReader = {};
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
