#pragma once

// The host's network interfaces as the registration reports them: names, addresses, the current
// hardware address and whether the interface has a permanent hardware address. Linux access sits
// behind LinuxNetworkControls; one process-wide instance is made at program start.
// Threads: any; nothing here keeps state, and setNetworkControls belongs before any registration.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ifaddrs;

namespace Agent::Comms {

// The kernel's answer to the permanent hardware address query (SIOCETHTOOL, ETHTOOL_GPERMADDR):
// the query goes out with `size` set to the room for the address, and the kernel gives back the
// address's own size and its bytes.
struct PermanentAddressAnswer {
    static constexpr uint32_t kCapacity = 32;
    uint32_t size = kCapacity;
    uint8_t bytes[kCapacity] = {};
};

// Asks the kernel about the interface `name`; false, after its own log line, when the query
// failed.
using PermanentAddressQuery =
    std::function<bool(std::string_view name, PermanentAddressAnswer& answer)>;

class LinuxNetworkControls {
public:
    enum PermanentMacStatus : int32_t { Failed = 0, Absent = 1, Present = 2 };

    static std::shared_ptr<LinuxNetworkControls> create();
    // The same over another permanent-address query (tests give the kernel's answers).
    static std::shared_ptr<LinuxNetworkControls> create(PermanentAddressQuery query);
    virtual ~LinuxNetworkControls() = default;

    // The getifaddrs list (the caller frees it with freeifaddrs); null after a log line.
    virtual ifaddrs* interfaceAddresses() = 0;
    // Whether the interface has a permanent hardware address with a non-zero byte: Present; an
    // address of no bytes or of zero bytes only is Absent; a name too long for the kernel, a
    // failed query or an answer larger than its room is Failed.
    virtual int32_t permanentMacAddress(int64_t entryIndex, std::string_view name) = 0;
};

struct HostAddress {
    bool isIpv6 = false;
    in_addr v4{};
    in6_addr v6{};
};

struct HostInterface {
    std::vector<HostAddress> addresses;
    std::optional<std::string> ethernetAddress;  // "aa:bb:..."; absent without a link-layer entry
    std::string name;
    int32_t permanentAddressStatus = LinuxNetworkControls::Failed;
};

// Merges the entries of `list` into `records` (loopback and nameless entries skipped).
void hostInterfaces(const ifaddrs* list, std::vector<HostInterface>& records, bool askPermanent);

// The interfaces afresh; empty when the list cannot be read.
std::optional<std::vector<HostInterface>> readHostInterfaces();

std::optional<std::string> ipv4Text(const in_addr& address);
std::optional<std::string> ipv6Text(const in6_addr& address);

void setNetworkControls(std::shared_ptr<LinuxNetworkControls> controls);

}  // namespace Agent::Comms
