/*
 * Turns socket syscall exits into flow-cache activity. handleEvent tests each event in order: exit
 * event, network category, wanted kind, fd present, IPv4 or IPv6 socket, TCP/UDP/ICMP, no
 * unspecified or loopback endpoint, and known thread; it then dispatches on the kind. Connect and
 * accept exits open a flow, close and shutdown exits end it, and data exits add their byte count
 * in a direction taken from the event's write flag. Every path calls recordActivity with an
 * EvtWrapImpl over the event, fd and thread, and with the DNS setting fixed at construction.
 */
#include "capture/network/network_observer.h"

#include <arpa/inet.h>

#include <cstring>

#include <libsinsp/sinsp.h>

#include "capture/network/evt_wrap_impl.h"
#include "capture/network/flow_cache.h"
#include "capture/publisher/param_roles.h"
#include "core/config/config_props.h"
#include "core/logging/log.h"

namespace falco {

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Netflow, 0x3c12e};

// Read as the syscall's return value by onConnect and onDataEvent.
constexpr int32_t kRoleResult = 0;

// Every version the library can emit of the exits that open and end connections.
constexpr ppm_event_code kOpenings[] = {PPME_SOCKET_CONNECT_X,   PPME_SOCKET_ACCEPT_X,
                                        PPME_SOCKET_ACCEPT4_X,   PPME_SOCKET_ACCEPT_5_X,
                                        PPME_SOCKET_ACCEPT4_5_X, PPME_SOCKET_ACCEPT4_6_X};
constexpr ppm_event_code kEndings[] = {PPME_SYSCALL_CLOSE_X, PPME_SOCKET_SHUTDOWN_X};
constexpr ppm_event_code kSocketData[] = {PPME_SOCKET_SEND_X,    PPME_SOCKET_SENDTO_X,
                                          PPME_SOCKET_RECV_X,    PPME_SOCKET_RECVFROM_X,
                                          PPME_SOCKET_SENDMSG_X, PPME_SOCKET_RECVMSG_X};
constexpr ppm_event_code kFdData[] = {
    PPME_SYSCALL_READ_X,  PPME_SYSCALL_WRITE_X,  PPME_SYSCALL_PREAD_X,  PPME_SYSCALL_PWRITE_X,
    PPME_SYSCALL_READV_X, PPME_SYSCALL_WRITEV_X, PPME_SYSCALL_PREADV_X, PPME_SYSCALL_PWRITEV_X};

// An event whose main category is not EC_NET still passes when its subcategory is SC_NET.
bool isNetwork(sinsp_evt& event) {
    sinsp_evt::category category{};
    event.get_category(&category);
    return category.m_category == EC_NET || category.m_subcategory == sinsp_evt::SC_NET;
}

bool isTrafficProtocol(scap_l4_proto protocol) {
    return protocol == SCAP_L4_TCP || protocol == SCAP_L4_UDP || protocol == SCAP_L4_ICMP;
}

// 0.0.0.0 and 127.0.0.1 in the tuple's (network) byte order; only that one loopback address.
bool isSkippedIpv4(uint32_t address) {
    // htonl is needed because the tuple holds addresses in network order, while INADDR_LOOPBACK is
    // a host-order constant.
    static const uint32_t loopback = htonl(INADDR_LOOPBACK);
    return address == 0 || address == loopback;
}

// ::, ::1 and ::ffff:127.0.0.1.
bool isSkippedIpv6(const uint32_t (&address)[4]) {
    static const uint8_t unspecified[16] = {};
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t mappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                               0, 0, 0xff, 0xff, 127, 0, 0, 1};
    // memcmp compares the four words as raw bytes, which in network order are the address bytes in
    // the order written above.
    return std::memcmp(address, unspecified, 16) == 0 || std::memcmp(address, loopback, 16) == 0 ||
           std::memcmp(address, mappedLoopback, 16) == 0;
}

