#include "shared/private_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shared/file_utils_detail.h"
#include "shared/scoped_fd.h"

namespace FSUtils {

namespace {

using detail::forEachEntry;
using detail::kNameTries;
using detail::kPermissionMask;
using detail::randomSuffix;
using detail::systemError;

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

}  // namespace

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

}  // namespace FSUtils
