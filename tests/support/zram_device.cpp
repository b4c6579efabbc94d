/*
 * Creates a zram block device of a given size through sysfs, waits for its /dev node and tears it
 * down again on destruction. The constructor loads the module when needed, reads hot_add for a new
 * device number, writes disksize and then polls for the block node; a failing step sets error_ and
 * leaves the object invalid. The destructor retries reset and then hot_remove while the device is
 * busy, within 30 s in all.
 */
#include "tests/support/zram_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/support/child_process.h"

namespace TestSupport {

namespace {

constexpr const char* kControl = "/sys/class/zram-control";

// Writes `text` to the sysfs file `path`; the errno of the failure, or 0.
int writeSysfs(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    // A short write counts as a failure; errno is read before close can change it.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = written ? 0 : errno;
    ::close(fd);
    return error;
}

bool readSysfs(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[64];
    // At most 63 bytes are read; trailing newlines are stripped, so "0\n" becomes "0".
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
        return false;
    }
    out.assign(text, static_cast<size_t>(n));
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return true;
}

}  // namespace

ZramDevice::ZramDevice(uint64_t bytes) {
    const std::string control = kControl;
    if (::access((control + "/hot_add").c_str(), F_OK) != 0) {
        int status = -1;
        // num_devices=0 loads the driver without devices of its own, so the one made through
        // hot_add is this object's. The exit status is not checked: a failed load shows as the
        // hot_add read below failing.
        runProgram({"modprobe", "zram", "num_devices=0"}, &status);
    }
    std::string id;
    // Reading hot_add creates a device and returns its number.
    if (!readSysfs(control + "/hot_add", id)) {
        error_ = std::string("the kernel has no zram (no ") + kControl + "/hot_add)";
        return;
    }
    // id_ is set before the size is written, so the destructor also removes a device whose setup
    // failed later.
    id_ = std::stoi(id);
    const std::string sys = "/sys/block/zram" + id;
    node_ = "/dev/zram" + id;
    std::string number;
    if (const int error = writeSysfs(sys + "/disksize", std::to_string(bytes)); error != 0) {
        error_ = std::string("zram refused the size: ") + std::strerror(error);
        return;
    }
    // devtmpfs makes the node as the kernel adds the disk; it may come a moment after.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    struct stat node {};
    // Polls every 10 ms, for up to 5 s, until the path exists and is a block device.
    while (::stat(node_.c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) {
        if (std::chrono::steady_clock::now() > deadline) {
            error_ = "no node " + node_ + " for the zram device";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // st_rdev is the device number the node stands for, not that of the file system holding it.
    device_ = node.st_rdev;
}

ZramDevice::~ZramDevice() {
    if (id_ < 0) {
        return;
    }
    // A file system unmounted lazily lets its device go once the last mount of it has gone,
    // copies in mount namespaces that other programs made meanwhile included: busy until then.
    const std::string sys = "/sys/block/zram" + std::to_string(id_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int error = 0;
    // reset fails with EBUSY while anything holds the device; it is retried every 20 ms until the
    // deadline.
    while ((error = writeSysfs(sys + "/reset", "1")) == EBUSY &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // hot_remove is tried only after a successful reset and shares the same 30 s deadline.
    if (error == 0) {
        while ((error = writeSysfs(std::string(kControl) + "/hot_remove",
                                   std::to_string(id_))) == EBUSY &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // A device still held after the deadline is only reported on stderr.
    if (error != 0) {
        std::fprintf(stderr, "%s is left behind, still held (%s)\n", node_.c_str(),
                     std::strerror(error));
    }
}

}  // namespace TestSupport
