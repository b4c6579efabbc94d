#include "pipeline/hashing/overlay_data_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "shared/kernel_mounts.h"
#include "shared/scoped_fd.h"

namespace ExecutableProof {

namespace {

// How many marked files one redirect may lead through: the overlay's own stack holds at most
// this few layers that a file's bytes may be looked for in before a lookup gives up.
constexpr int kMaxRedirects = 8;

// The largest redirect the overlay writes: a path.
constexpr size_t kMaxRedirectBytes = 4096;

enum class Lookup { Found, Missing, Refused };

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The entry at `relative` under the layer folder `layer`, into `status`: Missing where a name on
// the way is not there, Refused where a folder on the way is one that someone else than root may
// have changed, or a link, a mount or an error stands in the way.
Lookup findInLayer(const std::string& layer, const std::string& relative, struct stat& status) {
    Agent::ScopedFd folder(::open(layer.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat folderStatus {};
    if (!folder.valid() || ::fstat(folder.get(), &folderStatus) != 0) {
        return Lookup::Refused;
    }
    std::vector<std::string> names;
    std::istringstream parts(relative);
    for (std::string name; std::getline(parts, name, '/');) {
        if (name == "." || name == "..") {
            return Lookup::Refused;
        }
        if (!name.empty()) {
            names.push_back(name);
        }
    }
    if (names.empty()) {
        return Lookup::Refused;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        struct open_how how {};
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV |
                      RESOLVE_BENEATH;
        Agent::ScopedFd next(static_cast<int>(
            ::syscall(SYS_openat2, folder.get(), names[i].c_str(), &how, sizeof how)));
        if (!next.valid()) {
            return errno == ENOENT ? Lookup::Missing : Lookup::Refused;
        }
        struct stat nextStatus {};
        if (::fstat(next.get(), &nextStatus) != 0 || !S_ISDIR(folderStatus.st_mode) ||
            folderStatus.st_uid != 0 ||
            ((folderStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
             ((folderStatus.st_mode & S_ISVTX) == 0 || nextStatus.st_uid != 0))) {
            return Lookup::Refused;
        }
        if (i + 1 < names.size() && !S_ISDIR(nextStatus.st_mode)) {
            // A file or a whiteout where the path goes on: the overlay shows nothing below it.
            return Lookup::Missing;
        }
        folder = std::move(next);
        folderStatus = nextStatus;
    }
    status = folderStatus;
    return Lookup::Found;
}

// The overlay's mark `name` on the layer file at `path`: 1 with `value`, 0 when it has none, -1
// when it cannot be read.
int markOf(const std::string& path, const std::string& name, std::string& value) {
    value.assign(kMaxRedirectBytes + 1, '\0');
    const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (n < 0) {
        value.clear();
        // A layer that keeps no extended attributes keeps no marks.
        return errno == ENODATA || errno == EOPNOTSUPP ? 0 : -1;
    }
    if (static_cast<size_t>(n) > kMaxRedirectBytes) {
        return -1;
    }
    value.resize(static_cast<size_t>(n));
    return 1;
}

bool sameShown(const struct stat& a, const struct stat& b) {
    return a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_mode == b.st_mode &&
           a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool pathInFileSystem(int fd, uint64_t mountId, std::string& relative) {
    relative.clear();
    char target[4097];
    const ssize_t n = ::readlink(descriptorPath(fd).c_str(), target, sizeof target);
    std::string point;
    std::string root;
    if (n <= 0 || static_cast<size_t>(n) == sizeof target || target[0] != '/' ||
        KernelMounts::mountPoint(mountId, point) != 0 ||
        KernelMounts::mountRoot(mountId, root) != 0) {
        return false;
    }
    const std::string path(target, static_cast<size_t>(n));
    // The kernel names a deleted file so; a file that is named so is looked for and not found.
    constexpr char kDeleted[] = " (deleted)";
    if (path.size() >= sizeof kDeleted &&
        path.compare(path.size() - (sizeof kDeleted - 1), sizeof kDeleted - 1, kDeleted) == 0) {
        return false;
    }
    std::string within;
    if (point == "/") {
        within = path;
    } else if (path.compare(0, point.size(), point) == 0 && path.size() > point.size() &&
               path[point.size()] == '/') {
        within = path.substr(point.size());
    } else {
        return false;
    }
    relative = (root == "/" ? "" : root) + within;
    while (!relative.empty() && relative[0] == '/') {
        relative.erase(0, 1);
    }
    return !relative.empty();
}

bool overlayDataFile(const OverlayStack& stack, const std::string& relative,
                     const struct stat& shown, struct stat& data) {
    const std::string prefix = stack.userXattr ? "user.overlay." : "trusted.overlay.";
    std::vector<const std::string*> layers;
    if (!stack.upper.empty()) {
        layers.push_back(&stack.upper);
    }
    for (const std::string& layer : stack.lower) {
        layers.push_back(&layer);
    }
    const size_t shownLayers = layers.size();
    for (const std::string& layer : stack.dataOnly) {
        layers.push_back(&layer);
    }
    // The entry the overlay shows: the first from the top, never in a data-only layer.
    size_t at = 0;
    struct stat entry {};
    for (; at < shownLayers; ++at) {
        const Lookup found = findInLayer(*layers[at], relative, entry);
        if (found == Lookup::Refused) {
            return false;
        }
        if (found == Lookup::Found) {
            break;
        }
    }
    if (at == shownLayers || !S_ISREG(entry.st_mode) || !sameShown(entry, shown)) {
        return false;
    }
    std::string path = relative;
    for (int redirects = 0;; ++redirects) {
        std::string mark;
        const std::string entryPath = *layers[at] + "/" + path;
        const int marked = markOf(entryPath, prefix + "metacopy", mark);
        if (marked < 0) {
            return false;
        }
        if (marked == 0) {
            data = entry;
            return true;
        }
        std::string redirect;
        const int redirected = markOf(entryPath, prefix + "redirect", redirect);
        if (redirected < 0 || redirects == kMaxRedirects) {
            return false;
        }
        if (redirected > 0) {
            if (redirect.empty() || redirect[0] != '/') {
                return false;
            }
            path = redirect;
        } else if (redirects == 0) {
            // The same path below, unless a folder above it was renamed within the overlay,
            // which only the folders' own marks would tell.
            return false;
        }
        // Looked for below, the data-only layers last.
        size_t below = at + 1;
        for (; below < layers.size(); ++below) {
            const Lookup found = findInLayer(*layers[below], path, entry);
            if (found == Lookup::Refused) {
                return false;
            }
            if (found == Lookup::Found) {
                break;
            }
        }
        if (below == layers.size() || !S_ISREG(entry.st_mode)) {
            return false;
        }
        at = below;
    }
}

}  // namespace ExecutableProof
