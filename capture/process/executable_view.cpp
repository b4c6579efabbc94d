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

// The agent's root as this thread last read it. The agent never changes its own root or mount
// namespace, so a process whose root is the one read before is in the agent's view without a
// second look at every exec; only a root that differs has the agent's own read again. A test
// program that moves into a mount namespace of its own (for private name files) takes processes
// of the namespace it left for its own view only until it meets a root that differs, as its own
// processes' roots do.
thread_local Root ownRootSeen;
thread_local bool ownRootKnown = false;

}  // namespace

abschema::ExecutableView executableViewOf(int64_t pid, const std::string& procDir) {
    using View = abschema::ExecutableView;
    // A path is looked up from the root through the mounts of the mount it lies on, so a process
    // whose root is the agent's own root directory on the same mount names every file as the
    // agent does. Every mount namespace has mounts of its own, each with an id of its own: a
    // process in another namespace, or chrooted, shows another root. A look at each root does what
    // comparing namespaces and roots would with four.
    Root root;
    if (!rootOf(procDir + "/" + std::to_string(pid) + "/root", root)) {
        return View::Unknown;
    }
    if (ownRootKnown && root == ownRootSeen) {
        return View::Agent;
    }
    Root ownRoot;
    if (!rootOf("/", ownRoot)) {
        return View::Unknown;
    }
    ownRootSeen = ownRoot;
    ownRootKnown = true;
    return root == ownRoot ? View::Agent : View::Other;
}

}  // namespace falco
