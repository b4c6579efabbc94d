#pragma once

// Feeds the flow cache with the network activity of IPv4 and IPv6 TCP, UDP and ICMP sockets that
// do not talk to 127.0.0.1 (or its IPv6 forms): a connect or accept opens a flow, a close or
// shutdown ends it, a data call adds its bytes in its direction. It makes no record of its own;
// the flow reporter turns the flows into reports. Tier L limits it to connections, the default tier
// adds the socket send and receive calls, tier H the plain reads and writes on sockets.
//
// Threads: handleEvent on the publisher's event-loop thread; getEventKinds with the cache only
// while no event is handled.

#include <cstdint>
#include <memory>
#include <vector>

#include "capture/publisher/event_observer.h"
#include "shared/non_copyable.h"

class TelemetrySink;
class sinsp_fdinfo;
class sinsp_threadinfo;

namespace falco {

class FlowCache;

class SinspEventNetworkObserver : public EventObserver, NonCopyable {
public:
    // The observer's own kind numbers.
    static constexpr uint32_t kKindOpened = 1;
    static constexpr uint32_t kKindEnded = 2;
    static constexpr uint32_t kKindSocketData = 3;
    static constexpr uint32_t kKindFdData = 4;

    // The agent passes the bundler (kept, not used), the process-wide flow cache and the value of
    // `netflow.aggregate.dns` at capture start.
    static std::shared_ptr<SinspEventNetworkObserver> create(TelemetrySink* sink, FlowCache& flows,
                                                             bool aggregateDns);
    // `netflow.aggregate.dns` as the configuration holds it now; true when it is not set.
    static bool aggregateDnsSetting();

    std::vector<uint32_t> getEventKinds(uint8_t tier, bool useCache) override;
    bool handleEvent(sinsp_evt* event) override;

    static std::vector<uint32_t> buildKinds(uint8_t tier);

private:
    SinspEventNetworkObserver(TelemetrySink* sink, FlowCache& flows, bool aggregateDns);

    void onConnect(sinsp_evt& event, sinsp_fdinfo& fd, sinsp_threadinfo& thread);
    void onAccept(sinsp_evt& event, sinsp_fdinfo& fd, sinsp_threadinfo& thread);
    void onClose(sinsp_evt& event, sinsp_fdinfo& fd, sinsp_threadinfo& thread);
    void onDataEvent(sinsp_evt& event, sinsp_fdinfo& fd, sinsp_threadinfo& thread);

    EventKindCache kinds_;
    TelemetrySink* sink_;  // not owned, not used: flows leave through the flow reporter
    FlowCache& flows_;
    const bool aggregateDns_;
};

}  // namespace falco
