#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// One address answer of a DNS response, named after the question the client asked.
struct DnsRecord {
    // The first question's name (the first answer's owner when the message has no question),
    // bytes as they stood in the message, labels joined by dots.
    std::string name;
    bool isIpv6 = false;
    // Network order; an IPv4 address fills the first four bytes.
    std::array<uint8_t, 16> addr{};
};

using DnsRecords = std::vector<DnsRecord>;
