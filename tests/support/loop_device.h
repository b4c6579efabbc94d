#pragma once

// A loop device bound to a file for as long as the object lives, through util-linux's losetup,
// which finds a free device without racing other programs that bind one at the same time.

#include <cstdint>
#include <string>

namespace TestSupport {

class LoopDevice {
public:
    // Bound read-write, the loop device holds its file open for writing as long as it is bound.
    enum class Access { ReadWrite, ReadOnly };

    // `partitions`: the kernel reads the file's partition table and makes a device of each.
    explicit LoopDevice(const std::string& file, bool partitions = false,
                        Access access = Access::ReadWrite);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool valid() const { return !node_.empty(); }
    // Why it could not be bound, when not valid().
    const std::string& error() const { return error_; }
    const std::string& node() const { return node_; }  // /dev/loopN
    uint64_t device() const { return device_; }

private:
    std::string node_;
    std::string error_;
    uint64_t device_ = 0;
};

}  // namespace TestSupport
