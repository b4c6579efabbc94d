#include "capture/process/executable_view.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/file_status.h"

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

// A mount namespace, by its inode number, which the kernel gives to no other namespace while it
// lives: all namespaces are files of the one namespace file system.
struct Namespace {
    uint64_t inode = 0;

    bool operator==(const Namespace& other) const { return inode == other.inode; }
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

// The mount namespace whose /proc file `path` names; false when it cannot be read. The link's text
// ("mnt:[inode]") names it without the walk into the namespace file system that a status query of
// the file it leads to takes.
bool namespaceOf(const std::string& path, Namespace& ns) {
    char text[64];
    const ssize_t length = ::readlink(path.c_str(), text, sizeof text - 1);
    if (length <= 0) {
        return false;
    }
    text[length] = '\0';
    constexpr char kPrefix[] = "mnt:[";
    if (std::strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long inode = std::strtoull(text + sizeof kPrefix - 1, &end, 10);
    if (errno != 0 || end == text + sizeof kPrefix - 1 || std::strcmp(end, "]") != 0 ||
        inode == 0) {
        return false;
    }
    ns.inode = inode;
    return true;
}

// The agent's mount namespace and root as this thread last read them. A process's mount namespace
// changes only through its own unshare or setns, so the agent's is read again only when a process
// shows another: one that differs from the agent's fresh look is in another view, whatever its
// root, and is told so with two looks rather than four. The agent's root can change with its
// namespace left as it is (a chroot of its own, a pivot_root in that namespace), so a process whose
// root differs has the agent's own read again too. A process that shows both as they were read is
// in the agent's view without a second look: a test program that moves into a mount namespace of
// its own (for private name files) takes processes of the namespace it left for its own view only
// until it meets one that differs, as its own processes do.
thread_local Namespace ownNamespaceSeen;
thread_local Root ownRootSeen;
thread_local bool ownViewKnown = false;

// Reads the agent's own namespace and root again; false when either cannot be read.
bool readOwnView() {
    Namespace ownNamespace;
    Root ownRoot;
    if (!namespaceOf("/proc/self/ns/mnt", ownNamespace) || !rootOf("/", ownRoot)) {
        ownViewKnown = false;
        return false;
    }
    ownNamespaceSeen = ownNamespace;
    ownRootSeen = ownRoot;
    ownViewKnown = true;
    return true;
}

// The id of the mount namespace an nsfs descriptor names (Linux 6.11 and later).
constexpr unsigned long kGetMountNamespaceId = _IOR(0xb7, 0x5, uint64_t);

// The calling thread's view, named as exec events name a process's, as it last read it; `known`
// false until read, or when the last read failed. Its subvolume is 0 where statx names none: on file
// systems without them, since every kernel that names a namespace by id (6.11 on) names the
// subvolumes of btrfs (6.10 on).
thread_local ExecutedView ownExecutedView;
thread_local bool ownExecutedViewKnown = false;

// Namespaces this thread judged another's than its own, so that a stream of executions in the
// namespaces of a host's containers does not cost the agent a look at its own for each: enough for
// the containers of a busy node, and a scan of them costs less than one look. A namespace id is never
// given again, so an entry turns wrong only if the agent itself enters that very namespace, which
// it never does (a test process that moves into a namespace of its own gets a fresh id, which no
// entry holds).
constexpr std::size_t kRememberedNamespaces = 64;
thread_local std::array<uint64_t, kRememberedNamespaces> otherNamespaces{};
thread_local std::size_t nextOtherNamespace = 0;

// Set once a look shows that the kernel names no mount namespace by id (before 6.11) or no mount by
// a unique id (before 6.8): the agent's own view cannot be named as exec events name a process's.
thread_local bool ownExecutedViewUnnamed = false;

// Reads the calling thread's own view again; false when it cannot be read or named.
bool readOwnExecutedView() {
    ownExecutedViewKnown = false;
    ExecutedView own;
    const int ns = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
        return false;
    }
    const bool named = ::ioctl(ns, kGetMountNamespaceId, &own.namespaceId) == 0;
    const int error = errno;
    ::close(ns);
    if (!named && (error == ENOTTY || error == EINVAL)) {
        ownExecutedViewUnnamed = true;
    }
    FileStatus root;
    if (!named || own.namespaceId == 0 || statusOf(AT_FDCWD, "/", 0, root) != 0) {
        return false;
    }
    if (root.identity.mountId == 0) {
        ownExecutedViewUnnamed = true;
        return false;
    }
    own.rootMount = root.identity.mountId;
    own.rootInode = root.status.st_ino;
    own.rootSubvolume = root.identity.hasSubvolume ? root.identity.subvolume : 0;
    ownExecutedView = own;
    ownExecutedViewKnown = true;
    return true;
}

bool isOwn(const ExecutedView& told) {
    const ExecutedView& own = ownExecutedView;
    return told.namespaceId == own.namespaceId && told.rootMount == own.rootMount &&
           told.rootInode == own.rootInode && told.rootSubvolume == own.rootSubvolume;
}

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
    Namespace ns;
    if (!namespaceOf(process + "/ns/mnt", ns)) {
        return View::Unknown;
    }
    if (!ownViewKnown || !(ns == ownNamespaceSeen)) {
        Namespace ownNamespace;
        if (!namespaceOf("/proc/self/ns/mnt", ownNamespace)) {
            return View::Unknown;
        }
        if ((!ownViewKnown || !(ownNamespace == ownNamespaceSeen)) && !readOwnView()) {
            return View::Unknown;
        }
        if (!(ns == ownNamespaceSeen)) {
            return View::Other;
        }
    }
    Root root;
    if (!rootOf(process + "/root", root)) {
        return View::Unknown;
    }
    if (root == ownRootSeen) {
        return View::Agent;
    }
    if (!readOwnView()) {
        return View::Unknown;
    }
    return root == ownRootSeen && ns == ownNamespaceSeen ? View::Agent : View::Other;
}

abschema::ExecutableView executableViewAtExec(const std::optional<ExecutedView>& told, int64_t pid,
                                              const std::string& procDir) {
    using View = abschema::ExecutableView;
    if (!told || told->namespaceId == 0 || told->rootMount == 0 || ownExecutedViewUnnamed ||
        (!ownExecutedViewKnown && !readOwnExecutedView())) {
        return executableViewOf(pid, procDir);
    }
    if (isOwn(*told)) {
        return View::Agent;
    }
    const bool otherNamespace = told->namespaceId != ownExecutedView.namespaceId;
    if (otherNamespace && std::find(otherNamespaces.begin(), otherNamespaces.end(),
                                    told->namespaceId) != otherNamespaces.end()) {
        return View::Other;
    }
    // Another namespace or root than at the last look: the agent's own may have changed since (a
    // test process that moved), so it is read again before the process is judged.
    if (!readOwnExecutedView()) {
        return executableViewOf(pid, procDir);
    }
    if (isOwn(*told)) {
        return View::Agent;
    }
    if (told->namespaceId != ownExecutedView.namespaceId) {
        otherNamespaces[nextOtherNamespace] = told->namespaceId;
        nextOtherNamespace = (nextOtherNamespace + 1) % kRememberedNamespaces;
    }
    return View::Other;
}

}  // namespace falco
