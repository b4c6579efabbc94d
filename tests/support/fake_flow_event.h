/*
 * Implements the flow-event interface with fixed answers, so flow-cache tests need no capture
 * library. The static factories funnel into make, which parses both address strings and fills a
 * FlowKey. at and asServer change a built event in place and return it for chaining. The overrides
 * read back that key and time, or return constants for the process's start time and executable.
 */
#pragma once

// A network event for the flow cache without the capture library: an IPv4 or IPv6 socket tuple,
// a time and a process identity, set field by field.
//
//   auto event = TestSupport::FakeFlowEvent::ipv4(6, "10.0.0.5", 51514, "192.0.2.7", 443);
//   cache.recordActivity(event.at(1000), 0, true, false, true, true);

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "capture/network/evt_wrap.h"

namespace TestSupport {

class FakeFlowEvent final : public falco::EvtWrap {
public:
    static FakeFlowEvent ipv4(uint8_t protocol, const std::string& src, uint16_t srcPort,
                              const std::string& dst, uint16_t dstPort, uint32_t pid = 4711) {
        return make(AF_INET, protocol, src, srcPort, dst, dstPort, pid);
    }

    static FakeFlowEvent ipv6(uint8_t protocol, const std::string& src, uint16_t srcPort,
                              const std::string& dst, uint16_t dstPort, uint32_t pid = 4711) {
        return make(AF_INET6, protocol, src, srcPort, dst, dstPort, pid);
    }

    // The same event at another time.
    FakeFlowEvent& at(uint64_t time) {
        time_ = time;
        return *this;
    }
    FakeFlowEvent& asServer() {
        key_.serverRole = 1;
        return *this;
    }

    abschema::FlowKey getSocketTuple() const override { return key_; }
    uint64_t getTimestamp() const override { return time_; }
    int64_t getPid() const override { return key_.pid; }
    // The pid fills the high 32 bits over a fixed low half: pid 4711 gives 0x0000126700001234.
    uint64_t getProcessKey() const override { return (uint64_t{key_.pid} << 32) | 0x1234; }
    uint64_t getProcessCreateTime() const override { return 77; }
    std::string getExePath() const override { return "/usr/bin/client"; }

    const abschema::FlowKey& key() const { return key_; }

private:
    // Private, so events come only from ipv4 and ipv6.
    FakeFlowEvent() = default;

    static FakeFlowEvent make(int family, uint8_t protocol, const std::string& src,
                              uint16_t srcPort, const std::string& dst, uint16_t dstPort,
                              uint32_t pid) {
        FakeFlowEvent event;
        event.key_.protocol = protocol;
        event.key_.isIpv6 = family == AF_INET6 ? 1 : 0;
        // For AF_INET only the first four address bytes are written, and the parse result is not
        // checked.
        inet_pton(family, src.c_str(), event.key_.srcAddr);
        inet_pton(family, dst.c_str(), event.key_.dstAddr);
        event.key_.srcPort = srcPort;
        event.key_.dstPort = dstPort;
        event.key_.pid = pid;
        return event;
    }

    abschema::FlowKey key_;
    // The timestamp is 1 until at() sets another.
    uint64_t time_ = 1;
};

}  // namespace TestSupport
