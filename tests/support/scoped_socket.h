#pragma once

// Small pieces for tests that open IPv4 sockets on loopback addresses themselves.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include "shared/scoped_fd.h"

namespace TestSupport {

using ScopedFd = Agent::ScopedFd;

// The IPv4 socket address `address`:`port` (port in host byte order).
inline sockaddr_in ipv4Address(const char* address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

}  // namespace TestSupport
