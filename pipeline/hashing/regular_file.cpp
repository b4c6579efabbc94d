#include "pipeline/hashing/regular_file.h"

#include <unistd.h>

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
    return FSUtils::readFileAt(fd_, buffer, length, offset);
}