// The library sometimes leaves an IPv4 socket's protocol unknown and the protocol byte where an
// IPv6 tuple would keep it; a zero "IPv6 destination" shows that the tuple is really IPv4.
void repairIpv4Protocol(sinsp_fdinfo& fd) {
    auto& ipv4 = fd.m_sockinfo.m_ipv4info.m_fields;
    const auto& asIpv6 = fd.m_sockinfo.m_ipv6info.m_fields;
    static const uint8_t unspecified[16] = {};
    // The repair happens only when all three hold. An ICMP protocol in the IPv6 view is not
    // copied, so such a socket stays unknown and handleEvent drops it.
    if (ipv4.m_l4proto != SCAP_L4_UNKNOWN ||
        (asIpv6.m_l4proto != SCAP_L4_TCP && asIpv6.m_l4proto != SCAP_L4_UDP) ||
        std::memcmp(asIpv6.m_dip.m_b, unspecified, sizeof(unspecified)) != 0) {
        return;
    }
    ipv4.m_l4proto = asIpv6.m_l4proto;
    // shouldLog guards the trace so the byte unpacking is skipped when trace logging is off for
    // this component.
    if (Agent::shouldLog('T', static_cast<unsigned>(kLog.component))) {
        // The bytes are read in memory order, which for network-order addresses puts the first
        // octet in s[0].
        const auto* s = reinterpret_cast<const uint8_t*>(&ipv4.m_sip);
        const auto* d = reinterpret_cast<const uint8_t*>(&ipv4.m_dip);
        OMBREL_LOG('T', kLog, "{:02d} {:x}:271 {}.{}.{}.{}:{}->{}.{}.{}.{}:{}", s[0], s[1], s[2],
                   s[3], ipv4.m_sport, d[0], d[1], d[2], d[3], ipv4.m_dport);
    }
}

}  // namespace

std::shared_ptr<SinspEventNetworkObserver> SinspEventNetworkObserver::create(TelemetrySink* sink,
                                                                             FlowCache& flows,
                                                                             bool aggregateDns) {
    // new is used because the constructor is private and out of reach of make_shared.
    return std::shared_ptr<SinspEventNetworkObserver>(
        new SinspEventNetworkObserver(sink, flows, aggregateDns));
}

bool SinspEventNetworkObserver::aggregateDnsSetting() {
    return Agent::getConfigBool("netflow.aggregate.dns", true);
}

SinspEventNetworkObserver::SinspEventNetworkObserver(TelemetrySink* sink, FlowCache& flows,
                                                     bool aggregateDns)
    : sink_(sink), flows_(flows), aggregateDns_(aggregateDns) {}

std::vector<uint32_t> SinspEventNetworkObserver::buildKinds(uint8_t tier) {
    std::vector<uint32_t> kinds(kEventTypeCount, 0);
    // Tier L gets only openings and endings, the default tier adds the socket send and receive
    // group, and any other tier also adds the plain read and write group.
    setKinds(kinds, kOpenings, kKindOpened);
    setKinds(kinds, kEndings, kKindEnded);
    if (tier != kTierLow) {
        setKinds(kinds, kSocketData, kKindSocketData);
    }
    if (tier != kTierLow && tier != kTierDefault) {
        setKinds(kinds, kFdData, kKindFdData);
    }
    return kinds;
}

std::vector<uint32_t> SinspEventNetworkObserver::getEventKinds(uint8_t tier, bool useCache) {
    return kinds_.get(tier, useCache, [tier] { return buildKinds(tier); });
}

