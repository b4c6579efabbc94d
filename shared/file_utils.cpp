/*
 * Implements the FSUtils helpers over raw POSIX calls. Every reader goes through openRegularFile,
 * which checks the file type by path before opening and by descriptor after. readFileAt and
 * readFully both loop in readUntil, which absorbs interrupted and short reads. readFile and
 * readFileRange are wrappers over readInto that differ only in container. The permission and link
 * functions share statFollowing, which folds ENOTDIR into ENOENT.
 */
#include "shared/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "shared/file_utils_detail.h"
#include "shared/scoped_fd.h"
#include "shared/string_utils.h"

namespace FSUtils {

namespace {

using detail::kPermissionMask;
using detail::systemError;

// Calls `readMore(done)`, which reads the bytes still wanted after the first `done`, until
// `length` bytes or the end of the file; a read cut by a signal is tried again. Returns the count,
// or -1 with errno set.
template <typename ReadMore>
ssize_t readUntil(size_t length, ReadMore readMore) {
    size_t done = 0;
    // For example, length 10 with reads of 4 then 6 returns 10, while reads of 4 then 0 return 4.
    while (done < length) {
        const ssize_t n = readMore(done);
        if (n < 0) {
            // An interrupted read leaves done unchanged, so it is repeated at the same place.
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Reads until `length` bytes or the end of the file. Returns the count, or -1 with errno set.
ssize_t readFully(int fd, char* buffer, size_t length) {
    // Reads from the descriptor's current position and advances it, unlike the pread-based
    // readFileAt.
    return readUntil(length, [&](size_t got) { return ::read(fd, buffer + got, length - got); });
}

template <typename Container>
Result readInto(std::string_view path, size_t maxBytes, size_t readPos, Container& out) {
    struct stat st {};
    int err = 0;
    // ScopedFd closes the descriptor on every return below.
    Agent::ScopedFd fd(openRegularFile(path, st, err));
    if (fd.get() < 0) {
        // Also for a regular file that exists but cannot be opened (no permission): read as empty,
        // it would pass for a file that holds nothing, and a caller could act on that.
        return systemError(err);
    }
    // For example, maxBytes 1024 with st_size 0 gives count 1024, and the real length then comes
    // from got.
    const size_t size = st.st_size == 0 ? maxBytes : static_cast<size_t>(st.st_size);
    if (readPos >= size) {
        return Result(-1, "invalid readPos");
    }
    // For example, size 100, readPos 40 and maxBytes 50 gives count = min(60, 50) = 50.
    const size_t count = std::min(size - readPos, maxBytes);
    Container buffer(count, 0);
    const ssize_t got = readFileAt(fd.get(), buffer.data(), count, readPos);
    if (got < 0) {
        return systemError(errno);
    }
    // A file that shrank since fstat yields fewer bytes, so the buffer is cut to what was read;
    // `out` changes only after every step has succeeded.
    buffer.resize(static_cast<size_t>(got));
    out = std::move(buffer);
    return Result();
}

// Existence test of the permission and link functions: links followed; a path that cannot be
// resolved counts as missing, any other failure is reported as it is.
int statFollowing(const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) {
        // A path through a regular file (ENOTDIR) is reported the same as a missing one.
        return (errno == ENOENT || errno == ENOTDIR) ? ENOENT : errno;
    }
    return 0;
}

// statFollowing as the permission functions report it: 2 with the path as message when missing.
Result statExisting(const std::filesystem::path& path, struct stat& st) {
    const int err = statFollowing(path.string(), st);
    if (err == ENOENT) {
        // 2 is ENOENT's number, but the message is the path rather than the system's text.
        return Result(2, path.string());
    }
    if (err != 0) {
        return systemError(err);
    }
    return Result();
}

}  // namespace

int openRegularFile(std::string_view pathView, struct stat& status, int& error) {
    const std::string path(pathView);
    // The type is checked by path first so a FIFO or device node is never opened at all.
    if (::stat(path.c_str(), &status) != 0) {
        error = errno;
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : EOPNOTSUPP;
        return -1;
    }
    // O_NONBLOCK keeps open from blocking on a FIFO swapped in after the stat, and O_NOCTTY keeps
    // a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // fstat re-checks what was actually opened and gives the caller that file's size.
    if (::fstat(fd, &status) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : EOPNOTSUPP;
        ::close(fd);
        return -1;
    }
    return fd;
}

Result readFile(std::string_view path, size_t maxBytes, std::string& out) {
    return readInto(path, maxBytes, 0, out);
}

Result readFile(std::string_view path, size_t maxBytes, size_t readPos, std::string& out) {
    return readInto(path, maxBytes, readPos, out);
}

bool readProcessStatFields(int64_t pid, std::string& out) {
    std::string line;
    // /proc files report size 0, so readInto reads up to this 1024-byte bound.
    if (!readFile("/proc/" + std::to_string(pid) + "/stat", 1024, line).ok()) {
        return false;
    }
    // For a line "42 (a) b) S 1 ...", the last ')' is the one before " S", so out becomes "S 1
    // ...".
    const size_t nameEnd = line.rfind(')');
    // nameEnd + 2 skips ") ", and requiring it below size leaves at least one byte.
    if (nameEnd == std::string::npos || nameEnd + 2 >= line.size()) {
        return false;
    }
    out = line.substr(nameEnd + 2);
    return true;
}

Result readFileRange(std::string_view path, size_t maxBytes, std::vector<uint8_t>& out) {
    return readInto(path, maxBytes, 0, out);
}

Result readFileRange(std::string_view path, size_t maxBytes, size_t readPos,
                     std::vector<uint8_t>& out) {
    return readInto(path, maxBytes, readPos, out);
}

int writeAll(int fd, std::string_view bytes, size_t* written) {
    size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 would loop forever, so it ends the loop with ENOSPC.
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Partial progress is reported even on error, so a caller knows how much reached the
    // descriptor.
    if (written != nullptr) {
        *written = done;
    }
    return error;
}

Result readKeyValueFile(std::string_view path, size_t maxBytes,
                        std::map<std::string, std::string>& out) {
    std::string text;
    Result result = readFile(path, maxBytes, text);
    if (!result.ok()) {
        return result;
    }
    const std::vector<std::string_view> lines = Agent::split(text, "\n", false, 9999);
    if (lines.empty()) {
        return Result(-1, "");
    }
    for (std::string_view line : lines) {
        if (line.front() == '#') {
            continue;
        }
        const auto [key, value] = Agent::splitPair(line, "=");
        if (!key.empty() && !value.empty()) {
            // operator[] overwrites, so a later line wins, also over a value `out` already held.
            out[std::string(key)] = std::string(value);
        }
    }
    return Result();
}

Result processFileChunks(std::string_view path, const FileChunkProcessors& processors,
                         size_t chunkSize, size_t maxTotal) {
    struct stat st {};
    int err = 0;
    const Agent::ScopedFd fd(openRegularFile(path, st, err));
    if (fd.get() < 0) {
        // The specific open error in err is dropped here; every open failure becomes -1.
        return Result(-1, "");
    }
    return processFileChunks(fd.get(), processors, chunkSize, maxTotal);
}

Result processFileChunks(int fd, const FileChunkProcessors& processors, size_t chunkSize,
                         size_t maxTotal) {
    uint64_t total = 0;
    bool truncated = false;
    // With chunkSize 0 nothing is read, yet finish still runs with total 0.
    if (chunkSize > 0) {
        std::vector<uint8_t> buffer(chunkSize, 0);
        for (;;) {
            // readFully fills the whole chunk unless the file ends, so a short n marks the end.
            const ssize_t n = readFully(fd, reinterpret_cast<char*>(buffer.data()), chunkSize);
            if (n < 0) {
                return Result(1, "");
            }
            if (n == 0) {
                break;
            }
            // The local shared_ptr copy keeps the processor alive through update even if it drops
            // itself from the list.
            for (const auto& listed : processors) {
                // A processor may drop itself from the caller's list while it runs.
                const std::shared_ptr<FileChunkProcessor> processor = listed;
                if (processor) {
                    processor->update(buffer.data(), static_cast<size_t>(n));
                }
            }
            total += static_cast<uint64_t>(n);
            // Checked after the chunk is passed on. For example, chunkSize 4096 and maxTotal 5000:
            // the second chunk brings total to 8192 > 5000, so finish gets 8192 with truncated
            // set.
            if (maxTotal != 0 && total > maxTotal) {
                truncated = true;
                break;
            }
            if (static_cast<size_t>(n) < chunkSize) {
                break;  // short read: the end of the file
            }
        }
    }
    // Also reached after truncation; only the read-error return above skips finish.
    for (const auto& listed : processors) {
        const std::shared_ptr<FileChunkProcessor> processor = listed;
        if (processor) {
            processor->finish(total, truncated);
        }
    }
    return Result();
}

Result getPermissions(const std::filesystem::path& path, std::filesystem::perms& out) {
    struct stat st {};
    Result result = statExisting(path, st);
    if (!result.ok()) {
        return result;
    }
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    out = static_cast<std::filesystem::perms>(st.st_mode & kPermissionMask);
    return Result();
}

Result setPermissions(const std::filesystem::path& path, std::filesystem::perms bits) {
    struct stat st {};
    Result result = statExisting(path, st);
    if (!result.ok()) {
        return result;
    }
    // chmod follows links, so the target's mode changes; the stat above only settles existence and
    // the error code.
    if (::chmod(path.c_str(), static_cast<mode_t>(bits) & kPermissionMask) != 0) {
        return systemError(errno);
    }
    return Result();
}

Result ensureMode0644(const std::string& path) {
    struct stat st {};
    // lstat rather than stat, so a link is seen as itself instead of its target.
    if (::lstat(path.c_str(), &st) != 0) {
        return (errno == ENOENT || errno == ENOTDIR) ? Result(2, path) : systemError(errno);
    }
    // Callers point it at files they have just written into folders that others may be able to
    // swap entries in: a link there is refused, so the change never reaches what it names.
    if (S_ISLNK(st.st_mode)) {
        return systemError(ELOOP);
    }
    constexpr mode_t kWanted = 0644;
    if ((st.st_mode & kPermissionMask) == kWanted) {
        return Result();
    }
    if (!S_ISREG(st.st_mode)) {
        // Entries that are not regular files are changed by path, without being opened.
        return ::chmod(path.c_str(), kWanted) == 0 ? Result() : systemError(errno);
    }
    // O_NOFOLLOW fails the open if a link replaced the file since lstat, so fchmod changes exactly
    // the file that was checked.
    const Agent::ScopedFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        return systemError(errno);
    }
    if (::fchmod(fd.get(), kWanted) != 0) {
        return systemError(errno);
    }
    return Result();
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool pathOrLinkExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Result readSymlink(std::string_view pathView, std::string& target) {
    const std::string path(pathView);
    struct stat st {};
    // A dangling link fails this followed stat and is reported as missing.
    const int err = statFollowing(path, st);
    if (err == ENOENT) {
        return Result(2, "");
    }
    if (err != 0) {
        return systemError(err);
    }
    if (::lstat(path.c_str(), &st) != 0) {
        return systemError(errno);
    }
    if (!S_ISLNK(st.st_mode)) {
        return Result(22, "");
    }
    // The size lstat reports can be 0 (/proc links) or stale; grow until the target fits.
    std::string buffer(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
    // For example, an lstat size of 10 gives an 11-byte buffer, and n of 10 < 11 proves the target
    // was not cut. An n equal to the buffer size may be cut, so the buffer doubles and readlink
    // runs again.
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            const int readErr = errno;
            target.clear();
            return systemError(readErr);
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    target = std::move(buffer);
    return Result();
}

bool listDirectory(std::string_view directoryView, int32_t filter, std::vector<DirEntry>& entries) {
    entries.clear();
    const std::string directory(directoryView);
    DIR* dir = ::opendir(directory.c_str());  // opened close-on-exec by the C library
    if (dir == nullptr) {
        return false;
    }
    std::vector<DirEntry> found;
    for (;;) {
        // readdir returns null both at the end and on error, and only a cleared errno tells the
        // two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        // An entry typed DT_UNKNOWN counts here as not a directory.
        const bool isDirectory = entry->d_type == DT_DIR;
        const bool keep = filter == kListAll || (filter == kListFiles && !isDirectory) ||
                          (filter == kListDirectories && isDirectory);
        if (keep) {
            found.push_back(
                DirEntry{isDirectory, directory + "/" + std::string(name), std::string(name)});
        }
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) {
        return false;
    }
    // entries is replaced only on success; on failure it stays as cleared above.
    entries = std::move(found);
    return true;
}

ssize_t readFileAt(int fd, void* buffer, size_t length, uint64_t offset) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    return readUntil(length, [&](size_t done) -> ssize_t {
        // Refuses an offset + done beyond off_t's maximum before the cast; written as a
        // subtraction so the check itself cannot overflow.
        if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - done) {
            errno = EINVAL;
            return -1;
        }
        return pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    });
}

}  // namespace FSUtils
