#include "capture/process/executable_view.h"

#include <sys/stat.h>

namespace falco {

namespace {

bool statOf(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

abschema::ExecutableView executableViewOf(int64_t pid, const std::string& procDir) {
    using View = abschema::ExecutableView;
    // The agent's own view is read each time, not kept from the first call: a process that moves
    // into another mount namespace (as test programs do for private name files) must not take
    // its old view for its own.
    struct stat ownNamespaces {};
    struct stat ownRoot {};
    const std::string base = procDir + "/" + std::to_string(pid);
    struct stat namespaces {};
    struct stat root {};
    if (!statOf("/proc/self/ns/mnt", ownNamespaces) || !statOf("/", ownRoot) ||
        !statOf(base + "/ns/mnt", namespaces) || !statOf(base + "/root", root)) {
        return View::Unknown;
    }
    return sameFile(namespaces, ownNamespaces) && sameFile(root, ownRoot) ? View::Agent
                                                                          : View::Other;
}

}  // namespace falco
