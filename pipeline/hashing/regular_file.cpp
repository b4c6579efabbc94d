#include "pipeline/hashing/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shared/file_utils.h"

namespace {

int notRegular(const struct stat& st) { return S_ISDIR(st.st_mode) ? EISDIR : EOPNOTSUPP; }

}  // namespace

RegularFile::RegularFile(const std::string& path) {
    // The path is looked at before the open, so that a FIFO or a device is never opened; the
    // descriptor is then asked once for all that the hash cache keys its entries by.
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) {
        error_ = errno;
        return;
    }
    if (!S_ISREG(before.st_mode)) {
        error_ = notRegular(before);
        return;
    }
    Agent::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        error_ = errno;
        return;
    }
    error_ = statusOf(fd.get(), "", 0, status_);
    if (error_ == 0 && !S_ISREG(status_.status.st_mode)) {
        error_ = notRegular(status_.status);
    }
    if (error_ == 0) {
        fd_ = std::move(fd);
    }
}

ssize_t RegularFile::readAt(void* buffer, std::size_t length, uint64_t offset) const {
    return FSUtils::readFileAt(fd_.get(), buffer, length, offset);
}
