#pragma once

// The agent's own folders and files, opened without following links and checked for their owner:
// a path under a root that others can write may be a link someone planted. They keep no state and
// never log; failures come back as a Result whose code is the system's error number (with the
// system's text) unless stated otherwise.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/result.h"
#include "shared/scoped_fd.h"

namespace FSUtils {

// The bits a folder the agent makes for itself may have: `bits` without write for group and
// others and without the set-id and sticky bits, whatever they were copied from.
[[nodiscard]] std::filesystem::perms privateDirectoryBits(std::filesystem::perms bits);

enum class DirectoryStep { kDone, kCreate, kPermissions };

// What making a folder of the agent's own found and did.
struct PrivateDirectoryReport {
    // kCreate: nothing usable is there; kPermissions: the folder is there with other bits.
    DirectoryStep failedStep = DirectoryStep::kDone;
    bool bitsChanged = false;  // the folder's bits were replaced
    // Entries found where a folder of the agent's own belongs (a link, or anything of another
    // user), each as "<path> -> <name it was moved to>".
    std::vector<std::string> movedAside;
};

// Opens `directory` as a folder of the agent's own and hands its descriptor (close-on-exec) to
// `out`. Every part below `anchor` (the installation root, trusted as it is) is opened from its
// parent's descriptor without following links and must be a folder owned by this process's user:
// a link, or anything of another user, in its place is moved aside (renamed beside it to
// ".<name>.moved-XXXXXX", never followed and never given a mode) and a new folder is made; a file
// of this process's user in its place is refused (ENOTDIR), a mistake to report, not an attack.
// Missing parts are created without write for group or others, and parts that others may write lose
// that write; `directory` itself gets privateDirectoryBits(bits) through its descriptor, also when
// an earlier run left other bits. When `directory` does not lie below `anchor`, its parent (created
// with its missing parents when absent) is the anchor.
[[nodiscard]] Result openPrivateDirectory(const std::filesystem::path& anchor,
                                          const std::filesystem::path& directory,
                                          std::filesystem::perms bits, Agent::ScopedFd& out,
                                          PrivateDirectoryReport& report);

// openPrivateDirectory without keeping the descriptor.
[[nodiscard]] Result makePrivateDirectory(const std::filesystem::path& anchor,
                                          const std::filesystem::path& directory,
                                          std::filesystem::perms bits,
                                          PrivateDirectoryReport& report);
// The same anchored at the folder's parent; `failedStep`, when given, tells which step failed.
[[nodiscard]] Result makePrivateDirectory(const std::filesystem::path& directory,
                                          std::filesystem::perms bits,
                                          DirectoryStep* failedStep = nullptr);

// Opens `directory`, below `anchor`, when every part of it below the anchor is a folder (not a
// link) of this process's user; -1 otherwise, or when it does not lie below the anchor. Nothing
// is created or moved.
[[nodiscard]] int openOwnDirectoryIfPresent(const std::filesystem::path& anchor,
                                            const std::filesystem::path& directory);

// Opens the regular file `name` of the folder held by `directoryFd` for appending, creating it
// with `mode` when missing, without following a link. A link, anything of another user, or a file
// with a second hard link in its place is moved aside (as above, noted in `movedAside`) and a new
// file is made; anything else of this process's user that is not a regular file is refused
// (EISDIR for a folder). The file opened gets `mode` through its descriptor. Returns the
// descriptor (close-on-exec) or -1 with `error` set.
int openPrivateFile(int directoryFd, const std::string& name, mode_t mode, int& error,
                    std::vector<std::string>* movedAside = nullptr);

// Sets `mode` on the regular file `name` of the folder held by `directoryFd` when it is this
// process's user's and its bits differ; a link or anything else is left alone. True when changed.
bool restrictOwnFile(int directoryFd, const std::string& name, mode_t mode);

// Takes group and other bits (and set-id and sticky bits) from every regular file directly in
// the folder held open by `directoryFd` that has any: files written by an older run before they
// were kept private. Returns the number of files changed; files that cannot be changed are left as
// they are. Through the descriptor, so a folder swapped for a link after it was opened is never
// gone through.
size_t restrictFilesToOwner(int directoryFd);

}  // namespace FSUtils
