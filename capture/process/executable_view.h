#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/process_data.h"

namespace falco {

// The view of process `pid` now, read from `procDir`: Agent when it is in the agent's own mount
// namespace and its root is the agent's, the same directory on the same mount; Other when not;
// Unknown when either cannot be read (the process is gone). Read at the exec, it tells whether the
// path the process ran names the same file for the agent.
abschema::ExecutableView executableViewOf(int64_t pid, const std::string& procDir = "/proc");

// The mount namespace and root directory a process executed a file in, as the kernel had them at
// the exec: the namespace's id (which no other namespace gets while the system runs), and the
// unique id of the mount the root is reached on, its inode number and its btrfs subvolume (0
// elsewhere).
struct ExecutedView {
    uint64_t namespaceId = 0;
    uint64_t rootMount = 0;
    uint64_t rootInode = 0;
    uint64_t rootSubvolume = 0;
};

// The view of an exec the kernel told of: Agent when it ran in the agent's own mount namespace and
// under the agent's root, Other when not. Where the kernel told nothing (`told` empty, or a kernel
// that names no namespace), or the agent cannot name its own view the same way, the view of
// process `pid` read now from `procDir`, as executableViewOf gives it.
abschema::ExecutableView executableViewAtExec(const std::optional<ExecutedView>& told, int64_t pid,
                                              const std::string& procDir = "/proc");

}  // namespace falco
