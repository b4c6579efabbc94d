/*
 * Adapts one capture-library event, with its file descriptor and thread, to the EvtWrap view the
 * flow cache reads. Each getter reads the referenced library objects when called, so the wrapper
 * is only usable while they live. getSocketTuple builds the flow key from the descriptor's IPv4 or
 * IPv6 tuple and the thread's pid.
 */
#include "capture/network/evt_wrap_impl.h"

#include <cstring>

#include <libsinsp/sinsp.h>

#include "capture/process/thread_identity.h"

namespace falco {

namespace {

// The library's layer-4 codes as IP protocol numbers.
uint8_t ipProtocol(uint8_t libraryCode) {
    // Any other layer-4 code maps to 0, which applyAggregation treats like any other non-ICMP
    // protocol.
    switch (libraryCode) {
        case SCAP_L4_TCP: return 6;
        case SCAP_L4_UDP: return 17;
        case SCAP_L4_ICMP: return 1;
        default: return 0;
    }
}

}  // namespace

abschema::FlowKey EvtWrapImpl::getSocketTuple() const {
    abschema::FlowKey key;  // all zero: the layout has no padding
    key.pid = static_cast<uint32_t>(thread_.m_pid);
    key.serverRole = fd_.is_role_server() ? 1 : 0;
    // The library keeps the connecting side first, whichever side is local.
    if (fd_.m_type == SCAP_FD_IPV4_SOCK) {
        const auto& tuple = fd_.m_sockinfo.m_ipv4info.m_fields;
        const uint32_t source = tuple.m_sip;
        const uint32_t destination = tuple.m_dip;
        // An IPv4 address fills only the first four of the sixteen bytes, as the library holds it;
        // the rest stay zero, and addressText reads just bytes 0 to 3.
        std::memcpy(key.srcAddr, &source, sizeof(source));
        std::memcpy(key.dstAddr, &destination, sizeof(destination));
        key.srcPort = tuple.m_sport;
        key.dstPort = tuple.m_dport;
        key.protocol = ipProtocol(tuple.m_l4proto);
    } else {
        const auto& tuple = fd_.m_sockinfo.m_ipv6info.m_fields;
        std::memcpy(key.srcAddr, tuple.m_sip.m_b, sizeof(key.srcAddr));
        std::memcpy(key.dstAddr, tuple.m_dip.m_b, sizeof(key.dstAddr));
        key.srcPort = tuple.m_sport;
        key.dstPort = tuple.m_dport;
        key.protocol = ipProtocol(tuple.m_l4proto);
        key.isIpv6 = 1;
    }
    return key;
}

uint64_t EvtWrapImpl::getTimestamp() const { return event_.get_ts(); }

int64_t EvtWrapImpl::getPid() const { return thread_.m_pid; }

uint64_t EvtWrapImpl::getProcessKey() const { return threadProcessKey(thread_); }

uint64_t EvtWrapImpl::getProcessCreateTime() const { return thread_.m_clone_ts; }

std::string EvtWrapImpl::getExePath() const { return thread_.m_exepath; }

}  // namespace falco
