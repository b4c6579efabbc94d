#pragma once

// The calling thread's own mount namespace and root, named as the agent's probe names a process's
// in an exec event: read here by the calls a user would make, apart from the agent's own code.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "capture/process/executable_view.h"

namespace TestSupport {

// False where the kernel names no mount namespace by id (before 6.11) or no mount by unique id
// (before 6.8).
inline bool ownExecutedView(falco::ExecutedView& view) {
    const int ns = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
        return false;
    }
    constexpr unsigned long kGetMountNamespaceId = _IOR(0xb7, 0x5, uint64_t);
    const bool named = ::ioctl(ns, kGetMountNamespaceId, &view.namespaceId) == 0;
    ::close(ns);
    // Newer than the build's headers: the unique mount id, and the subvolume at 0xa0.
    constexpr unsigned kUniqueMountId = 0x4000, kSubvolume = 0x8000;
    struct statx root {};
    if (!named || ::statx(AT_FDCWD, "/", 0, STATX_INO | kUniqueMountId | kSubvolume, &root) != 0 ||
        (root.stx_mask & kUniqueMountId) == 0) {
        return false;
    }
    view.rootMount = root.stx_mnt_id;
    view.rootInode = root.stx_ino;
    uint64_t subvolume = 0;
    std::memcpy(&subvolume, reinterpret_cast<const char*>(&root) + 0xa0, sizeof subvolume);
    view.rootSubvolume = (root.stx_mask & kSubvolume) != 0 ? subvolume : 0;
    return true;
}

}  // namespace TestSupport
