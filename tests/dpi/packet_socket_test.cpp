// The DNS filter goes on sockets whose frames start with the link-layer header, and only there.
#include "dpi/capture/packet_socket.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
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

// A frame as a packet socket sees it: a 14-byte Ethernet header of type `etherType`, then
// `network`, the bytes of the network layer and what follows.
std::string frame(uint16_t etherType, const std::string& network) {
    std::string bytes(12, '\x02');
    bytes += static_cast<char>(etherType >> 8);
    bytes += static_cast<char>(etherType & 0xff);
    return bytes + network;
}

void putU16(std::string& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<char>(value >> 8);
    bytes[at + 1] = static_cast<char>(value & 0xff);
}

// Eight bytes of a TCP or UDP header start with the source and destination port.
std::string ports(uint16_t source, uint16_t destination) {
    std::string bytes(8, '\0');
    putU16(bytes, 0, source);
    putU16(bytes, 2, destination);
    return bytes;
}

// An IPv4 packet with `optionWords` words of options, protocol `protocol` and the flags and
// fragment offset field `fragment`, carrying `payload`.
std::string ipv4(uint8_t protocol, const std::string& payload, uint16_t fragment = 0,
                 int optionWords = 0) {
    std::string header(20 + 4 * optionWords, '\0');
    header[0] = static_cast<char>(0x40 | (5 + optionWords));
    putU16(header, 2, static_cast<uint16_t>(header.size() + payload.size()));
    putU16(header, 6, fragment);
    header[8] = 64;
    header[9] = static_cast<char>(protocol);
    return header + payload;
}

// An IPv6 packet whose fixed header names `nextHeader`, followed by `payload`.
std::string ipv6(uint8_t nextHeader, const std::string& payload) {
    std::string header(40, '\0');
    header[0] = 0x60;
    putU16(header, 4, static_cast<uint16_t>(payload.size()));
    header[6] = static_cast<char>(nextHeader);
    header[7] = 64;
    return header + payload;
}

constexpr uint16_t kIpv4 = 0x0800;
constexpr uint16_t kIpv6 = 0x86dd;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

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
        EXPECT_EQ(attachedFilter(fd).empty(), !c.attached);
        ::close(fd);
    }
}

// The filter at work, on frames made here from what it must let through: IPv4 TCP or UDP from
// source port 53 that is no later fragment, and IPv6 whose fixed header is followed directly by TCP
// or UDP from source port 53, pass whole; everything else is dropped. The kernel runs the filter on
// each datagram of a local datagram socket as it would on each frame of a packet socket, from the
// first byte on.
TEST(PacketSocket, TheDnsFilterPassesWholeOnlyDnsAnswersThatAreNoLaterFragment) {
    const std::string dnsAnswer = ports(53, 40000) + std::string(20, 'a');
    struct Case {
        const char* name;
        std::string frame;
        bool passes;
    };
    const Case cases[] = {
        {"IPv4 UDP from 53", frame(kIpv4, ipv4(kUdp, dnsAnswer)), true},
        {"IPv4 TCP from 53", frame(kIpv4, ipv4(kTcp, dnsAnswer)), true},
        {"IPv4 UDP to 53", frame(kIpv4, ipv4(kUdp, ports(40000, 53))), false},
        {"IPv4 UDP from 54", frame(kIpv4, ipv4(kUdp, ports(54, 40000))), false},
        {"IPv4 UDP from 5300", frame(kIpv4, ipv4(kUdp, ports(5300, 40000))), false},
        {"IPv4 ICMP", frame(kIpv4, ipv4(1, dnsAnswer)), false},
        {"IPv4 SCTP from 53", frame(kIpv4, ipv4(132, dnsAnswer)), false},
        // The port is read behind the header's own length, options included.
        {"IPv4 with options, from 53", frame(kIpv4, ipv4(kUdp, dnsAnswer, 0, 2)), true},
        {"IPv4 with options, 53 where the port would be without them",
         frame(kIpv4, ipv4(kUdp, std::string(8, '\0') + ports(53, 53), 0, 2)), false},
        // The first fragment holds the ports; a later one holds only data, whatever it reads.
        {"IPv4 first fragment of several", frame(kIpv4, ipv4(kUdp, dnsAnswer, 0x2000)), true},
        {"IPv4 don't-fragment flag", frame(kIpv4, ipv4(kUdp, dnsAnswer, 0x4000)), true},
        {"IPv4 later fragment", frame(kIpv4, ipv4(kUdp, dnsAnswer, 0x0001)), false},
        {"IPv4 last fragment", frame(kIpv4, ipv4(kUdp, dnsAnswer, 0x1000)), false},
        {"IPv6 UDP from 53", frame(kIpv6, ipv6(kUdp, dnsAnswer)), true},
        {"IPv6 TCP from 53", frame(kIpv6, ipv6(kTcp, dnsAnswer)), true},
        {"IPv6 UDP from 54", frame(kIpv6, ipv6(kUdp, ports(54, 40000))), false},
        {"IPv6 UDP to 53", frame(kIpv6, ipv6(kUdp, ports(40000, 53))), false},
        {"IPv6 fragment header", frame(kIpv6, ipv6(44, dnsAnswer + dnsAnswer)), false},
        {"IPv6 hop-by-hop header", frame(kIpv6, ipv6(0, dnsAnswer + dnsAnswer)), false},
        {"IPv6 ICMPv6", frame(kIpv6, ipv6(58, dnsAnswer)), false},
        {"ARP", frame(0x0806, ipv4(kUdp, dnsAnswer)), false},
        {"VLAN-tagged IPv4", frame(0x8100, ipv4(kUdp, dnsAnswer)), false},
        // An answer of many frames' worth passes whole, not cut to a head.
        {"IPv4 UDP from 53, 60 KiB", frame(kIpv4, ipv4(kUdp, dnsAnswer + std::string(60000, 'b'))),
         true},
    };
    // Every datagram sent to a local socket with the filter either arrives as it was sent or not
    // at all. Each case is followed by a frame the filter must pass: what arrives first decides.
    const std::string control = frame(kIpv4, ipv4(kUdp, ports(53, 1) + "control"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
        const int buffer = 1 << 20;
        (void)::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        (void)::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        ASSERT_TRUE(attachFilterForFamily(pair[1], AF_PACKET));
        EXPECT_EQ(::send(pair[0], c.frame.data(), c.frame.size(), 0),
                  static_cast<ssize_t>(c.frame.size()));
        EXPECT_EQ(::send(pair[0], control.data(), control.size(), 0),
                  static_cast<ssize_t>(control.size()));
        std::string first(1 << 17, '\0');
        const ssize_t got = ::recv(pair[1], first.data(), first.size(), MSG_DONTWAIT);
        ASSERT_GE(got, 0) << "nothing passed, not even the control frame";
        first.resize(static_cast<size_t>(got));
        EXPECT_EQ(first == c.frame, c.passes);
        if (!c.passes) {
            EXPECT_EQ(first, control);
        }
        ::close(pair[0]);
        ::close(pair[1]);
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
