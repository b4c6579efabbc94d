#pragma once

// A subvolume of a btrfs image, mounted by itself (subvol=) for as long as the object lives: the
// image a file of root's alone (0600) in `folder`, on a loop device. Its files show, through
// `stat`, a device of the subvolume's own; the mount table shows the file system's.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/loop_device.h"

namespace TestSupport {

// The device of the mount at `point` in this process's mount table: its file system's, as the
// kernel's super block knows it (0 when no mount is there).
uint64_t mountTableDevice(const std::string& point);

class BtrfsSubvolume {
public:
    // What a subvolume is filled with, given the folder it is mounted at.
    using Fill = std::function<void(const std::string& point)>;

    explicit BtrfsSubvolume(const std::string& folder);
    // Filled by `fill` (in a child process of a mount namespace of its own, which takes the
    // writable mount with it when it ends), then mounted read-only from a loop device bound
    // read-only: a loop device bound read-write holds its image open for writing, and a file
    // system on an image that anyone holds so gives no digest.
    BtrfsSubvolume(const std::string& folder, const Fill& fill);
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
    // Makes the image with its subvolume; false (error_ set) when it cannot.
    bool makeImage(const std::string& top);
    // Mounts the subvolume at point_ from loop_; false (error_ set) when it cannot.
    bool mountSubvolume(unsigned long flags);

    std::string image_;
    std::string point_;
    std::string error_;
    std::unique_ptr<LoopDevice> loop_;
    uint64_t device_ = 0;
    bool mounted_ = false;
};

}  // namespace TestSupport
