#include "tests/support/btrfs_subvolume.h"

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

bool ran(const std::vector<std::string>& argv) {
    int status = -1;
    return runProgram(argv, &status) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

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
    { std::ofstream make(image_); }
    if (::truncate(image_.c_str(), 160 << 20) != 0 || ::chmod(image_.c_str(), 0600) != 0 ||
        ::mkdir(top.c_str(), 0755) != 0 || ::mkdir(point_.c_str(), 0755) != 0) {
        error_ = std::string("no image or mount points: ") + std::strerror(errno);
        return;
    }
    if (!ran({"mkfs.btrfs", "-q", "-f", image_})) {
        error_ = "mkfs.btrfs could not make the image (btrfs-progs missing?)";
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
    const bool made = ran({"btrfs", "-q", "subvolume", "create", top + "/programs"});
    ::umount2(top.c_str(), MNT_DETACH);
    if (!made) {
        error_ = "btrfs could not make a subvolume";
        return;
    }
    if (::mount(loop_->node().c_str(), point_.c_str(), "btrfs", 0, "subvol=programs") != 0) {
        error_ = std::string("the subvolume cannot be mounted: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
    device_ = mountTableDevice(point_);
    struct stat st {};
    if (device_ == 0 || ::stat(point_.c_str(), &st) != 0 ||
        static_cast<uint64_t>(st.st_dev) == device_) {
        error_ = "the subvolume shows the file system's own device";
    }
}

BtrfsSubvolume::~BtrfsSubvolume() {
    if (mounted_) {
        ::umount2(point_.c_str(), MNT_DETACH);
    }
}

}  // namespace TestSupport
