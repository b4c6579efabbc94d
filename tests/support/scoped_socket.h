#pragma once

// Small pieces for tests that open IPv4 sockets on loopback addresses themselves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>

namespace TestSupport {

// A descriptor that is closed when the object goes away.
class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The IPv4 socket address `address`:`port` (port in host byte order).
inline sockaddr_in ipv4Address(const char* address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

}  // namespace TestSupport
