#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// Where the DNS message of a captured frame lies: UDP or TCP from port 53 over IPv4 (for TCP, one
// whole message behind its length prefix, which is not part of the span).
struct DnsMessageSpan {
    size_t offset = 0;
    size_t length = 0;
};

// Frames shorter than this are not looked at.
constexpr size_t kMinClassifiedFrameSize = 92;

// `family` AF_PACKET: the frame starts with a 14-byte Ethernet header; any other value: with the
// IPv4 header. Nothing for a frame that carries no DNS message this program reads.
std::optional<DnsMessageSpan> findDnsMessage(const uint8_t* frame, size_t length, int family);
