#pragma once

// A subvolume of a btrfs image, mounted by itself (subvol=) for as long as the object lives: the
// image a file of root's alone (0600) in `folder`, on a loop device. Its files show, through
// `stat`, a device of the subvolume's own; the mount table shows the file system's.

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/loop_device.h"

namespace TestSupport {

// The device of the mount at `point` in this process's mount table: its file system's, as the
// kernel's super block knows it (0 when no mount is there).
uint64_t mountTableDevice(const std::string& point);

class BtrfsSubvolume {
public:
    explicit BtrfsSubvolume(const std::string& folder);
    ~BtrfsSubvolume();
    BtrfsSubvolume(const BtrfsSubvolume&) = delete;
    BtrfsSubvolume& operator=(const BtrfsSubvolume&) = delete;

    bool valid() const { return error_.empty(); }
    // Why it could not be made, when not valid(): the test should skip.
    const std::string& error() const { return error_; }
    const std::string& point() const { return point_; }  // where the subvolume is mounted
    const std::string& image() const { return image_; }
    // The file system's device, as the kernel's super block and the mount table know it.
    uint64_t device() const { return device_; }

private:
    std::string image_;
    std::string point_;
    std::string error_;
    std::unique_ptr<LoopDevice> loop_;
    uint64_t device_ = 0;
    bool mounted_ = false;
};

}  // namespace TestSupport
