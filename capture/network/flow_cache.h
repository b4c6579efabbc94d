#pragma once

// The process-wide table of network flows. The network observer records every connection, close
// and data event on its flow (on the capture event loop); the flow reporter collects the flows
// that were active or have gone idle, reports them and purges the expired ones (on the main
// thread). DNS queries of one process to one server, and its ICMP exchanges with one peer, count as
// one aggregated flow.
//
// Threads: recordActivity on the event loop; everything else from any thread. A flow in the table
// is only read or changed with the cache's lock held: recordActivity takes it itself, and the
// reporter holds it (lock()) for its whole pass over the collected flows. Reports carry copies.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records/flow_key.h"
#include "records/netflow_data.h"

namespace falco {

class EvtWrap;

class FlowCache {
public:
    using FlowPtr = std::shared_ptr<abschema::NetflowData>;
    using Flows = std::vector<FlowPtr>;
    // The cache's lock, held; collect and purge take it as proof that the caller holds it.
    using Guard = std::unique_lock<std::mutex>;

    // A flow idle this long is expired by the next collect.
    static constexpr uint64_t kIdleNs = 70'000'000'000ULL;

    static FlowCache& instance();

    // Records one event on its flow: `bytes` in the event's direction, `opened` for a connect or
    // accept, `closed` for a close or shutdown. DNS flows are aggregated with `aggregateDns`.
    virtual void recordActivity(const EvtWrap& event, uint64_t bytes, bool opened, bool closed,
                                bool outbound, bool aggregateDns) = 0;

    // Keeps the event loop from changing any flow until the guard is released.
    [[nodiscard]] virtual Guard lock() = 0;
    // Appends the flows that events changed since the previous collect, and those found idle for
    // 70 s now (marked expired; one with an end time is marked but not appended).
    virtual void collect(const Guard& held, Flows& out, uint64_t now) = 0;
    // Removes the expired flows from the table and appends them to `out`.
    virtual void purge(const Guard& held, Flows& out) = 0;

    // A copy of the flow of `key`; false when there is none.
    [[nodiscard]] virtual bool find(const abschema::FlowKey& key,
                                    abschema::NetflowData& out) const = 0;
    virtual void clear() = 0;
    virtual std::size_t size() const = 0;

    virtual ~FlowCache() = default;
};

// Aggregation of a fresh key: ICMP always, DNS (port 53) when `aggregateDns`; an aggregated key
// has source port 0. False when the event is not recorded at all (port 0 other than ICMP).
[[nodiscard]] bool applyAggregation(abschema::FlowKey& key, bool aggregateDns);

// "4 6 10.0.0.5 51514 -> 192.0.2.7 443 pid:4711" ("4A" for an aggregated key, "6" for IPv6).
// Fills the address texts first when `srcText` is empty.
std::string keyText(const abschema::FlowKey& key, std::string& srcText, std::string& dstText);
// The key text of the flow and its counters, for debug lines.
std::string flowText(abschema::NetflowData& flow);
// The textual forms of the flow's two addresses.
void fillAddressTexts(abschema::NetflowData& flow);

}  // namespace falco
