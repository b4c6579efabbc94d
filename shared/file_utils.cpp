#include "shared/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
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
    struct stat st {};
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
        return ::chmod(path.c_str(), kWanted) == 0 ? Result() : systemError(errno);
    }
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

namespace {

// The letters of mkstemp's temporary names.
constexpr std::string_view kNameLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLength = 6;
// What sets replaceFile's temporaries apart from anything else beside them (an administrator's
// ".agent.conf.backup" has the same shape as ".<name>.XXXXXX"), so that the start-up tidy-up can
// never take a file that is not the agent's own leftover.
constexpr std::string_view kTemporaryMark = ".tmp-";
// Tries before a run of taken names counts as a failure (someone fills the folder on purpose).
constexpr int kNameTries = 100;

std::string randomSuffix() {
    std::array<uint8_t, kSuffixLength> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) !=
        static_cast<ssize_t>(bytes.size())) {
        // Without the kernel's randomness the names only have to differ: O_EXCL and
        // RENAME_NOREPLACE refuse a name that is taken.
        static std::atomic<uint64_t> counter{0};
        uint64_t mixed = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL + counter++ +
                         static_cast<uint64_t>(::time(nullptr));
        for (uint8_t& byte : bytes) {
            byte = static_cast<uint8_t>(mixed);
            mixed = (mixed >> 8) | (mixed << 56);
        }
    }
    std::string suffix(kSuffixLength, 'X');
    for (size_t i = 0; i < kSuffixLength; ++i) {
        suffix[i] = kNameLetters[bytes[i] % kNameLetters.size()];
    }
    return suffix;
}

// Renames `name` in the folder `parentFd` to a free ".<name>.moved-XXXXXX" beside it; 0 or the
// system error number. `shownPath` names the entry in the report.
int moveAside(int parentFd, const std::string& name, const std::string& shownPath,
              std::vector<std::string>* movedAside) {
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        const std::string aside = "." + name + ".moved-" + randomSuffix();
        if (::renameat2(parentFd, name.c_str(), parentFd, aside.c_str(), RENAME_NOREPLACE) == 0) {
            if (movedAside != nullptr) {
                movedAside->push_back(shownPath + " -> " + aside);
            }
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

// Whether the entry `name` of `parentFd` is someone else's to have put there: a link (whoever
// made it), or anything owned by another user. Such an entry is moved aside; an entry of the
// agent's own user of the wrong kind is refused instead, as a mistake to report, not an attack.
bool plantedEntry(int parentFd, const std::string& name) {
    struct stat st {};
    return ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid());
}

// Opens the folder `name` of `parentFd` as one of the agent's own, making it with `createMode`
// when missing and moving aside a planted entry. The descriptor, or -1 with `error`.
int openOwnDirectory(int parentFd, const std::string& name, mode_t createMode,
                     const std::string& shownPath, PrivateDirectoryReport& report, int& error) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::mkdirat(parentFd, name.c_str(), createMode) != 0 && errno != EEXIST) {
            error = errno;
            return -1;
        }
        Agent::ScopedFd fd(
            ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) {
                error = errno;
                return -1;
            }
            if (st.st_uid == ::geteuid()) {
                return fd.release();
            }
        } else if (errno != ELOOP && errno != ENOTDIR) {
            error = errno;
            return -1;
        }
        if (!plantedEntry(parentFd, name)) {
            error = ENOTDIR;  // a file of the agent's own user where the folder belongs
            return -1;
        }
        error = moveAside(parentFd, name, shownPath, &report.movedAside);
        if (error != 0) {
            return -1;
        }
    }
    error = ELOOP;  // something keeps putting entries back
    return -1;
}

// `path` without a trailing separator, lexically normal.
std::filesystem::path trimmedPath(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path() && normal.has_parent_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

// The parts of `directory` below `anchor`, when it lies below it.
bool partsBelow(const std::filesystem::path& anchor, const std::filesystem::path& directory,
                std::vector<std::string>& parts) {
    if (anchor.empty()) {
        return false;
    }
    const std::filesystem::path relative =
        trimmedPath(directory).lexically_relative(trimmedPath(anchor));
    if (relative.empty() || relative == ".") {
        return false;
    }
    for (const auto& part : relative) {
        const std::string text = part.string();
        if (text == "..") {
            return false;
        }
        if (!text.empty() && text != ".") {
            parts.push_back(text);
        }
    }
    return !parts.empty();
}

// Creates the missing folders of `directory` by path, each without write for group or others
// (the creation mask can only take bits away).
int createPathParents(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const auto& part : directory) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}

