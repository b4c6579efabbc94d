#include "shared/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "shared/scoped_fd.h"
#include "shared/string_utils.h"

namespace FSUtils {

namespace {

constexpr mode_t kPermissionMask = 07777;

Result systemError(int err) { return Result(err, std::system_category().message(err)); }

// Calls `readMore(done)`, which reads the bytes still wanted after the first `done`, until
// `length` bytes or the end of the file; a read cut by a signal is tried again. Returns the count,
// or -1 with errno set.
template <typename ReadMore>
ssize_t readUntil(size_t length, ReadMore readMore) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = readMore(done);
        if (n < 0) {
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
    return readUntil(length, [&](size_t got) { return ::read(fd, buffer + got, length - got); });
}

template <typename Container>
Result readInto(std::string_view path, size_t maxBytes, size_t readPos, Container& out) {
    struct stat st {};
    int err = 0;
    Agent::ScopedFd fd(openRegularFile(path, st, err));
    if (fd.get() < 0) {
        return systemError(err);
    }
    const size_t size = st.st_size == 0 ? maxBytes : static_cast<size_t>(st.st_size);
    if (readPos >= size) {
        return Result(-1, "invalid readPos");
    }
    const size_t count = std::min(size - readPos, maxBytes);
    Container buffer(count, 0);
    const ssize_t got = readFileAt(fd.get(), buffer.data(), count, readPos);
    if (got < 0) {
        return systemError(errno);
    }
    buffer.resize(static_cast<size_t>(got));
    out = std::move(buffer);
    return Result();
}

// Existence test of the permission and link functions: links followed; a path that cannot be
// resolved counts as missing, any other failure is reported as it is.
int statFollowing(const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) {
        return (errno == ENOENT || errno == ENOTDIR) ? ENOENT : errno;
    }
    return 0;
}

// statFollowing as the permission functions report it: 2 with the path as message when missing.
Result statExisting(const std::filesystem::path& path, struct stat& st) {
    const int err = statFollowing(path.string(), st);
    if (err == ENOENT) {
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
    if (::stat(path.c_str(), &status) != 0) {
        error = errno;
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : EOPNOTSUPP;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = errno;
        return -1;
    }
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
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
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
        return Result(-1, "");
    }
    return processFileChunks(fd.get(), processors, chunkSize, maxTotal);
}

Result processFileChunks(int fd, const FileChunkProcessors& processors, size_t chunkSize,
                         size_t maxTotal) {
    uint64_t total = 0;
    bool truncated = false;
    if (chunkSize > 0) {
        std::vector<uint8_t> buffer(chunkSize, 0);
        for (;;) {
            const ssize_t n = readFully(fd, reinterpret_cast<char*>(buffer.data()), chunkSize);
            if (n < 0) {
                return Result(1, "");
            }
            if (n == 0) {
                break;
            }
            for (const auto& listed : processors) {
                // A processor may drop itself from the caller's list while it runs.
                const std::shared_ptr<FileChunkProcessor> processor = listed;
                if (processor) {
                    processor->update(buffer.data(), static_cast<size_t>(n));
                }
            }
            total += static_cast<uint64_t>(n);
            if (maxTotal != 0 && total > maxTotal) {
                truncated = true;
                break;
            }
            if (static_cast<size_t>(n) < chunkSize) {
                break;  // short read: the end of the file
            }
        }
    }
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
    out = static_cast<std::filesystem::perms>(st.st_mode & kPermissionMask);
    return Result();
}

Result setPermissions(const std::filesystem::path& path, std::filesystem::perms bits) {
    struct stat st {};
    Result result = statExisting(path, st);
    if (!result.ok()) {
        return result;
    }
    if (::chmod(path.c_str(), static_cast<mode_t>(bits) & kPermissionMask) != 0) {
        return systemError(errno);
    }
    return Result();
}

Result ensureMode0644(const std::string& path) {
    std::filesystem::perms bits{};
    Result result = getPermissions(path, bits);
    if (!result.ok()) {
        return result;
    }
    constexpr auto kWanted = static_cast<std::filesystem::perms>(0644);
    if (bits != kWanted) {
        return setPermissions(path, kWanted);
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

ReplaceFileOutcome replaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
    ReplaceFileOutcome outcome;
    const std::filesystem::path target(path);
    const std::filesystem::path directory =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    outcome.temporaryPath = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    Agent::ScopedFd fd(::mkostemp(outcome.temporaryPath.data(), O_CLOEXEC));  // mode 0600
    if (!fd) {
        outcome.failedStep = ReplaceFileOutcome::kCreate;
        outcome.error = errno;
        return outcome;
    }
    int error = writeAll(fd.get(), bytes, &outcome.written);
    if (error == 0 && ::fsync(fd.get()) != 0) {
        error = errno;
    }
    if (error == 0 && ::fchmod(fd.get(), mode & kPermissionMask) != 0) {
        error = errno;
    }
    const int closeError = fd.close();
    if (error == 0) {
        error = closeError;
    }
    if (error != 0) {
        ::unlink(outcome.temporaryPath.c_str());
        outcome.failedStep = ReplaceFileOutcome::kWrite;
        outcome.error = error;
        return outcome;
    }
    if (::rename(outcome.temporaryPath.c_str(), path.c_str()) != 0) {
        outcome.error = errno;
        ::unlink(outcome.temporaryPath.c_str());
        outcome.failedStep = ReplaceFileOutcome::kRename;
        return outcome;
    }
    // The rename lives in the directory: without this a crash can bring the old file back.
    const Agent::ScopedFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) {
        (void)::fsync(dirFd.get());
    }
    return outcome;
}

std::filesystem::perms privateDirectoryBits(std::filesystem::perms bits) {
    using std::filesystem::perms;
    return bits & (perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                   perms::others_exec);
}

Result makePrivateDirectory(const std::filesystem::path& directory, std::filesystem::perms bits,
                            DirectoryStep* failedStep) {
    const auto fail = [failedStep](DirectoryStep step, Result result) {
        if (failedStep != nullptr) {
            *failedStep = step;
        }
        return result;
    };
    if (failedStep != nullptr) {
        *failedStep = DirectoryStep::kDone;
    }
    const mode_t wanted = static_cast<mode_t>(privateDirectoryBits(bits));
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return fail(DirectoryStep::kCreate, systemError(errno));
        }
        // Parents first, each without write for group or others (the creation mask can only take
        // bits away); the folder itself is made with its own bits, so it is never open for a
        // moment.
        std::filesystem::path partial;
        for (const auto& part : directory.parent_path()) {
            partial /= part;
            if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                return fail(DirectoryStep::kCreate, systemError(errno));
            }
        }
        if (::mkdir(directory.c_str(), wanted) != 0 && errno != EEXIST) {
            return fail(DirectoryStep::kCreate, systemError(errno));
        }
        if (::stat(directory.c_str(), &st) != 0) {
            return fail(DirectoryStep::kCreate, systemError(errno));
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(DirectoryStep::kCreate, systemError(ENOTDIR));
    }
    if ((st.st_mode & kPermissionMask) != wanted && ::chmod(directory.c_str(), wanted) != 0) {
        return fail(DirectoryStep::kPermissions, systemError(errno));
    }
    return Result();
}

size_t restrictFilesToOwner(const std::string& directory) {
    std::vector<DirEntry> entries;
    if (!listDirectory(directory, kListFiles, entries)) {
        return 0;
    }
    size_t changed = 0;
    for (const DirEntry& entry : entries) {
        struct stat st {};
        // lstat: a link planted here must not hand its target's bits to the chmod.
        if (::lstat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const mode_t mode = st.st_mode & kPermissionMask;
        if ((mode & ~static_cast<mode_t>(0700)) != 0 &&
            ::chmod(entry.path.c_str(), mode & 0700) == 0) {
            ++changed;
        }
    }
    return changed;
}

Result readSymlink(std::string_view pathView, std::string& target) {
    const std::string path(pathView);
    struct stat st {};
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
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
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
    entries = std::move(found);
    return true;
}

ssize_t readFileAt(int fd, void* buffer, size_t length, uint64_t offset) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    return readUntil(length, [&](size_t done) -> ssize_t {
        if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - done) {
            errno = EINVAL;
            return -1;
        }
        return pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    });
}

}  // namespace FSUtils
