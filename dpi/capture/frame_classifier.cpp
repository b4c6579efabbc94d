/*
 * Finds the DNS message inside one captured IPv4 frame (an Ethernet frame for AF_PACKET, otherwise
 * a bare IP packet) and returns its offset and length within the frame. Only UDP and TCP with
 * source port 53 qualify; anything else, or a header running past length, gives nullopt.
 */
#include "dpi/capture/frame_classifier.h"

#include <sys/socket.h>

namespace {

constexpr size_t kEthernetHeaderSize = 14;
constexpr size_t kMinEthernetFrameSize = 34;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr size_t kMinIpv4HeaderSize = 20;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;
constexpr size_t kUdpHeaderSize = 8;
constexpr size_t kMinUdpDnsSize = 8;
constexpr size_t kMinTcpSegmentSize = 22;
constexpr uint16_t kDnsPort = 53;

uint16_t readBe16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

}  // namespace

std::optional<DnsMessageSpan> findDnsMessage(const uint8_t* frame, size_t length, int family) {
    size_t ip = 0;
    if (family == AF_PACKET) {
        if (length < kMinEthernetFrameSize || readBe16(frame + 12) != kEtherTypeIpv4) {
            return std::nullopt;
        }
        ip = kEthernetHeaderSize;
    } else if (length < kMinIpv4HeaderSize) {
        return std::nullopt;
    }
    const size_t ipLength = length - ip;
    // The low nibble counts 32-bit words: 0x45 gives 20 bytes, so an Ethernet frame's transport
    // header starts at 34.
    const size_t headerSize = size_t{frame[ip] & 0x0Fu} * 4;
    if (headerSize < kMinIpv4HeaderSize || headerSize > ipLength) {
        return std::nullopt;
    }
    const uint8_t protocol = frame[ip + 9];
    const size_t segment = ip + headerSize;
    const size_t segmentLength = length - segment;

    if (protocol == kProtocolUdp) {
        if (segmentLength < kUdpHeaderSize || readBe16(frame + segment) != kDnsPort ||
            segmentLength - kUdpHeaderSize < kMinUdpDnsSize) {
            return std::nullopt;
        }
        // Example: an Ethernet frame of length 100 gives segmentLength 66 and a span at offset 42
        // of length 58.
        return DnsMessageSpan{segment + kUdpHeaderSize, segmentLength - kUdpHeaderSize};
    }
    if (protocol == kProtocolTcp) {
        if (segmentLength < kMinTcpSegmentSize || readBe16(frame + segment) != kDnsPort) {
            return std::nullopt;
        }
        // The high nibble of byte 12 counts words: 0x50 gives 20, so the length prefix sits at
        // dataOffset and the message two bytes later.
        const size_t dataOffset = size_t{frame[segment + 12]} / 16 * 4;
        // The segment must carry exactly one whole message behind its two-byte length prefix.
        if (dataOffset + 2 > segmentLength ||
            readBe16(frame + segment + dataOffset) != segmentLength - dataOffset - 2) {
            return std::nullopt;
        }
        return DnsMessageSpan{segment + dataOffset + 2, segmentLength - dataOffset - 2};
    }
    return std::nullopt;
}
