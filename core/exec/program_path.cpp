#include "core/exec/program_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace Agent {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;
// Their servers say what their files are, or their links do not lead where their text says.
constexpr long kFuseMagic = 0x65735546;
constexpr long kProcMagic = 0x9fa0;

bool onlyRootWrites(const struct stat& status) {
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool trustedFileSystem(const char* path) {
    struct statfs system {};
    return ::statfs(path, &system) == 0 && system.f_type != kFuseMagic &&
           system.f_type != kProcMagic;
}

}  // namespace

std::string programWordPath(std::string_view word, std::string_view cwd) {
    if (word.empty() || word.find('/') == std::string_view::npos ||
        word.find('\0') != std::string_view::npos) {
        return {};
    }
    std::string path;
    if (word[0] != '/') {
        if (cwd.empty() || cwd[0] != '/' || cwd.find('\0') != std::string_view::npos) {
            return {};
        }
        path.assign(cwd);
        path.push_back('/');
    }
    path.append(word);
    if (path.size() >= PATH_MAX) {
        return {};
    }
    return path;
}

ssize_t resolvePathInto(const char* path, char* out, size_t size) {
    // O_PATH opens the file itself without access to it: no open call reaches a device, a FIFO or
    // a file system's open handler.
    const int fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char link[32] = "/proc/self/fd/";
    char* end = link + std::strlen(link);
    *std::to_chars(end, link + sizeof link - 1, fd).ptr = '\0';
    const ssize_t length = size > 1 ? ::readlink(link, out, size - 1) : -1;
    ::close(fd);
    // A name that fills the buffer may have been cut; the kernel's name of a file that is not
    // reachable from this root does not start with "/".
    if (length <= 0 || static_cast<size_t>(length) >= size - 1 || out[0] != '/') {
        return -1;
    }
    out[length] = '\0';
    return length;
}

bool onlyRootCanRepoint(const char* path) {
    if (path == nullptr || path[0] != '/') {
        return false;
    }
    // The folders walked so far, each checked, none of them a link; empty for the root. The name
    // being checked is put after it.
    char walked[PATH_MAX];
    size_t walkedLength = 0;
    // What is left to walk from `at` on; a link's text replaces the link's name in front of it.
    char rest[PATH_MAX];
    size_t restLength = std::strlen(path);
    if (restLength >= sizeof rest) {
        return false;
    }
    std::memcpy(rest, path, restLength + 1);
    size_t at = 0;
    struct stat status {};
    if (::lstat("/", &status) != 0 || !S_ISDIR(status.st_mode) || !onlyRootWrites(status) ||
        !trustedFileSystem("/")) {
        return false;
    }
    // The device last checked: a file system is judged where the walk enters it.
    dev_t device = status.st_dev;
    bool deviceKnown = true;
    int links = 0;
    for (;;) {
        while (at < restLength && rest[at] == '/') {
            ++at;
        }
        if (at == restLength) {
            return true;  // ends at a folder walked
        }
        size_t end = at;
        while (end < restLength && rest[end] != '/') {
            ++end;
        }
        const size_t nameLength = end - at;
        const char* name = rest + at;
        at = end;
        if (nameLength == 1 && name[0] == '.') {
            continue;
        }
        if (nameLength == 2 && name[0] == '.' && name[1] == '.') {
            // A folder's parent is the one walked before it (the root of a mount leads up to the
            // folder it is mounted on, as the kernel goes); the root's is the root.
            while (walkedLength > 0 && walked[walkedLength - 1] != '/') {
                --walkedLength;
            }
            walkedLength = walkedLength > 0 ? walkedLength - 1 : 0;
            deviceKnown = false;
            continue;
        }
        const size_t candidateLength = walkedLength + 1 + nameLength;
        if (candidateLength >= sizeof walked) {
            return false;
        }
        walked[walkedLength] = '/';
        std::memcpy(walked + walkedLength + 1, name, nameLength);
        walked[candidateLength] = '\0';
        if (::lstat(walked, &status) != 0) {
            // No such name in a folder that only root changes: only root can make one.
            return errno == ENOENT;
        }
        if (S_ISLNK(status.st_mode)) {
            // A link's text cannot be changed, only the link replaced in its folder, which was
            // checked; its owner is checked all the same.
            if (status.st_uid != 0 || ++links > kMaxLinks) {
                return false;
            }
            char text[PATH_MAX];
            const ssize_t textLength = ::readlink(walked, text, sizeof text);
            const size_t tail = restLength - at;
            if (textLength <= 0 || static_cast<size_t>(textLength) + tail >= sizeof rest) {
                return false;
            }
            std::memmove(rest + textLength, rest + at, tail);
            std::memcpy(rest, text, static_cast<size_t>(textLength));
            restLength = static_cast<size_t>(textLength) + tail;
            rest[restLength] = '\0';
            at = 0;
            if (text[0] == '/') {
                walkedLength = 0;
                deviceKnown = false;
            }
            continue;
        }
        if (!onlyRootWrites(status) ||
            ((!deviceKnown || status.st_dev != device) && !trustedFileSystem(walked))) {
            return false;
        }
        device = status.st_dev;
        deviceKnown = true;
        if (!S_ISDIR(status.st_mode)) {
            // The end, or a file that the rest cannot pass: it leads nowhere.
            return true;
        }
        walkedLength = candidateLength;
    }
}

std::string resolveProgramPath(std::string_view word, std::string_view cwd) {
    const std::string path = programWordPath(word, cwd);
    if (path.empty()) {
        return {};
    }
    char resolved[PATH_MAX];
    const ssize_t length = resolvePathInto(path.c_str(), resolved, sizeof resolved);
    return length > 0 ? std::string(resolved, static_cast<size_t>(length)) : std::string();
}

}  // namespace Agent