bool SinspEventNetworkObserver::handleEvent(sinsp_evt* event) {
    if (event == nullptr) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:516 ");
        return false;
    }
    // Cheap rejections first: at tier H this runs for every read and write on the host.
    const uint16_t type = event->get_type();
    // Every kind in the table is an exit event, so rejecting entries by type alone costs no wanted
    // event and skips the category lookup.
    if (!PPME_IS_EXIT(type) || !isNetwork(*event)) {
        return false;
    }
    // Only the low byte of the table entry is compared with the kind numbers 1 to 4.
    const uint32_t kind = kinds_.kindOf(type) & 0xff;
    if (kind == 0) {
        return false;
    }
    sinsp_fdinfo* fd = event->get_fd_info();
    if (fd == nullptr) {
        return false;
    }
    // The repair runs before the protocol check below, so that the check sees the corrected IPv4
    // protocol.
    if (fd->m_type == SCAP_FD_IPV4_SOCK) {
        repairIpv4Protocol(*fd);
    } else if (fd->m_type != SCAP_FD_IPV6_SOCK) {
        return false;
    }
    if (!isTrafficProtocol(fd->get_l4proto())) {
        return false;
    }
    if (fd->m_type == SCAP_FD_IPV4_SOCK) {
        const auto& tuple = fd->m_sockinfo.m_ipv4info.m_fields;
        if (isSkippedIpv4(tuple.m_sip) || isSkippedIpv4(tuple.m_dip)) {
            return false;
        }
    } else {
        const auto& tuple = fd->m_sockinfo.m_ipv6info.m_fields;
        if (isSkippedIpv6(tuple.m_sip.m_b) || isSkippedIpv6(tuple.m_dip.m_b)) {
            return false;
        }
    }
    sinsp_threadinfo* thread = event->get_thread_info(false);
    if (thread == nullptr) {
        return false;
    }
    switch (kind) {
        case kKindSocketData:
        case kKindFdData: onDataEvent(*event, *fd, *thread); return true;
        case kKindOpened:
            // Every opening other than connect is one of the accept variants in kOpenings.
            if (type == PPME_SOCKET_CONNECT_X) {
                onConnect(*event, *fd, *thread);
            } else {
                onAccept(*event, *fd, *thread);
            }
            return true;
        case kKindEnded: onClose(*event, *fd, *thread); return true;
        default: return false;
    }
}

void SinspEventNetworkObserver::onConnect(sinsp_evt& event, sinsp_fdinfo& fd,
                                          sinsp_threadinfo& thread) {
    // A failed connect (also a non-blocking one still in progress) opens nothing.
    if (roleParam<int64_t>(&event, kRoleResult).value_or(0) < 0) {
        return;
    }
    // A missing result reads as 0 and counts as success. Connect and accept differ only in the
    // fifth argument, which onDataEvent fills with its direction: true here, false for accept.
    flows_.recordActivity(EvtWrapImpl(event, fd, thread), 0, true, false, true, aggregateDns_);
}

void SinspEventNetworkObserver::onAccept(sinsp_evt& event, sinsp_fdinfo& fd,
                                         sinsp_threadinfo& thread) {
    flows_.recordActivity(EvtWrapImpl(event, fd, thread), 0, true, false, false, aggregateDns_);
}

void SinspEventNetworkObserver::onClose(sinsp_evt& event, sinsp_fdinfo& fd,
                                        sinsp_threadinfo& thread) {
    // Close and shutdown both land here, passing no bytes and the second flag set, which no other
    // call does.
    flows_.recordActivity(EvtWrapImpl(event, fd, thread), 0, false, true, false, aggregateDns_);
}

void SinspEventNetworkObserver::onDataEvent(sinsp_evt& event, sinsp_fdinfo& fd,
                                            sinsp_threadinfo& thread) {
    const int64_t result = roleParam<int64_t>(&event, kRoleResult).value_or(0);
    // A result of 0 and errors add nothing, and a missing result reads as 0, so it is skipped too.
    if (result <= 0) {
        return;
    }
    // The direction comes from the library's event flags rather than from the kind, because each
    // data group mixes sends and receives.
    const bool outbound = (event.get_info_flags() & EF_WRITES_TO_FD) != 0;
    // The result is positive at this point, so the cast keeps its value.
    flows_.recordActivity(EvtWrapImpl(event, fd, thread), static_cast<uint64_t>(result), false,
                          false, outbound, aggregateDns_);
}

}  // namespace falco
