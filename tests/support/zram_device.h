#pragma once

// A zram device of the test's own for as long as the object lives: added through the kernel's
// zram-control (after a `modprobe zram` where the driver is not loaded yet), given its size, and
// reset and removed again when the object goes, so that a test leaves the host's own zram devices
// as they were.

#include <cstdint>
#include <string>

namespace TestSupport {

class ZramDevice {
public:
    explicit ZramDevice(uint64_t bytes);
    // Waits a few seconds for what still holds the device (a file system unmounted lazily).
    ~ZramDevice();
    ZramDevice(const ZramDevice&) = delete;
    ZramDevice& operator=(const ZramDevice&) = delete;

    bool valid() const { return error_.empty(); }
    // Why there is none, when not valid(): the test should skip.
    const std::string& error() const { return error_; }
    const std::string& node() const { return node_; }  // /dev/zramN
    uint64_t device() const { return device_; }

private:
    int id_ = -1;
    std::string node_;
    std::string error_;
    uint64_t device_ = 0;
};

}  // namespace TestSupport
