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
    static const struct Own {
        struct stat namespaces {};
        struct stat root {};
        bool known = statOf("/proc/self/ns/mnt", namespaces) && statOf("/", root);
    } own;
    const std::string base = procDir + "/" + std::to_string(pid);
    struct stat namespaces {};
    struct stat root {};
    if (!own.known || !statOf(base + "/ns/mnt", namespaces) || !statOf(base + "/root", root)) {
        return View::Unknown;
    }
    return sameFile(namespaces, own.namespaces) && sameFile(root, own.root) ? View::Agent
                                                                            : View::Other;
}

}  // namespace falco
