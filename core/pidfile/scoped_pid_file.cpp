#include "core/pidfile/scoped_pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string>
#include <utility>

#include "core/exec/command_runner.h"
#include "core/logging/log.h"
#include "shared/file_utils.h"
#include "shared/string_utils.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::System, 0xa9b2};

// The file may be removed or replaced between our open and our lock (an owner shutting down
// removes it before it lets go); each such race costs one more round.
constexpr int kClaimAttempts = 8;

// An open-file-description write lock: it needs the file open for writing (a user who can only
// read the file cannot hold it), it conflicts within one process as well, and it is released
// only when the last descriptor of this open goes away, at the latest when the process dies.
[[nodiscard]] bool lockWhole(int fd, int& error) {
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    while (fcntl(fd, F_OFD_SETLK, &request) != 0) {
        if (errno != EINTR) {
            error = errno;
            return false;
        }
    }
    return true;
}

[[nodiscard]] bool sameFile(int fd, const std::filesystem::path& path, int& error) {
    struct stat held {};
    struct stat current {};
    if (fstat(fd, &held) != 0 || stat(path.c_str(), &current) != 0) {
        error = errno;
        return false;
    }
    error = 0;
    return held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

// The leading decimal number of the file, read the way a formatted stream read takes it; 0 (no
// process) when the file does not start with one.
pid_t readRecordedPid(int fd) {
    char text[64];
    ssize_t size;
    do {
        size = pread(fd, text, sizeof text, 0);
    } while (size < 0 && errno == EINTR);
    if (size <= 0) {
        return 0;
    }
    const char* at = text;
    const char* end = text + size;
    while (at < end && (*at == ' ' || (*at >= '\t' && *at <= '\r'))) {
        ++at;
    }
    if (at < end && *at == '+') {
        ++at;
    }
    long long value = 0;
    auto parsed = std::from_chars(at, end, value);
    if (parsed.ec != std::errc() || value < INT_MIN || value > INT_MAX) {
        return 0;
    }
    return static_cast<pid_t>(value);
}

[[nodiscard]] bool writeWhole(int fd, const std::string& text) {
    if (ftruncate(fd, 0) != 0) {
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote =
            pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace

std::optional<ScopedPIDFile> ScopedPIDFile::create(const std::filesystem::path& pidPath,
                                                   const std::filesystem::path& exePath) {
    const std::string shown = pidPath.string();
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        std::error_code ignored;
        const bool existed = std::filesystem::exists(pidPath, ignored);

        // 0644 whatever the file-creation mask: a user who could write the file could take its
        // lock, keeping the agent from starting, or name a process of their own in it.
        int fd = open(pidPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:51 Unable to create file : {}", shown);
            return std::nullopt;
        }
        // Anything but a regular file (a device, a FIFO) cannot be cut to length and rewritten,
        // and must not be removed on the way out either.
        struct stat opened {};
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            close(fd);
            OMBREL_LOG('E', kLog, "{:02d} {:x}:51 Unable to create file : {}", shown);
            return std::nullopt;
        }
        int error = 0;
        if (!lockWhole(fd, error)) {
            close(fd);
            if (error == EAGAIN || error == EACCES) {
                OMBREL_LOG('W', kLog, "{:02d} {:x}:40 {}", shown);  // another agent holds it
            } else {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:51 Unable to create file : {}", shown);
            }
            return std::nullopt;
        }
        if (!sameFile(fd, pidPath, error)) {
            close(fd);
            continue;
        }

        // An agent that does not take the lock is still recognised by the process the file
        // names. This process's own id is no other agent: it was left by an earlier process that
        // happened to have the same id.
        const pid_t self = getpid();
        const pid_t recorded = readRecordedPid(fd);
        if (recorded != self && Agent::processRunsExecutable(recorded, exePath)) {
            close(fd);
            OMBREL_LOG('W', kLog, "{:02d} {:x}:40 {}", shown);  // another agent holds it
            return std::nullopt;
        }
        if (existed) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:44 {}", shown);  // a stale file is taken over
        }
        if (!writeWhole(fd, std::to_string(self))) {
            // Still locked and still at the path: nobody else can be relying on it.
            unlink(pidPath.c_str());
            close(fd);
            OMBREL_LOG('E', kLog, "{:02d} {:x}:51 Unable to create file : {}", shown);
            return std::nullopt;
        }
        OMBREL_LOG('D', kLog, "{:02d} {:x}:58 Created PID file : {}", shown);
        return ScopedPIDFile(pidPath, fd);
    }
    OMBREL_LOG('E', kLog, "{:02d} {:x}:51 Unable to create file : {}", shown);
    return std::nullopt;
}

ScopedPIDFile::ScopedPIDFile(std::filesystem::path path, int lockedFd)
    : pidPath(std::move(path)), fd_(lockedFd) {}

ScopedPIDFile::ScopedPIDFile(ScopedPIDFile&& other) noexcept
    : pidPath(std::move(other.pidPath)), fd_(std::move(other.fd_)) {}

ScopedPIDFile::~ScopedPIDFile() {
    if (!fd_) {
        return;
    }
    const std::string shown = pidPath.string();
    // Removed only while it is still the file this object locked: a file that someone removed
    // or replaced since belongs to someone else now.
    int error = 0;
    if (sameFile(fd_.get(), pidPath, error)) {
        if (unlink(pidPath.c_str()) == 0) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:78 Deleted PID file : {}", shown);
        } else {
            error = errno;
            OMBREL_LOG('E', kLog, "{:02d} {:x}:70 {} : {}", Agent::errorText(error), error);
        }
    } else if (error == 0 || error == ENOENT) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:70 {} : {}", "Unable to remove PID file: " + shown, -1);
    } else {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:70 {} : {}", Agent::errorText(error), error);
    }
    // The lock goes with the descriptor, when fd_ is destroyed.
}

namespace Agent {

bool processRunsExecutable(pid_t pid, const std::filesystem::path& exePath) {
    std::string target;
    if (!FSUtils::readSymlink("/proc/" + std::to_string(pid) + "/exe", target).ok()) {
        return false;
    }
    return std::filesystem::path(target) == exePath;
}

Result killProcess(pid_t pid, int signal, int waitMode, const std::filesystem::path& exePath) {
    // 0 and negative ids address process groups or every process on the host.
    if (pid <= 0) {
        return {ESRCH, Agent::errorText(ESRCH)};
    }
    if (!exePath.empty() && !processRunsExecutable(pid, exePath)) {
        return {1, ""};
    }
    if (kill(pid, signal) != 0) {
        int error = errno;
        return {error, Agent::errorText(error)};
    }
    return CommandRunner::waitForExit(pid, waitMode);
}

Result killProcess(pid_t pid, int signal, const std::filesystem::path& exePath) {
    return killProcess(pid, signal, 0, exePath);
}

}  // namespace Agent
