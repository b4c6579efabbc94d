#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace abschema {

// The identity of one network flow. Compared and hashed as its raw 44 bytes, so the layout has no
// padding and every byte, unused address bytes included, starts at zero.
struct FlowKey {
    uint32_t pid = 0;      // low 32 bits of the process id
    uint16_t srcPort = 0;  // client port, host byte order; 0 in an aggregated key
    uint16_t dstPort = 0;  // server port, host byte order
    uint8_t protocol = 0;  // 6 TCP, 17 UDP, 1 ICMP, 0 other
    uint8_t isIpv6 = 0;
    uint8_t aggregated = 0;    // the key stands for several connections
    uint8_t serverRole = 0;    // this host accepted the connection
    uint8_t srcAddr[16] = {};  // network byte order; IPv4 in the first 4 bytes
    uint8_t dstAddr[16] = {};

    bool operator==(const FlowKey& other) const {
        return std::memcmp(this, &other, sizeof(FlowKey)) == 0;
    }
    bool operator!=(const FlowKey& other) const { return !(*this == other); }
};

static_assert(sizeof(FlowKey) == 44, "FlowKey must stay 44 bytes without padding");

// The standard byte-string hash over the key's 44 bytes.
struct FlowKeyHash {
    size_t operator()(const FlowKey& key) const {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(&key), sizeof(FlowKey)));
    }
};

}  // namespace abschema
