/*
 * Makes a 160 MiB btrfs image in a folder, creates a subvolume named programs on it through a
 * short-lived top-level mount at btrfs-top, and mounts only that subvolume at the folder's
 * subvolume point. Both constructors call makeImage first, then bind a loop device, and finally
 * call mountSubvolume, which mounts with subvol=programs and records the mount table's device. The
 * filling constructor does its writable work in a forked child, so the parent only ever binds the
 * image read-only. Any failing step stops construction with error_ set.
 */
#include "tests/support/btrfs_subvolume.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/child_process.h"

namespace TestSupport {

namespace {

// True only when runProgram gives a positive result and the program exited normally with code 0; a
// death by signal or a nonzero code is false.
bool ran(const std::vector<std::string>& argv) {
    int status = -1;
    return runProgram(argv, &status) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Each mountinfo line starts with mount id, parent id, major:minor, root and mount point. The
// first line whose mount point equals `point` exactly gives the device, so a point that mountinfo
// escapes (a space shown as \040) never matches.
uint64_t mountTableDevice(const std::string& point) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream in(line);
        std::string id, parent, device, root, at;
        unsigned major = 0, minor = 0;
        if (in >> id >> parent >> device >> root >> at && at == point &&
            std::sscanf(device.c_str(), "%u:%u", &major, &minor) == 2) {
            return makedev(major, minor);
        }
    }
    return 0;
}

BtrfsSubvolume::BtrfsSubvolume(const std::string& folder)
    : image_(folder + "/btrfs.img"), point_(folder + "/subvolume") {
    const std::string top = folder + "/btrfs-top";
    if (!makeImage(top)) {
        return;
    }
    loop_ = std::make_unique<LoopDevice>(image_);
    if (!loop_->valid()) {
        error_ = "no loop device to bind: " + loop_->error();
        return;
    }
    if (::mount(loop_->node().c_str(), top.c_str(), "btrfs", 0, nullptr) != 0) {
        error_ = std::string("btrfs cannot be mounted here: ") + std::strerror(errno);
        return;
    }
    // The top mount is detached right after the subvolume is made, so only the subvol= mount stays
    // on this image.
    const bool made = ran({"btrfs", "-q", "subvolume", "create", top + "/programs"});
    ::umount2(top.c_str(), MNT_DETACH);
    if (!made) {
        error_ = "btrfs could not make a subvolume";
        return;
    }
    mountSubvolume(0);
}

BtrfsSubvolume::BtrfsSubvolume(const std::string& folder, const Fill& fill)
    : image_(folder + "/btrfs.img"), point_(folder + "/subvolume") {
    const std::string top = folder + "/btrfs-top";
    if (!makeImage(top)) {
        return;
    }
    // The parent learns only the child's exit code: 2 for the namespace, 3 for no loop device or
    // mount, 4 for the subvolume, 5 for the sync and 6 for the unmount.
    const pid_t child = ::fork();
    if (child == 0) {
        // Private mounts, so that no mount of the image outlives this process: the image is bound
        // read-only afterwards, and btrfs takes one image for one file system at a time.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(2);
        }
        int code = 3;
        {
            LoopDevice loop(image_);
            if (loop.valid() &&
                ::mount(loop.node().c_str(), top.c_str(), "btrfs", 0, nullptr) == 0) {
                code = ran({"btrfs", "-q", "subvolume", "create", top + "/programs"}) ? 0 : 4;
                if (code == 0) {
                    fill(top + "/programs");
                }
                // syncfs writes the filled files out to the image before the unmount, so the
                // read-only mount made later in the parent sees them.
                const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0 || ::syncfs(fd) != 0) {
                    code = 5;
                }
                if (fd >= 0) {
                    ::close(fd);
                }
                if (::umount2(top.c_str(), 0) != 0) {
                    code = 6;
                }
            }
        }
        ::_exit(code);
    }
    int status = -1;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        // This is the raw waitpid status, not the child's code; it stays -1 when fork or waitpid
        // failed.
        error_ = "the image could not be filled (" + std::to_string(status) + ")";
        return;
    }
    loop_ = std::make_unique<LoopDevice>(image_, false, LoopDevice::Access::ReadOnly);
    if (!loop_->valid()) {
        error_ = "no loop device to bind: " + loop_->error();
        return;
    }
    mountSubvolume(MS_RDONLY);
}

bool BtrfsSubvolume::makeImage(const std::string& top) {
    { std::ofstream make(image_); }
    if (::truncate(image_.c_str(), 160 << 20) != 0 || ::chmod(image_.c_str(), 0600) != 0 ||
        ::mkdir(top.c_str(), 0755) != 0 || ::mkdir(point_.c_str(), 0755) != 0) {
        error_ = std::string("no image or mount points: ") + std::strerror(errno);
        return false;
    }
    if (!ran({"mkfs.btrfs", "-q", "-f", image_})) {
        error_ = "mkfs.btrfs could not make the image (btrfs-progs missing?)";
        return false;
    }
    return true;
}

bool BtrfsSubvolume::mountSubvolume(unsigned long flags) {
    if (::mount(loop_->node().c_str(), point_.c_str(), "btrfs", flags, "subvol=programs") != 0) {
        error_ = std::string("the subvolume cannot be mounted: ") + std::strerror(errno);
        return false;
    }
    // mounted_ is set before the checks below, so the destructor still unmounts when those checks
    // fail.
    mounted_ = true;
    device_ = mountTableDevice(point_);
    struct stat st {};
    // If stat shows the same device as the mount table, the mount is not the subvolume; a zero
    // device means the mount point was not found in mountinfo.
    if (device_ == 0 || ::stat(point_.c_str(), &st) != 0 ||
        static_cast<uint64_t>(st.st_dev) == device_) {
        error_ = "the subvolume shows the file system's own device";
        return false;
    }
    return true;
}

BtrfsSubvolume::~BtrfsSubvolume() {
    if (mounted_) {
        ::umount2(point_.c_str(), MNT_DETACH);
    }
}

}  // namespace TestSupport
