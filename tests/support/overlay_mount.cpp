#include "tests/support/overlay_mount.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace TestSupport {

namespace {

// The new mount API's numbers; the C library's headers of this system clash with the kernel's.
constexpr unsigned kFsopenCloexec = 1;
constexpr unsigned kSetFlag = 0;
constexpr unsigned kSetString = 1;
constexpr unsigned kSetFd = 5;
constexpr unsigned kCreate = 6;
constexpr unsigned kFsmountCloexec = 1;
constexpr unsigned kMoveFromEmptyPath = 4;

// `unsupported`: the error number by which a kernel says it does not know the call or the key.
std::string failed(const std::string& what, int unsupported) {
    const int error = errno;
    return (error == unsupported ? "unsupported: " : "") + what + ": " + std::strerror(error);
}

}  // namespace

std::string mountOverlayByLayers(const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& options) {
    const int context = static_cast<int>(::syscall(SYS_fsopen, "overlay", kFsopenCloexec));
    if (context < 0) {
        return failed("fsopen", ENOSYS);
    }
    std::string why;
    for (const auto& [key, value] : options) {
        // fsconfig takes strings of 255 bytes at most: a longer layer goes as an open folder.
        const int folder = key.back() == '+' && value.size() > 255
                               ? ::open(value.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                               : -1;
        const long done =
            folder >= 0
                ? ::syscall(SYS_fsconfig, context, kSetFd, key.c_str(), nullptr, folder)
                : ::syscall(SYS_fsconfig, context, value.empty() ? kSetFlag : kSetString,
                            key.c_str(), value.empty() ? nullptr : value.c_str(), 0);
        if (folder >= 0) {
            ::close(folder);
        }
        if (done != 0) {
            // Kernels before 6.8 know no lowerdir+ or datadir+.
            why = failed("fsconfig " + key + "=" + value, key.back() == '+' ? EINVAL : 0);
            break;
        }
    }
    if (why.empty() && ::syscall(SYS_fsconfig, context, kCreate, nullptr, nullptr, 0) != 0) {
        why = failed("create", 0);
    }
    int mount = -1;
    if (why.empty() &&
        (mount = static_cast<int>(::syscall(SYS_fsmount, context, kFsmountCloexec, 0))) < 0) {
        why = failed("fsmount", 0);
    }
    if (why.empty() && ::syscall(SYS_move_mount, mount, "", AT_FDCWD, target.c_str(),
                                 kMoveFromEmptyPath) != 0) {
        why = failed("move_mount", 0);
    }
    if (mount >= 0) {
        ::close(mount);
    }
    ::close(context);
    return why;
}

}  // namespace TestSupport
