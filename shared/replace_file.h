#pragma once

// Replacing a file whole, so that a reader or a crash sees the old file or the new one, and the
// tidy-up of the temporary files a process that died midway left behind. They keep no state and
// never log.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace FSUtils {

// Replaces `path` with a file holding exactly `bytes` and permission bits `mode`: the bytes go to
// a new file beside it, ".<name>.tmp-XXXXXX" (created 0600, so nobody else can open it while it is
// written), which is synced, given `mode` and renamed over `path`; the directory is synced after
// the rename. A reader sees the old file or the whole new one; after a crash the file is one or the
// other, and at worst the temporary file is left (removeReplaceLeftovers). On failure nothing of
// the temporary file is left and `path` is untouched.
struct ReplaceFileOutcome {
    enum Step { kDone, kCreate, kWrite, kRename };
    Step failedStep = kDone;  // the step that failed, kDone on success
    int error = 0;            // its system error number
    size_t written = 0;       // bytes that reached the temporary file
    std::string temporaryPath;

    [[nodiscard]] bool ok() const { return failedStep == kDone; }
};
[[nodiscard]] ReplaceFileOutcome replaceFile(const std::string& path, std::string_view bytes,
                                             mode_t mode);
// The same for the file `name` in the folder held open by `directoryFd` (`directory` is its path,
// for the outcome's temporaryPath): every step goes through the descriptor, so a folder swapped
// for a link after it was opened is never written through.
[[nodiscard]] ReplaceFileOutcome replaceFileAt(int directoryFd, const std::string& directory,
                                               const std::string& name, std::string_view bytes,
                                               mode_t mode);

// Whether `name` is a temporary name of replaceFile: ".", a name, ".tmp-", six letters or digits.
[[nodiscard]] bool isReplaceTemporaryName(std::string_view name);

// Removes the temporaries that replaceFile left in the folder held open by `directoryFd` when the
// process died between creating and renaming them: regular files with a temporary name owned by
// this process's user; links and other users' files are left alone. The names removed are added
// to `removed` when given; returns their number.
size_t removeReplaceLeftovers(int directoryFd, std::vector<std::string>* removed = nullptr);

}  // namespace FSUtils
