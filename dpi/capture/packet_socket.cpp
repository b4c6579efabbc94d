#include "dpi/capture/packet_socket.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// Offsets count from the first byte of the Ethernet header; jumps are relative, as the kernel
// takes them. Passes IPv4 TCP or UDP from port 53 that is not a later fragment, and IPv6 whose
// fixed header is directly followed by TCP or UDP from port 53; everything else is dropped.
sock_filter kDnsFilter[] = {
    {0x28, 0, 0, 12},      // 0: EtherType
    {0x15, 0, 6, 0x86dd},  // 1: IPv6? else 8
    {0x30, 0, 0, 20},      // 2: IPv6 next header
    {0x15, 2, 0, 6},       // 3: TCP: 6
    {0x15, 13, 0, 44},     // 4: fragment header: drop
    {0x15, 0, 12, 17},     // 5: UDP: 6, else drop
    {0x28, 0, 0, 54},      // 6: source port behind the 40-byte IPv6 header
    {0x15, 9, 10, 53},     // 7: port 53: accept, else drop
    {0x15, 0, 9, 0x0800},  // 8: IPv4? else drop
    {0x30, 0, 0, 23},      // 9: IPv4 protocol
    {0x15, 1, 0, 6},       // 10: TCP: 12
    {0x15, 0, 6, 17},      // 11: UDP: 12, else drop
    {0x28, 0, 0, 20},      // 12: flags and fragment offset
    {0x45, 4, 0, 0x1fff},  // 13: a later fragment: drop
    {0xb1, 0, 0, 14},      // 14: X := IPv4 header length
    {0x48, 0, 0, 14},      // 15: source port behind it
    {0x15, 0, 1, 53},      // 16: port 53: accept, else drop
    {0x06, 0, 0, 262144},  // 17: accept the whole frame
    {0x06, 0, 0, 0},       // 18: drop
};

}  // namespace

int openPacketSocket() {
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd >= 0) {
        // The default buffer holds a few hundred frames, fewer than a burst of DNS responses that
        // arrives while this process is not scheduled. Set while still root; a failure keeps the
        // default.
        const int size = kReceiveBufferBytes;
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    }
    return fd;
}

bool attachDnsFilter(int socketFd) {
    sock_fprog program{};
    program.len = sizeof kDnsFilter / sizeof kDnsFilter[0];
    program.filter = kDnsFilter;
    if (::setsockopt(socketFd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        std::fprintf(stderr, "Failed to set filter. errcode:%d\n", errno);
        return false;
    }
    return true;
}

bool attachFilterForFamily(int socketFd, int family) {
    return family == AF_PACKET && attachDnsFilter(socketFd);
}
