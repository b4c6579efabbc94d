/*
 * Lists the host's network interfaces from getifaddrs and merges the entries into one record per
 * interface name. Each record holds the interface's addresses, its current link-layer address and
 * a status for its permanent hardware address. readHostInterfaces takes the list from the
 * process-wide gNetworkControls and passes it to hostInterfaces. For each link-layer entry,
 * hostInterfaces asks permanentMacAddress, which runs a PermanentAddressQuery: the ethtool ioctl
 * by default, or answers given through create. setNetworkControls swaps that shared instance.
 */
#include "comms/host/host_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/logging/log.h"
#include "shared/string_utils.h"

namespace Agent::Comms {

namespace {

constexpr LogSite kRecordLog{LogComponent::System, 0x17a7b};
constexpr LogSite kControlsLog{LogComponent::System, 0x13b2b};

// The real query: one ioctl on a datagram socket made for it.
bool askKernelForPermanentAddress(std::string_view name, PermanentAddressAnswer& answer) {
    // ethtool_perm_addr {cmd, size} followed by room for the address bytes.
    struct {
        uint32_t cmd;
        uint32_t size;
        uint8_t bytes[PermanentAddressAnswer::kCapacity];
    } request{};
    // The kernel expects the address bytes right after cmd and size, so this local struct's head
    // must have exactly the layout of ethtool_perm_addr's fixed part.
    static_assert(sizeof(ethtool_perm_addr) == 2 * sizeof(uint32_t));
    request.cmd = ETHTOOL_GPERMADDR;
    // The size goes in as the room the kernel may fill (kCapacity unless the caller changed it)
    // and comes back as the address's real length.
    request.size = answer.size;
    ifreq ifr{};
    // ifr is zeroed and at most IFNAMSIZ-1 bytes are copied, so the name always ends with a NUL
    // even when it is cut.
    std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof(ifr.ifr_name) - 1));
    ifr.ifr_data = reinterpret_cast<char*>(&request);
    // SIOCETHTOOL needs some socket to be issued on; this one is closed right after the single
    // ioctl.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        OMBREL_LOG('W', kControlsLog, "{:02d} {:x}:67 IO ERROR {}", errno);
        return false;
    }
    const int result = ::ioctl(fd, SIOCETHTOOL, &ifr);
    // errno is saved before close, which may change it, so the logged error belongs to the ioctl.
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        OMBREL_LOG('D', kControlsLog, "{:02d} {:x}:76 {} ({}) {}", name, error, errorText(error));
        return false;
    }
    // The answer is filled only after the ioctl succeeded; on each failure path it is left as the
    // caller passed it.
    answer.size = request.size;
    std::memcpy(answer.bytes, request.bytes, sizeof(answer.bytes));
    return true;
}

class LinuxNetworkControlsImpl final : public LinuxNetworkControls {
public:
    explicit LinuxNetworkControlsImpl(PermanentAddressQuery query) : query_(std::move(query)) {}

    ifaddrs* interfaceAddresses() override {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) {
            OMBREL_LOG('I', kControlsLog, "{:02d} {:x}:28 error {}", errno);
            return nullptr;
        }
        return list;
    }

    int32_t permanentMacAddress(int64_t entryIndex, std::string_view name) override {
        // Names must fit the kernel's buffer with their terminator: with Linux's IFNAMSIZ of 16, a
        // 15-character name passes and a 16-character one is Failed.
        if (name.size() + 1 > IFNAMSIZ) {
            OMBREL_LOG('W', kControlsLog, "{:02d} {:x}:48 netif[{}] has invalid name", entryIndex);
            return Failed;
        }
        PermanentAddressAnswer answer;
        if (!query_(name, answer)) {
            return Failed;
        }
        if (answer.size == 0) {
            return Absent;
        }
        // The kernel refuses an address larger than the room it was given; an answer that says
        // otherwise holds bytes nobody can read.
        if (answer.size > PermanentAddressAnswer::kCapacity) {
            return Failed;
        }
        // Only the reported length is checked: a 6-byte answer of all zeros is Absent, and one
        // non-zero byte makes it Present.
        for (uint32_t i = 0; i < answer.size; ++i) {
            if (answer.bytes[i] != 0) {
                return Present;
            }
        }
        return Absent;
    }

private:
    const PermanentAddressQuery query_;
};

