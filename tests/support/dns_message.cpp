/*
 * Builds DNS wire-format pieces as byte strings that tests concatenate. be16 writes each 16-bit
 * field in network byte order. dnsName and dnsPointer supply owner names, and dnsHeader,
 * dnsQuestion and dnsAnswer wrap those names into sections. dnsResponse chains all of these into a
 * whole response whose answers point back at the question's name.
 */
#include "tests/support/dns_message.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace TestSupport {

// The most significant byte comes first: 0x8180 gives the bytes 0x81 then 0x80.
std::string be16(uint16_t value) {
    return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

// Example: "a.bc" gives 01 'a' 02 'b' 'c' 00, and an empty name gives only the zero byte, the
// root.
std::string dnsName(std::string_view dotted) {
    std::string wire;
    while (!dotted.empty()) {
        const size_t dot = dotted.find('.');
        const std::string_view label = dotted.substr(0, dot);
        wire.push_back(static_cast<char>(label.size()));
        wire.append(label);
        dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
    wire.push_back('\0');
    return wire;
}

// The top two bits mark a pointer and the rest hold the offset, so offset 12 gives 0xC00C.
std::string dnsPointer(uint16_t offset) { return be16(static_cast<uint16_t>(0xC000 | offset)); }

std::string dnsHeader(uint16_t flags, uint16_t questions, uint16_t answers, uint16_t id) {
    // Twelve bytes: id, flags, the question and answer counts, then zero authority and additional
    // counts.
    return be16(id) + be16(flags) + be16(questions) + be16(answers) + be16(0) + be16(0);
}

std::string dnsQuestion(const std::string& name, uint16_t type) {
    return name + be16(type) + be16(1);
}

std::string dnsAnswer(const std::string& owner, uint16_t type, const std::string& data) {
    // Class 1 is IN, and the 32-bit TTL is written as a zero high half followed by 60.
    return owner + be16(type) + be16(1) + be16(0) + be16(60) +
           be16(static_cast<uint16_t>(data.size())) + data;
}

std::string addressBytes(const std::string& text) {
    unsigned char bytes[16];
    // IPv4 text is tried first; text that neither family parses throws.
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        return std::string(reinterpret_cast<char*>(bytes), 4);
    }
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        return std::string(reinterpret_cast<char*>(bytes), 16);
    }
    throw std::invalid_argument("not an address: " + text);
}

std::string dnsResponse(const std::string& name, const std::vector<std::string>& ipv4Addresses,
                        uint16_t id) {
    std::string message =
        dnsHeader(kDnsResponseFlags, 1, static_cast<uint16_t>(ipv4Addresses.size()), id) +
        dnsQuestion(dnsName(name));
    for (const std::string& address : ipv4Addresses) {
        // Offset 12 is where the question's name starts, right after the 12-byte header.
        message += dnsAnswer(dnsPointer(12), kDnsTypeA, addressBytes(address));
    }
    return message;
}

}  // namespace TestSupport
