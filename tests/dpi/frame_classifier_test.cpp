/*
 * Builds Ethernet, IPv4, UDP and TCP bytes by hand and checks that findDnsMessage returns the
 * offset and length of exactly one whole DNS message sent from source port 53, or nothing. The
 * helpers nest: udp or tcp makes a segment, ipv4 wraps it and ethernet wraps the packet. The
 * family argument tells where the frame starts: AF_PACKET at an Ethernet header, AF_INET at the
 * IPv4 header. The second test puts cut frames in GuardedBytes, so any read past the end faults.
 */
#include "dpi/capture/frame_classifier.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/dns_message.h"
#include "tests/support/guarded_bytes.h"

namespace {

using namespace TestSupport;

const std::string kDns = dnsResponse("frame.test", {"192.0.2.1"});

std::string udp(uint16_t sourcePort, const std::string& payload) {
    // The UDP length field counts the 8-byte header plus the payload, so a 100-byte payload gives
    // 108; the checksum is left zero.
    return be16(sourcePort) + be16(40000) + be16(static_cast<uint16_t>(8 + payload.size())) +
           be16(0) + payload;
}

// `dataOffsetWords` is the TCP header length in 32-bit words (5: no options).
std::string tcp(uint16_t sourcePort, const std::string& payload, int dataOffsetWords = 5) {
    // After the ports, 8 zero bytes stand for the sequence and acknowledgement numbers, reaching
    // byte 12.
    std::string header = be16(sourcePort) + be16(40000) + std::string(8, '\0');
    // Byte 12 carries the data offset in its high nibble: 5 words gives 0x50.
    header += static_cast<char>(dataOffsetWords << 4);
    // The zeroed flags, window, checksum and urgent pointer complete the 20-byte fixed header.
    header += std::string(7, '\0');
    // Option bytes fill the header out to its stated length: 8 words gives 32 - 20 = 12 bytes.
    header += std::string(static_cast<size_t>(dataOffsetWords * 4) - 20, '\0');
    return header + payload;
}

// The prefix is given separately from the message, so a case can announce a longer message than
// the one that follows.
std::string withPrefix(const std::string& message, size_t prefix) {
    return be16(static_cast<uint16_t>(prefix)) + message;
}

// `headerWords` is the IPv4 header length in 32-bit words.
std::string ipv4(uint8_t protocol, const std::string& segment, int headerWords = 5) {
    // Below 5 words the header is still 20 bytes long, so only the length field is wrong: 4 gives
    // 20 bytes with 0x44 in byte 0, and 6 gives 24 bytes.
    std::string header(static_cast<size_t>(headerWords < 5 ? 20 : headerWords * 4), '\0');
    header[0] = static_cast<char>(0x40 | headerWords);
    header[8] = 64;
    header[9] = static_cast<char>(protocol);
    return header + segment;
}

// Twelve bytes stand for the two MAC addresses, so the EtherType ends the 14-byte header.
std::string ethernet(const std::string& packet, uint16_t etherType = 0x0800) {
    return std::string(12, '\x02') + be16(etherType) + packet;
}

// One input frame, and the exact bytes its span must cover; an empty optional means findDnsMessage
// must find nothing.
struct Case {
    const char* what;
    std::string frame;
    int family;
    std::optional<std::string> message;  // the DNS message found
};

TEST(FrameClassifier, FindsOneWholeDnsMessageFromPort53OverIpv4) {
    // A UDP message of 8 bytes is accepted and 7 is not. A TCP segment counts only when its prefix
    // covers exactly the rest of the segment, so a split message or two messages give nothing. A
    // zero prefix gives an empty span.
    const Case cases[] = {
        {"UDP from 53", ethernet(ipv4(17, udp(53, kDns))), AF_PACKET, kDns},
        {"UDP from 5353", ethernet(ipv4(17, udp(5353, kDns))), AF_PACKET, std::nullopt},
        {"UDP message under 8 bytes", ethernet(ipv4(17, udp(53, "1234567"))), AF_PACKET,
         std::nullopt},
        {"UDP message of 8 bytes", ethernet(ipv4(17, udp(53, "12345678"))), AF_PACKET,
         std::string("12345678")},
        {"IPv4 header with options", ethernet(ipv4(17, udp(53, kDns), 6)), AF_PACKET, kDns},
        {"IPv4 header length below 5", ethernet(ipv4(17, udp(53, kDns), 4)), AF_PACKET,
         std::nullopt},
        // Read as 16 bytes long, the header would be followed by a UDP segment from port 53.
        {"IPv4 header length of four words",
         ethernet("\x44" + std::string(8, '\0') + "\x11" + std::string(6, '\0') + udp(53, kDns)),
         AF_PACKET, std::nullopt},
        {"IPv4 header longer than the frame", ethernet(ipv4(17, "", 15)).substr(0, 40), AF_PACKET,
         std::nullopt},
        {"IPv6", ethernet(std::string(40, '\0') + udp(53, kDns), 0x86dd), AF_PACKET, std::nullopt},
        {"ICMP", ethernet(ipv4(1, udp(53, kDns))), AF_PACKET, std::nullopt},
        {"no Ethernet header", ipv4(17, udp(53, kDns)), AF_INET, kDns},
        {"TCP, prefix matching the segment",
         ethernet(ipv4(6, tcp(53, withPrefix(kDns, kDns.size())))), AF_PACKET, kDns},
        {"TCP with options", ethernet(ipv4(6, tcp(53, withPrefix(kDns, kDns.size()), 8))),
         AF_PACKET, kDns},
        {"TCP, first part of a split message",
         ethernet(ipv4(6, tcp(53, withPrefix(kDns, kDns.size() + 10)))), AF_PACKET, std::nullopt},
        {"TCP, two messages in one segment",
         ethernet(ipv4(6, tcp(53, withPrefix(kDns, kDns.size()) + withPrefix(kDns, kDns.size())))),
         AF_PACKET, std::nullopt},
        {"TCP, empty message", ethernet(ipv4(6, tcp(53, withPrefix("", 0)))), AF_PACKET,
         std::string()},
        {"TCP from 5353", ethernet(ipv4(6, tcp(5353, withPrefix(kDns, kDns.size())))), AF_PACKET,
         std::nullopt},
        {"TCP data offset past the segment", ethernet(ipv4(6, tcp(53, "", 15).substr(0, 24))),
         AF_PACKET, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.frame.data());
        const std::optional<DnsMessageSpan> span = findDnsMessage(bytes, c.frame.size(), c.family);
        // Asserting here stops the loop before a span is used that the case does not expect.
        ASSERT_EQ(span.has_value(), c.message.has_value());
        if (span) {
            // The span's offset counts from the first byte of the frame, Ethernet header included.
            EXPECT_EQ(c.frame.substr(span->offset, span->length), *c.message);
        }
    }
}

// A frame cut anywhere before its IPv4 header ends is refused without a byte read past its end
// (the bytes sit right before an unreadable page).
TEST(FrameClassifier, AFrameCutShortIsRefusedWithoutReadingPastItsEnd) {
    // The Ethernet header is 14 bytes and the IPv4 header 20, so every length up to 33 ends inside
    // one of them.
    const std::string whole = ethernet(ipv4(17, udp(53, kDns)));
    for (size_t length = 0; length < 34; ++length) {
        SCOPED_TRACE(length);
        const GuardedBytes frame(whole.substr(0, length));
        EXPECT_FALSE(findDnsMessage(frame.data(), length, AF_PACKET).has_value());
    }
    const std::string packet = ipv4(17, udp(53, kDns));
    // Without an Ethernet header, any length under 20 leaves the IPv4 header incomplete.
    for (size_t length = 0; length < 20; ++length) {
        SCOPED_TRACE(length);
        const GuardedBytes bytes(packet.substr(0, length));
        EXPECT_FALSE(findDnsMessage(bytes.data(), length, AF_INET).has_value());
    }
}

}  // namespace
