#pragma once

// Reports the creation of sockets that can read traffic off the wire: packet sockets for all
// protocols, and raw or packet-type sockets of the IPv4 and IPv6 families. The firewall programs
// of the iptables family open such sockets for their normal work and are left out by the path of
// their executable. `observers.pcap.enabled` (default true) switches the observer, as read when
// its table is built.
//
// Threads: handleEvent on the publisher's event-loop thread; getEventKinds with the cache only
// while no event is handled.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/publisher/event_observer.h"

class TelemetrySink;

namespace falco {

class SinspEventNetSniffObserver : public EventObserver {
public:
    static constexpr uint32_t kKindSocket = 1;

    // The agent passes the bundler.
    static std::shared_ptr<SinspEventNetSniffObserver> create(TelemetrySink* sink);

    // The table does not depend on the tier; the tier only keys the cache.
    std::vector<uint32_t> getEventKinds(uint8_t tier, bool useCache) override;
    bool handleEvent(sinsp_evt* event) override;

    static std::vector<uint32_t> buildKinds();

    // The executable is one of the iptables family's programs.
    static bool isFirewallProgram(const std::string& exePath);

private:
    explicit SinspEventNetSniffObserver(TelemetrySink* sink);

    void onSocket(sinsp_evt* event);

    EventKindCache kinds_;
    TelemetrySink* sink_;  // not owned
};

}  // namespace falco
