/*
 * Binds a file to a loop device by running losetup through a shell pipe and taking the device path
 * it prints. The constructor either fills node_ and device_ or leaves node_ empty and says why in
 * error_. The destructor detaches only a bound device.
 */
#include "tests/support/loop_device.h"

#include <sys/stat.h>

#include <cstdio>

#include "tests/support/child_process.h"

namespace TestSupport {

LoopDevice::LoopDevice(const std::string& file, bool partitions, Access access) {
    // Stderr is merged into the pipe, so losetup's own complaint ends up in error_.
    const std::string command = std::string("losetup --find --show ") +
                                (access == Access::ReadOnly ? "--read-only " : "") +
                                (partitions ? "--partscan '" : "'") + file + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        error_ = "cannot run losetup";
        return;
    }
    std::string output;
    char chunk[256];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
        output.append(chunk, n);
    }
    const int status = ::pclose(pipe);
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    struct stat node {};
    // The output counts only when losetup exited 0, starts with /dev/loop and names an existing
    // block device; otherwise it becomes the error.
    if (status != 0 || output.rfind("/dev/loop", 0) != 0 || ::stat(output.c_str(), &node) != 0 ||
        !S_ISBLK(node.st_mode)) {
        error_ = "losetup: " + output;
        return;
    }
    node_ = output;
    device_ = node.st_rdev;
}

LoopDevice::~LoopDevice() {
    if (valid()) {
        runProgram({"losetup", "--detach", node_});
    }
}

}  // namespace TestSupport
