#include "capture/process/executable_view.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace falco {

namespace {

// A root directory: the mount it is reached on, and its device and inode.
struct Root {
    uint64_t mount = 0;
    uint64_t device = 0;
    uint64_t inode = 0;

    bool operator==(const Root& other) const {
        return mount == other.mount && device == other.device && inode == other.inode;
    }
};

// The root directory `path` names (links followed); false when it cannot be read, or when the
// kernel names no mount (older than 5.8), which leaves the view unknown.
bool rootOf(const std::string& path, Root& root) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_MNT_ID, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID) == 0) {
        return false;
    }
    root.mount = sx.stx_mnt_id;
    root.device = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    root.inode = sx.stx_ino;
    return true;
}

}  // namespace

abschema::ExecutableView executableViewOf(int64_t pid, const std::string& procDir) {
    using View = abschema::ExecutableView;
    // A path is looked up from the root through the mounts of the mount it lies on, so a process
    // whose root is the agent's own root directory on the same mount names every file as the
    // agent does. Every mount namespace has mounts of its own, each with an id of its own: a
    // process in another namespace, or chrooted, shows another root. One look at each root does
    // what comparing namespaces and roots would with four, and is done at every exec.
    //
    // The agent's own root is read each time, not kept from the first call: a process that moves
    // into another mount namespace (as test programs do for private name files) must not take its
    // old view for its own.
    const std::string base = procDir + "/" + std::to_string(pid);
    Root root;
    Root ownRoot;
    if (!rootOf(base + "/root", root) || !rootOf("/", ownRoot)) {
        return View::Unknown;
    }
    return root == ownRoot ? View::Agent : View::Other;
}

}  // namespace falco
