#include "pipeline/hashing/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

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
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error_ = errno;
        return;
    }
    // Devices and FIFOs are refused before they are ever opened; the check on the descriptor
    // covers a path swapped in between.
    if (!S_ISREG(st.st_mode)) {
        error_ = S_ISDIR(st.st_mode) ? EISDIR : EOPNOTSUPP;
        return;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    if (fstat(fd, &status_) != 0) {
        error_ = errno;
        close(fd);
        return;
    }
    if (!S_ISREG(status_.st_mode)) {
        error_ = EOPNOTSUPP;
        close(fd);
        return;
    }
    fd_ = fd;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

ssize_t RegularFile::readAt(void* buffer, std::size_t length, uint64_t offset) const {
    return readFileAt(fd_, buffer, length, offset);
}

Result RegularFile::processChunks(const FSUtils::FileChunkProcessors& processors,
                                  std::size_t chunkSize) const {
    std::vector<uint8_t> buffer(chunkSize, 0);
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = readAt(buffer.data(), buffer.size(), total);
        if (n < 0) {
            return Result(1, "");
        }
        if (n == 0) {
            break;
        }
        for (const auto& processor : processors) {
            processor->update(buffer.data(), static_cast<std::size_t>(n));
        }
        total += static_cast<uint64_t>(n);
    }
    for (const auto& processor : processors) {
        processor->finish(total, false);
    }
    return Result();
}
