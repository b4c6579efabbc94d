#include "capture/logins/followed_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "shared/file_utils.h"
#include "shared/string_utils.h"

namespace Agent {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// How many of the last bytes read are kept to recognise a file rewritten under the position.
constexpr size_t kLineTailBytes = 256;

Result systemError(int error) { return Result(error, errorText(error)); }

}  // namespace

FollowedFile::FollowedFile(std::string path, size_t recordSize)
    : path_(std::move(path)), recordSize_(recordSize) {}

FollowedFile::~FollowedFile() { close(); }

void FollowedFile::skipExisting() {
    close();
    const Result opened = open(true);
    // A file that cannot be opened now may still hold old entries; one that does not exist yet
    // will hold only new ones.
    skipOnOpen_ = !opened.ok() && opened.code != ENOENT;
}

Result FollowedFile::readNew(const Consumer& consume) {
    if (!fd_) {
        const Result opened = open(skipOnOpen_);
        if (!opened.ok()) {
            if (opened.code == ENOENT) {
                skipOnOpen_ = false;
            }
            return opened;
        }
        skipOnOpen_ = false;
    }
    const Result drained = drain(consume, false);
    if (!drained.ok()) {
        close();
        failedStep_ = Step::kRead;
        return drained;
    }

    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0) {
        const int error = errno;
        failedStep_ = Step::kExamine;
        // Rotation without a new file: the writer may still append to the old one until it
        // reopens the name, so the old file is kept for one more read before it is let go.
        if (nameMissing_) {
            (void)drain(consume, true);
            close();
        }
        nameMissing_ = true;
        return systemError(error);
    }
    nameMissing_ = false;
    if (named.st_dev == device_ && named.st_ino == inode_) {
        return {};
    }
    if (named.st_size == 0) {
        return {};  // the writer has not moved to the new file yet
    }
    (void)drain(consume, true);
    close();
    const Result opened = open(false);
    if (!opened.ok()) {
        return opened;
    }
    const Result fresh = drain(consume, false);
    if (!fresh.ok()) {
        failedStep_ = Step::kRead;
    }
    return fresh;
}

Result FollowedFile::open(bool atEnd) {
    struct stat status {};
    if (::stat(path_.c_str(), &status) != 0) {
        const int error = errno;
        failedStep_ = Step::kExamine;
        return systemError(error);
    }
    int error = 0;
    const int fd = FSUtils::openRegularFile(path_, status, error);
    if (fd < 0) {
        failedStep_ = Step::kOpen;
        return systemError(error);
    }
    fd_.reset(fd);
    device_ = status.st_dev;
    inode_ = status.st_ino;
    size_ = static_cast<uint64_t>(status.st_size);
    offset_ = 0;
    tail_.clear();
    nameMissing_ = false;
    skippingLine_ = false;
    if (atEnd) {
        const Result sought = seekToLastUnitEnd();
        if (!sought.ok()) {
            close();
            failedStep_ = Step::kRead;
            return sought;
        }
    }
    return {};
}

void FollowedFile::close() { fd_.reset(); }

Result FollowedFile::seekToLastUnitEnd() {
    if (recordSize_ > 0) {
        offset_ = size_ - size_ % recordSize_;
        if (offset_ == 0) {
            return {};
        }
        std::string last(recordSize_, '\0');
        const ssize_t n =
            FSUtils::readFileAt(fd_.get(), last.data(), last.size(), offset_ - recordSize_);
        if (n < 0) {
            return systemError(errno);
        }
        if (n != static_cast<ssize_t>(last.size())) {
            // Cut shorter since it was examined: a short read sets no error number.
            return systemError(EIO);
        }
        rememberTail(last);
        return {};
    }
    // The end of the last line: a line still being written belongs to what comes next. One byte
    // more than a line may hold tells a last line of the greatest length from a longer one.
    const uint64_t window = std::min<uint64_t>(size_, kMaxLineBytes + 1);
    std::string end(window, '\0');
    const ssize_t n = FSUtils::readFileAt(fd_.get(), end.data(), end.size(), size_ - window);
    if (n < 0) {
        return systemError(errno);
    }
    end.resize(static_cast<size_t>(n));
    const size_t lineFeed = end.rfind('\n');
    if (lineFeed != std::string::npos) {
        offset_ = size_ - window + lineFeed + 1;
        rememberTail(std::string_view(end).substr(0, lineFeed + 1));
    } else if (window == size_) {
        offset_ = 0;  // the whole file is one unfinished line
    } else {
        // The window ends inside a line too long to be handed on: what is still to come of it is
        // passed over with it.
        offset_ = size_;
        skippingLine_ = true;
    }
    return {};
}

bool FollowedFile::tailStillMatches() {
    if (tail_.empty()) {
        return true;
    }
    if (offset_ < tail_.size()) {
        return false;
    }
    std::string now(tail_.size(), '\0');
    return FSUtils::readFileAt(fd_.get(), now.data(), now.size(), offset_ - tail_.size()) ==
               static_cast<ssize_t>(now.size()) &&
           now == tail_;
}

void FollowedFile::rememberTail(std::string_view consumed) {
    const size_t keep = recordSize_ > 0 ? recordSize_ : kLineTailBytes;
    if (consumed.size() >= keep) {
        tail_.assign(consumed.substr(consumed.size() - keep));
        return;
    }
    tail_.append(consumed);
    if (tail_.size() > keep) {
        tail_.erase(0, tail_.size() - keep);
    }
}

Result FollowedFile::drain(const Consumer& consume, bool final) {
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) {
        return systemError(errno);
    }
    size_ = static_cast<uint64_t>(status.st_size);
    // Truncated, or rewritten from the start (perhaps to the very same size): all of it is new.
    if (size_ < offset_ || !tailStillMatches()) {
        offset_ = 0;
        tail_.clear();
        skippingLine_ = false;
    }

    std::string pending;  // read, not yet handed on; starts at offset_
    std::string chunk(kReadChunk, '\0');
    uint64_t readPos = offset_;
    while (readPos < size_) {
        const ssize_t n = FSUtils::readFileAt(
            fd_.get(), chunk.data(), std::min<uint64_t>(chunk.size(), size_ - readPos), readPos);
        if (n < 0) {
            return systemError(errno);
        }
        if (n == 0) {
            break;  // cut shorter while it was read; the next read sees the new size
        }
        readPos += static_cast<uint64_t>(n);
        pending.append(chunk.data(), static_cast<size_t>(n));

        size_t used = 0;
        if (recordSize_ > 0) {
            for (; pending.size() - used >= recordSize_; used += recordSize_) {
                consume(std::string_view(pending).substr(used, recordSize_));
            }
        } else {
            while (used < pending.size()) {
                const size_t lineFeed = pending.find('\n', used);
                const size_t end = lineFeed == std::string::npos ? pending.size() : lineFeed;
                const bool overLong = skippingLine_ || end - used > kMaxLineBytes;
                if (lineFeed == std::string::npos) {
                    if (overLong) {
                        // Dropped as it comes, never held whole; its line feed ends the skip.
                        skippingLine_ = true;
                        used = end;
                    }
                    break;  // otherwise the rest of the line is still to come
                }
                if (!overLong) {
                    consume(std::string_view(pending).substr(used, end - used));
                }
                skippingLine_ = false;
                used = lineFeed + 1;
            }
        }
        offset_ += used;
        rememberTail(std::string_view(pending).substr(0, used));
        pending.erase(0, used);
    }
    if (final && recordSize_ == 0 && !pending.empty()) {
        consume(pending);
        offset_ += pending.size();
        rememberTail(pending);
    }
    return {};
}

}  // namespace Agent
