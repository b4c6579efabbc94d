#include "pipeline/hashing/regular_file.h"

#include "shared/file_utils.h"

RegularFile::RegularFile(const std::string& path) {
    // In the body: error_ and status_ are initialised after fd_.
    fd_.reset(FSUtils::openRegularFile(path, status_, error_));
}

ssize_t RegularFile::readAt(void* buffer, std::size_t length, uint64_t offset) const {
    return FSUtils::readFileAt(fd_.get(), buffer, length, offset);
}
