// The DNS filter goes on sockets whose frames start with the link-layer header, and only there.
#include "dpi/capture/packet_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The number of instructions of the socket's filter; 0 without one.
socklen_t filterLength(int fd) {
    socklen_t length = 0;
    return ::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &length) == 0 ? length : 0;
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
        EXPECT_EQ(filterLength(fd), c.attached ? 19u : 0u);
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
