#include "pipeline/hashing/regular_file.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

ssize_t readFileAt(int fd, void* buffer, std::size_t length, uint64_t offset) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - done) {
            errno = EINVAL;
            return -1;
        }
        const ssize_t n =
            pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

RegularFile::RegularFile(const std::string& path) {
    // In the body: error_ and status_ are initialised after fd_.
    fd_ = FSUtils::openRegularFile(path, status_, error_);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

ssize_t RegularFile::readAt(void* buffer, std::size_t length, uint64_t offset) const {
    return readFileAt(fd_, buffer, length, offset);
}