// Sets newMode(mode) on the regular file `name` of `directoryFd` when it is this user's and the
// bits change; never through a link. True when changed.
template <typename NewMode>
bool chmodOwnFile(int directoryFd, const std::string& name, NewMode newMode) {
    struct stat st {};
    if (::fstatat(directoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    const mode_t wanted = newMode(st.st_mode & kPermissionMask) & kPermissionMask;
    if (wanted == (st.st_mode & kPermissionMask)) {
        return false;
    }
    const Agent::ScopedFd fd(::openat(directoryFd, name.c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    // The entry may have been swapped since it was looked at: only the same file is changed.
    return fd && ::fstat(fd.get(), &opened) == 0 && opened.st_ino == st.st_ino &&
           opened.st_dev == st.st_dev && S_ISREG(opened.st_mode) && ::fchmod(fd.get(), wanted) == 0;
}

// Calls `visit(name)` for every entry of the folder held by `directoryFd`; false when it cannot
// be read.
template <typename Visit>
bool forEachEntry(int directoryFd, Visit visit) {
    const int fd = ::dup(directoryFd);
    if (fd < 0) {
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        visit(name);
    }
    return true;
}

}  // namespace

ReplaceFileOutcome replaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
    const std::filesystem::path target(path);
    const std::filesystem::path directory =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const Agent::ScopedFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
        ReplaceFileOutcome outcome;
        outcome.failedStep = ReplaceFileOutcome::kCreate;
        outcome.error = errno;
        outcome.temporaryPath = (directory / ("." + target.filename().string())).string();
        return outcome;
    }
    return replaceFileAt(dirFd.get(), directory.string(), target.filename().string(), bytes, mode);
}

ReplaceFileOutcome replaceFileAt(int directoryFd, const std::string& directory,
                                 const std::string& name, std::string_view bytes, mode_t mode) {
    ReplaceFileOutcome outcome;
    std::string temporary;
    Agent::ScopedFd fd;
    for (int attempt = 0; attempt < kNameTries && !fd; ++attempt) {
        temporary = "." + name + std::string(kTemporaryMark) + randomSuffix();
        fd.reset(::openat(directoryFd, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) {
            break;
        }
    }
    outcome.temporaryPath = (std::filesystem::path(directory) / temporary).string();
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
        ::unlinkat(directoryFd, temporary.c_str(), 0);
        outcome.failedStep = ReplaceFileOutcome::kWrite;
        outcome.error = error;
        return outcome;
    }
    if (::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) != 0) {
        outcome.error = errno;
        ::unlinkat(directoryFd, temporary.c_str(), 0);
        outcome.failedStep = ReplaceFileOutcome::kRename;
        return outcome;
    }
    // The rename lives in the directory: without this a crash can bring the old file back.
    (void)::fsync(directoryFd);
    return outcome;
}

bool isReplaceTemporaryName(std::string_view name) {
    // ".", at least one byte of name, the mark, the suffix.
    const size_t tail = kTemporaryMark.size() + kSuffixLength;
    if (name.size() < tail + 2 || name.front() != '.' ||
        name.substr(name.size() - tail, kTemporaryMark.size()) != kTemporaryMark) {
        return false;
    }
    const std::string_view suffix = name.substr(name.size() - kSuffixLength);
    return suffix.find_first_not_of(kNameLetters) == std::string_view::npos;
}

