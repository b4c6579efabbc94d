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

// A mount namespace, by the device and inode of its file in /proc.
struct Namespace {
    uint64_t device = 0;
    uint64_t inode = 0;

    bool operator==(const Namespace& other) const {
        return device == other.device && inode == other.inode;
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

// The mount namespace whose /proc file `path` names; false when it cannot be read.
bool namespaceOf(const std::string& path, Namespace& ns) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    ns.device = static_cast<uint64_t>(st.st_dev);
    ns.inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

// The agent's mount namespace and root as this thread last read them. The agent never changes its
// own, so a process that shows both is in the agent's view without a second look at every exec;
// only one that differs has the agent's own read again. A test program that moves into a mount
// namespace of its own (for private name files) takes processes of the namespace it left for its
// own view only until it meets one that differs, as its own processes do.
thread_local Namespace ownNamespaceSeen;
thread_local Root ownRootSeen;
thread_local bool ownViewKnown = false;

}  // namespace

abschema::ExecutableView executableViewOf(int64_t pid, const std::string& procDir) {
    using View = abschema::ExecutableView;
    // A path is looked up from the root through the mounts of the mount it lies on. A process of
    // another mount namespace can still hold the agent's root directory on the agent's own mount
    // (opened before it left, and a chroot back to it), and run from there, through its working
    // directory or a folder it holds, a file mounted only in its own namespace, under a path that
    // names another file for the agent. So the view is the agent's only when both its namespace
    // and its root are.
    const std::string process = procDir + "/" + std::to_string(pid);
    Root root;
    Namespace ns;
    if (!rootOf(process + "/root", root) || !namespaceOf(process + "/ns/mnt", ns)) {
        return View::Unknown;
    }
    if (ownViewKnown && root == ownRootSeen && ns == ownNamespaceSeen) {
        return View::Agent;
    }
    Root ownRoot;
    Namespace ownNamespace;
    if (!rootOf("/", ownRoot) || !namespaceOf("/proc/self/ns/mnt", ownNamespace)) {
        return View::Unknown;
    }
    ownRootSeen = ownRoot;
    ownNamespaceSeen = ownNamespace;
    ownViewKnown = true;
    return root == ownRoot && ns == ownNamespace ? View::Agent : View::Other;
}

}  // namespace falco
