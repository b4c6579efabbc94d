#include "core/exec/program_path.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace Agent {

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
