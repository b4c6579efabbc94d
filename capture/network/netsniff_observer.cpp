/*
 * Reports each socket() call that opens a socket able to read other hosts' traffic by posting one
 * NetSniffEventData record to the telemetry sink. The kind table from buildKinds marks only the
 * socket() entry event, and handleEvent maps each event's type through the cached table, passing
 * matches to onSocket. onSocket checks domain, type and protocol in that order before it looks up
 * the calling thread. Each record carries the event time, the actor's process identity, the domain
 * and the protocol.
 */
#include "capture/network/netsniff_observer.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <sys/socket.h>

#include <regex>

#include <libsinsp/sinsp.h>

#include "capture/process/thread_identity.h"
#include "capture/publisher/param_roles.h"
#include "core/config/config_props.h"
#include "core/logging/log.h"
#include "pipeline/telemetry_sink.h"
#include "records/net_sniff_event_data.h"

namespace falco {

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::NetSniff, 0x3d8ac};

constexpr int32_t kRoleDomain = 0;
constexpr int32_t kRoleType = 1;
constexpr int32_t kRoleProtocol = 2;

constexpr uint32_t kInet = PPM_AF_INET;
constexpr uint32_t kInet6 = PPM_AF_INET6;
constexpr uint32_t kPacket = 17;  // AF_PACKET, the same number in the library's coding
constexpr uint32_t kSockRaw = SOCK_RAW;
constexpr uint32_t kSockPacket = SOCK_PACKET;
// Flags that socket() accepts in its type argument; they say nothing about what the socket sees.
constexpr uint32_t kTypeFlags = SOCK_NONBLOCK | SOCK_CLOEXEC;
// Compared with the raw protocol parameter, which for a packet socket holds the Ethernet protocol
// in network byte order.
const uint32_t kAllProtocols = htons(ETH_P_ALL);

// Matches /bin, /sbin, /usr/bin or /usr/sbin (any one character before "bin"), then iptables or
// ip6tables with an optional dash suffix of word characters, such as /usr/sbin/ip6tables-legacy.
// The whole path must match, so a copy in another directory is still reported.
const std::regex kFirewallPrograms(R"(^(/usr)?/.?bin/ip6?tables(-\w+)?$)");

}  // namespace

std::shared_ptr<SinspEventNetSniffObserver> SinspEventNetSniffObserver::create(
    TelemetrySink* sink) {
    return std::shared_ptr<SinspEventNetSniffObserver>(new SinspEventNetSniffObserver(sink));
}

SinspEventNetSniffObserver::SinspEventNetSniffObserver(TelemetrySink* sink) : sink_(sink) {}

bool SinspEventNetSniffObserver::isFirewallProgram(const std::string& exePath) {
    return std::regex_match(exePath, kFirewallPrograms);
}

std::vector<uint32_t> SinspEventNetSniffObserver::buildKinds() {
    std::vector<uint32_t> kinds(kEventTypeCount, 0);
    // With the flag off the table stays all zeros, and handleEvent rejects every event at kindOf.
    if (Agent::getConfigBool("observers.pcap.enabled", true)) {
        kinds[PPME_SOCKET_SOCKET_E] = kKindSocket;
    }
    return kinds;
}

std::vector<uint32_t> SinspEventNetSniffObserver::getEventKinds(uint8_t tier, bool useCache) {
    return kinds_.get(tier, useCache, [] { return buildKinds(); });
}

bool SinspEventNetSniffObserver::handleEvent(sinsp_evt* event) {
    if (event == nullptr) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:142 ");
        return false;
    }
    const uint16_t type = event->get_type();
    const uint32_t kind = kinds_.kindOf(type);
    switch (kind) {
        case 0: return false;
        case kKindSocket: onSocket(event); return true;
        default:
            OMBREL_LOG('D', kLog, "{:02d} {:x}:162 {} {}", type, kind);  // an unwanted event type
            return false;
    }
}

void SinspEventNetSniffObserver::onSocket(sinsp_evt* event) {
    const auto domain = roleParam<uint32_t>(event, kRoleDomain);
    // A missing domain parameter drops the event, so only sockets whose family is known are
    // reported.
    if (!domain || (*domain != kInet && *domain != kInet6 && *domain != kPacket)) {
        return;
    }
    const auto socketType = roleParam<uint32_t>(event, kRoleType);
    if (!socketType) {
        return;
    }
    // With the flags masked off, SOCK_RAW | SOCK_NONBLOCK still counts as SOCK_RAW.
    const uint32_t baseType = *socketType & ~kTypeFlags;
    // Stream and datagram sockets of any family are never reported, while IPv4 and IPv6 raw
    // sockets are reported whatever their protocol.
    if (baseType != kSockRaw && baseType != kSockPacket) {
        return;
    }
    const uint32_t protocol = roleParam<uint32_t>(event, kRoleProtocol).value_or(0);
    // A packet socket for one Ethernet protocol is skipped. Protocol 0, which a missing parameter
    // also becomes, is kept alongside ETH_P_ALL.
    if (*domain == kPacket && protocol != kAllProtocols && protocol != 0) {
        return;
    }
    // false asks the library not to query the OS for a thread it does not know.
    const sinsp_threadinfo* thread = event->get_thread_info(false);
    if (thread == nullptr) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:69 missing event data");
        return;
    }
    // The firewall check runs last because it needs the thread's executable path.
    if (isFirewallProgram(thread->m_exepath)) {
        return;
    }
    auto record = std::make_shared<abschema::NetSniffEventData>();
    record->eventTime = event->get_ts();
    record->sniffType = abschema::NetSniffEventData::kSockFilter;
    fillProcessIdentity(*thread, record->actor);
    record->domain = *domain;
    record->protocol = protocol;
    // With no sink, the record is built and then discarded.
    if (sink_ != nullptr) {
        sink_->postTelemetry(std::move(record));
    }
}

}  // namespace falco