// Made before main; replaced only by setNetworkControls before any registration.
std::shared_ptr<LinuxNetworkControls> gNetworkControls = LinuxNetworkControls::create();

}  // namespace

std::shared_ptr<LinuxNetworkControls> LinuxNetworkControls::create() {
    return create(askKernelForPermanentAddress);
}

std::shared_ptr<LinuxNetworkControls> LinuxNetworkControls::create(PermanentAddressQuery query) {
    return std::make_shared<LinuxNetworkControlsImpl>(std::move(query));
}

// A null instance is accepted: readHostInterfaces then returns nullopt, and hostInterfaces leaves
// every status at Failed.
void setNetworkControls(std::shared_ptr<LinuxNetworkControls> controls) {
    gNetworkControls = std::move(controls);
}

void hostInterfaces(const ifaddrs* list, std::vector<HostInterface>& records, bool askPermanent) {
    // The index counts every entry, skipped ones too, so the logged netif[n] is the entry's
    // position in the list, starting at 0.
    int64_t index = -1;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        ++index;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        if (entry->ifa_name == nullptr) {
            OMBREL_LOG('W', kRecordLog, "{:02d} {:x}:78 netif[{}] has no name", index);
            continue;
        }
        const size_t length = ::strnlen(entry->ifa_name, IFNAMSIZ);
        // strnlen stops at IFNAMSIZ, so a result of IFNAMSIZ means no terminator was found within
        // the kernel's limit.
        if (length == 0 || length == IFNAMSIZ) {
            OMBREL_LOG('W', kRecordLog, "{:02d} {:x}:86 netif[{}] has invalid name", index);
            continue;
        }
        const std::string name(entry->ifa_name, length);
        HostInterface* record = nullptr;
        // getifaddrs gives one entry per address, so several entries share a name. The record is
        // looked up afresh for each entry because push_back may move the vector's elements.
        for (HostInterface& candidate : records) {
            if (candidate.name == name) {
                record = &candidate;
                break;
            }
        }
        if (record == nullptr) {
            // A new record starts as Failed with no link-layer address, and it stays that way when
            // no AF_PACKET entry follows.
            records.push_back(HostInterface{{}, std::nullopt, name, LinuxNetworkControls::Failed});
            record = &records.back();
        }
        // The record is created before this check, so an interface whose entries carry no address
        // still appears in the result.
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        switch (entry->ifa_addr->sa_family) {
            case AF_PACKET: {
                const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
                // The length is clamped to the sll_addr array: a halen of 6 gives six bytes, and
                // any larger value gives at most the array's size.
                const size_t bytes = std::min<size_t>(link->sll_halen, sizeof(link->sll_addr));
                record->ethernetAddress = toHex(link->sll_addr, bytes, true, ':');
                // The permanent address is asked for only when a link-layer entry was seen, once
                // for each such entry.
                if (askPermanent && gNetworkControls) {
                    record->permanentAddressStatus =
                        gNetworkControls->permanentMacAddress(index, record->name);
                }
                break;
            }
            case AF_INET: {
                HostAddress address;
                address.v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
                record->addresses.push_back(address);
                break;
            }
            case AF_INET6: {
                HostAddress address;
                address.isIpv6 = true;
                address.v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
                record->addresses.push_back(address);
                break;
            }
            default: break;
        }
    }
}

std::optional<std::vector<HostInterface>> readHostInterfaces() {
    if (!gNetworkControls) {
        return std::nullopt;
    }
    ifaddrs* list = gNetworkControls->interfaceAddresses();
    if (list == nullptr) {
        return std::nullopt;
    }
    std::vector<HostInterface> records;
    hostInterfaces(list, records, true);
    ::freeifaddrs(list);
    return records;
}

std::optional<std::string> ipv4Text(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) {
        OMBREL_LOG('E', kRecordLog, "{:02d} {:x}:159 error: ({}) {}", errno, errorText(errno));
        return std::nullopt;
    }
    return std::string(text);
}

std::optional<std::string> ipv6Text(const in6_addr& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &address, text, sizeof(text)) == nullptr) {
        OMBREL_LOG('E', kRecordLog, "{:02d} {:x}:175 error: ({}) {}", errno, errorText(errno));
        return std::nullopt;
    }
    return std::string(text);
}

}  // namespace Agent::Comms
