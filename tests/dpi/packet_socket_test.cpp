// The DNS filter goes on sockets whose frames start with the link-layer header, and only there.
#include "dpi/capture/packet_socket.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

// The socket's filter as the kernel holds it, instruction by instruction; empty without one.
std::vector<sock_filter> attachedFilter(int fd) {
    socklen_t count = 0;
    if (::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &count) != 0 || count == 0) {
        return {};
    }
    std::vector<sock_filter> program(count);
    if (::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, program.data(), &count) != 0) {
        return {};
    }
    program.resize(count);
    return program;
}

// The DNS filter: offsets from the first byte of the Ethernet header, jumps relative. IPv4 TCP or
// UDP from source port 53 that is no later fragment, and IPv6 whose fixed header is followed
// directly by TCP or UDP from source port 53, pass whole; everything else is dropped.
const sock_filter kExpectedDnsFilter[] = {
    {0x28, 0, 0, 12},       // EtherType
    {0x15, 0, 6, 0x86dd},   // IPv6, else to the IPv4 test
    {0x30, 0, 0, 20},       // IPv6 next header
    {0x15, 2, 0, 6},        // TCP
    {0x15, 13, 0, 44},      // fragment header: drop
    {0x15, 0, 12, 17},      // UDP, else drop
    {0x28, 0, 0, 54},       // source port behind 40 bytes of IPv6 header
    {0x15, 9, 10, 53},      // port 53: accept, else drop
    {0x15, 0, 9, 0x800},    // IPv4, else drop
    {0x30, 0, 0, 23},       // IPv4 protocol
    {0x15, 1, 0, 6},        // TCP
    {0x15, 0, 6, 17},       // UDP, else drop
    {0x28, 0, 0, 20},       // flags and fragment offset
    {0x45, 4, 0, 0x1fff},   // a fragment offset: drop
    {0xb1, 0, 0, 14},       // X := IPv4 header length
    {0x48, 0, 0, 14},       // source port
    {0x15, 0, 1, 53},       // port 53: accept, else drop
    {0x06, 0, 0, 262144},   // accept
    {0x06, 0, 0, 0},        // drop
};

std::string describe(const std::vector<sock_filter>& program) {
    std::string text;
    for (const sock_filter& i : program) {
        text += std::to_string(i.code) + " " + std::to_string(i.jt) + " " + std::to_string(i.jf) +
                " " + std::to_string(i.k) + "\n";
    }
    return text;
}

TEST(PacketSocket, FilterForFamilyAttachesTheDnsFilterOnlyToPacketSockets) {
    struct Case {
        const char* name;
        int family;
        bool attached;
    };
    const Case cases[] = {
        {"packet", AF_PACKET, true},
        {"IPv4", AF_INET, false},
        {"IPv6", AF_INET6, false},
        {"unspecified", AF_UNSPEC, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Any socket takes a classic filter; a datagram socket needs neither root nor a namespace.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(attachFilterForFamily(fd, c.family), c.attached);
        const std::vector<sock_filter> expected =
            c.attached ? std::vector<sock_filter>(std::begin(kExpectedDnsFilter),
                                                  std::end(kExpectedDnsFilter))
                       : std::vector<sock_filter>{};
        EXPECT_EQ(describe(attachedFilter(fd)), describe(expected));
        ::close(fd);
    }
}

TEST(PacketSocket, FilterThatCannotBeAttachedIsReportedWithTheErrorNumber) {
    testing::internal::CaptureStderr();
    const bool attached = attachFilterForFamily(-1, AF_PACKET);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(attached);
    EXPECT_EQ(err, "Failed to set filter. errcode:" + std::to_string(EBADF) + "\n");
}

}  // namespace
