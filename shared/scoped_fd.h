#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Agent {

// Owns one descriptor and closes it when it goes, so that no path out of a function leaks it.
// Movable: ownership passes with the move and the source is left empty (-1).
class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ~ScopedFd() { reset(); }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor up without closing it; the caller owns it from then on.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor held (if any) and takes `fd`. The close result is not reported: a
    // caller that must know whether its writes reached the file calls close() instead.
    void reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) {
            ::close(old);
        }
    }

    // Closes the descriptor held; 0, or the system error number of a failed close. The descriptor
    // is gone either way (a close interrupted by a signal must not be retried on Linux).
    [[nodiscard]] int close() {
        const int old = std::exchange(fd_, -1);
        if (old < 0 || ::close(old) == 0 || errno == EINTR) {
            return 0;
        }
        return errno;
    }

private:
    int fd_;
};

}  // namespace Agent
