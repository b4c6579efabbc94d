#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/file_status.h"
#include "shared/non_copyable.h"
#include "shared/scoped_fd.h"

// A regular file opened once for reading. Paths named by events can be FIFOs or devices, or be
// replaced while we look at them: the path is checked before it is opened, the descriptor is
// opened without blocking and checked again, and every later read and status comes from that
// one descriptor, so a digest and the status it is stored with describe the
// same file.
class RegularFile : private NonCopyable {
public:
    // Check isOpen() afterwards; error() then tells why not (a system error number).
    explicit RegularFile(const std::string& path);

    bool isOpen() const { return fd_.valid(); }
    int error() const { return error_; }
    int fd() const { return fd_.get(); }
    // The status of the open descriptor (meaningful only while isOpen()).
    const struct stat& status() const { return status_.status; }
    // What the kernel told of the open file with that status (the same query).
    const FileStatus& fullStatus() const { return status_; }

    // Reads up to `length` bytes at `offset`, retrying short reads; the count read (fewer only at
    // the end of the file) or -1 with errno set.
    ssize_t readAt(void* buffer, std::size_t length, uint64_t offset) const;

private:
    Agent::ScopedFd fd_;
    int error_ = 0;
    FileStatus status_;
};
