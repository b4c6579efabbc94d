/*
 * Replaces a file by writing a temporary sibling and renaming it over the target, and removes such
 * temporaries when a run left them behind. replaceFile opens the target's folder and passes its
 * descriptor to replaceFileAt. replaceFileAt creates the temporary with a random suffix, writes
 * it, syncs it, sets its mode, closes it and renames it, then syncs the folder; any failure
 * records its step and error number in the outcome. removeReplaceLeftovers uses
 * isReplaceTemporaryName to pick out the ".<name>.tmp-<suffix>" names, then deletes only the
 * regular files owned by the effective user.
 */
#include "shared/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "shared/file_utils.h"
#include "shared/file_utils_detail.h"
#include "shared/scoped_fd.h"

namespace FSUtils {

namespace {

using detail::forEachEntry;
using detail::kNameLetters;
using detail::kNameTries;
using detail::kPermissionMask;
using detail::kSuffixLength;
using detail::randomSuffix;

// What sets replaceFile's temporaries apart from anything else beside them (an administrator's
// ".agent.conf.backup" has the same shape as ".<name>.XXXXXX"), so that the start-up tidy-up can
// never take a file that is not the agent's own leftover.
constexpr std::string_view kTemporaryMark = ".tmp-";

}  // namespace

ReplaceFileOutcome replaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
    const std::filesystem::path target(path);
    const std::filesystem::path directory =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const Agent::ScopedFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An open that fails, including on a path that is not a folder (O_DIRECTORY), is reported as
    // kCreate because no temporary could be made; dirFd closes the folder on every return.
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
    // Only EEXIST, meaning the name is taken, leads to a new suffix, for at most kNameTries
    // attempts; any other error ends the loop with errno kept for the outcome. O_EXCL with
    // O_NOFOLLOW never reuses an existing file and never follows a link found at the name.
    for (int attempt = 0; attempt < kNameTries && !fd; ++attempt) {
        temporary = "." + name + std::string(kTemporaryMark) + randomSuffix();
        fd.reset(::openat(directoryFd, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) {
            break;
        }
    }
    // The path is filled in on failure too, so the caller can report the last name tried.
    outcome.temporaryPath = (std::filesystem::path(directory) / temporary).string();
    if (!fd) {
        outcome.failedStep = ReplaceFileOutcome::kCreate;
        outcome.error = errno;
        return outcome;
    }
    int error = writeAll(fd.get(), bytes, &outcome.written);
    // The data is synced before the rename makes it the target, so a crash cannot leave the target
    // name on a partial file.
    if (error == 0 && ::fsync(fd.get()) != 0) {
        error = errno;
    }
    if (error == 0 && ::fchmod(fd.get(), mode & kPermissionMask) != 0) {
        error = errno;
    }
    // A failed close counts as a write failure, but only the first error of the sequence is
    // reported.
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
    // errno is read before unlinkat runs, because unlinkat can overwrite it.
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
    // The shortest accepted name is ".", one byte of name, the mark and the suffix; the mark must
    // sit directly before the last kSuffixLength bytes.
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
        // fstatat with AT_SYMLINK_NOFOLLOW judges a link as a link, so a link is never removed and
        // never followed; a foreign owner also rules an entry out.
        if (!isReplaceTemporaryName(name) ||
            ::fstatat(directoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            return;
        }
        // Only entries that unlinkat actually removed are counted and listed.
        if (::unlinkat(directoryFd, name.c_str(), 0) == 0) {
            ++count;
            if (removed != nullptr) {
                removed->push_back(name);
            }
        }
    });
    return count;
}

}  // namespace FSUtils
