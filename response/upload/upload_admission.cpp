/*
 * Judges an upload path from its lstat status alone: absolute, free of NUL bytes, not a symbolic
 * link, a regular file within the byte limit. isQuickUpload reuses that check to pick the orders
 * that end quickly.
 */
#include "response/upload/upload_admission.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "shared/string_utils.h"

namespace {

// The status of `path` itself (a link is not followed); false with errno set when it fails.
bool linkStatus(std::string_view path, struct stat& info) {
    return ::lstat(std::string(path).c_str(), &info) == 0;
}

}  // namespace

Result admitUpload(std::string_view path, uint64_t maxBytes) {
    if (path.empty() || path.front() != '/') {
        return Result(-1, "path not absolute");
    }
    // Checked before lstat, since c_str would end the path at the NUL.
    if (path.find('\0') != std::string_view::npos) {
        return Result(-1, "path holds a NUL byte");
    }
    struct stat info {};
    if (!linkStatus(path, info)) {
        return Result(-1, Agent::errorText(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        return Result(-1, "symbolic link refused");
    }
    if (!S_ISREG(info.st_mode)) {
        return Result(-1, "not a regular file");
    }
    return admitUploadSize(static_cast<uint64_t>(info.st_size), maxBytes);
}

Result admitUploadSize(uint64_t size, uint64_t maxBytes) {
    if (size > maxBytes) {
        return Result(-1, "file of " + std::to_string(size) + " bytes is over the limit of " +
                              std::to_string(maxBytes));
    }
    return Result();
}

// A refused path counts as quick, since it ends in one failed status; an admitted file is quick
// when its size is at most quickBytes. A second lstat that fails because the file vanished
// meanwhile also counts as quick.
bool isQuickUpload(std::string_view path, uint64_t maxBytes, uint64_t quickBytes) {
    if (!admitUpload(path, maxBytes).ok()) {
        return true;
    }
    struct stat info {};
    return !linkStatus(path, info) || static_cast<uint64_t>(info.st_size) <= quickBytes;
}
