#include "pipeline/bundler/bundle_file.h"
#include "shared/string_utils.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "pipeline/telemetry_bundler.h"

namespace {

constexpr const char* kOpenSuffix = ".dat_";
constexpr std::size_t kOpenSuffixLength = 5;
// A run of taken names this long means something else is wrong (a directory full of our names).
constexpr int kMaxNameTries = 1000;
// Bundles hold other users' command lines and file names: only root may read them.
constexpr mode_t kBundleFileMode = 0600;

// The last name stamp handed out in this process, in milliseconds since the epoch.
std::atomic<int64_t> gLastStampMs{0};

int64_t claimStamp(int64_t wantedMs) {
    int64_t last = gLastStampMs.load();
    int64_t stamp = 0;
    do {
        stamp = wantedMs > last ? wantedMs : last + 1;
    } while (!gLastStampMs.compare_exchange_weak(last, stamp));
    return stamp;
}

std::string stampedPath(const std::string& directory, int64_t stampMs) {
    return directory + BundleFile::openName(stampMs / 1000, stampMs % 1000);
}

Result systemError(int error, const std::string& path) {
    return Result(error, path + ": " + Agent::errorText(error));
}

// rename() that fails with EEXIST instead of replacing the target.
int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the flag: a hard link refuses an existing target just as well.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

std::string TelemetryBundler::makeFinalPath(const std::string& openPath, uint64_t itemCount) {
    std::string base = openPath.size() >= kOpenSuffixLength
                           ? openPath.substr(0, openPath.size() - kOpenSuffixLength)
                           : std::string();
    return base + "_" + std::to_string(itemCount) + ".dat";
}

std::string BundleFile::openName(int64_t seconds, int64_t milliseconds) {
    char name[64];
    std::snprintf(name, sizeof name, "/AT%" PRId64 "%03" PRId64 "%s", seconds, milliseconds,
                  kOpenSuffix);
    return name;
}

Result BundleFile::create(const std::string& directory, int64_t epochMs) {
    if (fd_) {
        // A file still open here was abandoned by its writer; nothing reads it any more.
        (void)close();
    }
    directory_ = directory;
    int error = 0;
    for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
        path_ = stampedPath(directory, claimStamp(epochMs));
        fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         kBundleFileMode));
        if (fd_) {
            // A new file nobody else knows of yet: the lock cannot be refused.
            (void)::flock(fd_.get(), LOCK_EX | LOCK_NB);
            return {};
        }
        error = errno;
        if (error != EEXIST) {
            break;
        }
    }
    return systemError(error, path_);
}

Result BundleFile::createAt(const std::string& directory, const std::string& path) {
    if (fd_) {
        (void)close();
    }
    directory_ = directory;
    path_ = path;
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     kBundleFileMode));
    if (!fd_) {
        return systemError(errno, path_);
    }
    (void)::flock(fd_.get(), LOCK_EX | LOCK_NB);
    return {};
}

bool BundleFile::isBeingWritten(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

Result BundleFile::append(const void* data, std::size_t length) {
    return writeAll(data, length, -1);
}

Result BundleFile::overwriteStart(const void* data, std::size_t length) {
    return writeAll(data, length, 0);
}

Result BundleFile::writeAll(const void* data, std::size_t length, off_t offset) {
    if (!fd_) {
        return Result(EBADF, path_ + ": not open");
    }
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = offset < 0 ? ::write(fd_.get(), bytes, length)
                                           : ::pwrite(fd_.get(), bytes, length, offset);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError(errno, path_);
        }
        bytes += written;
        if (offset >= 0) {
            offset += written;
        }
        length -= static_cast<std::size_t>(written);
    }
    return {};
}

Result BundleFile::close() {
    const int error = fd_.close();
    if (error != 0) {
        return systemError(error, path_);
    }
    return {};
}

Result BundleFile::remove() {
    // The file goes: whether its content reached the disk no longer matters.
    (void)close();
    if (::unlink(path_.c_str()) != 0) {
        return systemError(errno, path_);
    }
    return {};
}

Result BundleFile::publish(uint64_t itemCount, std::string& finalPath) {
    // The writer closes the file and checks that result before it publishes; this only makes
    // sure no descriptor is left.
    (void)close();
    std::string target = TelemetryBundler::makeFinalPath(path_, itemCount);
    for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
        const int error = renameNoReplace(path_, target);
        if (error == 0) {
            finalPath = target;
            return {};
        }
        if (error != EEXIST) {
            return systemError(error, path_);
        }
        // A file of this name survives from an earlier run: take a later stamp.
        target = TelemetryBundler::makeFinalPath(stampedPath(directory_, claimStamp(0)), itemCount);
    }
    return systemError(EEXIST, target);
}