size_t removeReplaceLeftovers(int directoryFd, std::vector<std::string>* removed) {
    size_t count = 0;
    (void)forEachEntry(directoryFd, [&](const std::string& name) {
        struct stat st {};
        if (!isReplaceTemporaryName(name) ||
            ::fstatat(directoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            return;
        }
        if (::unlinkat(directoryFd, name.c_str(), 0) == 0) {
            ++count;
            if (removed != nullptr) {
                removed->push_back(name);
            }
        }
    });
    return count;
}

std::filesystem::perms privateDirectoryBits(std::filesystem::perms bits) {
    using std::filesystem::perms;
    return bits & (perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                   perms::others_exec);
}

Result openPrivateDirectory(const std::filesystem::path& anchor,
                            const std::filesystem::path& directory, std::filesystem::perms bits,
                            Agent::ScopedFd& out, PrivateDirectoryReport& report) {
    report = PrivateDirectoryReport{};
    const auto fail = [&report](DirectoryStep step, int error) {
        report.failedStep = step;
        return systemError(error);
    };
    const mode_t wanted = static_cast<mode_t>(privateDirectoryBits(bits));

    std::vector<std::string> parts;
    std::filesystem::path start = anchor;
    if (!partsBelow(anchor, directory, parts)) {
        const std::filesystem::path trimmed = trimmedPath(directory);
        start = trimmed.has_parent_path() ? trimmed.parent_path() : std::filesystem::path(".");
        parts = {trimmed.filename().string()};
        if (parts.front().empty() || parts.front() == "." || parts.front() == "..") {
            return fail(DirectoryStep::kCreate, EINVAL);
        }
        struct stat st {};
        if (::stat(start.c_str(), &st) != 0) {
            const int error = errno == ENOENT ? createPathParents(start) : errno;
            if (error != 0) {
                return fail(DirectoryStep::kCreate, error);
            }
        }
    }
    Agent::ScopedFd current(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        return fail(DirectoryStep::kCreate, errno);
    }
    std::filesystem::path shown = start;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        shown /= parts[i];
        int error = 0;
        Agent::ScopedFd next(openOwnDirectory(current.get(), parts[i], last ? wanted : 0755,
                                              shown.string(), report, error));
        if (!next) {
            return fail(DirectoryStep::kCreate, error);
        }
        struct stat st {};
        if (!last && ::fstat(next.get(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            // Whoever may write a folder on the way may rename the agent's folders away.
            (void)::fchmod(next.get(), st.st_mode & kPermissionMask & ~(S_IWGRP | S_IWOTH));
        }
        current = std::move(next);
    }
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) {
        return fail(DirectoryStep::kCreate, errno);
    }
    if ((st.st_mode & kPermissionMask) != wanted) {
        if (::fchmod(current.get(), wanted) != 0) {
            const int error = errno;
            out = std::move(current);
            return fail(DirectoryStep::kPermissions, error);
        }
        report.bitsChanged = true;
    }
    out = std::move(current);
    return Result();
}

Result makePrivateDirectory(const std::filesystem::path& anchor,
                            const std::filesystem::path& directory, std::filesystem::perms bits,
                            PrivateDirectoryReport& report) {
    Agent::ScopedFd fd;
    return openPrivateDirectory(anchor, directory, bits, fd, report);
}

Result makePrivateDirectory(const std::filesystem::path& directory, std::filesystem::perms bits,
                            DirectoryStep* failedStep) {
    PrivateDirectoryReport report;
    Result result = makePrivateDirectory({}, directory, bits, report);
    if (failedStep != nullptr) {
        *failedStep = report.failedStep;
    }
    return result;
}

int openOwnDirectoryIfPresent(const std::filesystem::path& anchor,
                              const std::filesystem::path& directory) {
    std::vector<std::string> parts;
    if (!partsBelow(anchor, directory, parts)) {
        return -1;
    }
    Agent::ScopedFd current(::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& part : parts) {
        if (!current) {
            return -1;
        }
        current.reset(
            ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (current && (::fstat(current.get(), &st) != 0 || st.st_uid != ::geteuid())) {
            current.reset();
        }
    }
    return current.release();
}

int openPrivateFile(int directoryFd, const std::string& name, mode_t mode, int& error,
                    std::vector<std::string>* movedAside) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat st {};
        const bool present = ::fstatat(directoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        // A second hard link is a name by which someone else may hold the same bytes.
        if (present &&
            (plantedEntry(directoryFd, name) || (S_ISREG(st.st_mode) && st.st_nlink > 1))) {
            error = moveAside(directoryFd, name, name, movedAside);
            if (error != 0) {
                return -1;
            }
            continue;
        }
        if (present && !S_ISREG(st.st_mode)) {
            error = S_ISDIR(st.st_mode) ? EISDIR : EOPNOTSUPP;
            return -1;
        }
        // Non-blocking, so that a FIFO swapped in meanwhile cannot hold the caller.
        Agent::ScopedFd fd(
            ::openat(directoryFd, name.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     mode & kPermissionMask));
        if (!fd) {
            if (errno == ELOOP || errno == ENXIO || errno == EISDIR) {
                continue;  // swapped since it was looked at: look again
            }
            error = errno;
            return -1;
        }
        if (::fstat(fd.get(), &st) != 0) {
            error = errno;
            return -1;
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
            continue;  // swapped between the look and the open
        }
        if ((st.st_mode & kPermissionMask) != (mode & kPermissionMask) &&
            ::fchmod(fd.get(), mode & kPermissionMask) != 0) {
            error = errno;
            return -1;
        }
        (void)::fcntl(fd.get(), F_SETFL, O_APPEND);
        return fd.release();
    }
    error = ELOOP;  // something keeps putting entries back
    return -1;
}

bool restrictOwnFile(int directoryFd, const std::string& name, mode_t mode) {
    return chmodOwnFile(directoryFd, name, [mode](mode_t) { return mode; });
}

size_t restrictFilesToOwner(int directoryFd) {
    size_t changed = 0;
    (void)forEachEntry(directoryFd, [&](const std::string& name) {
        if (chmodOwnFile(directoryFd, name, [](mode_t mode) { return mode & 0700; })) {
            ++changed;
        }
    });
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
