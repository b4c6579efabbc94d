#pragma once

// Turns the flows of the flow cache into flow reports. Each pass collects the flows that were
// active since the previous pass or have just gone idle, reports a flow when it is due (its start,
// its end, new traffic; a flow already reported only every 300 s until it ends), names client
// destinations from the DNS cache, folds five or more like connections of one process into one
// aggregate flow, and posts the reports, at most 65 flows each. Purging passes then drop the
// expired flows from the cache.
//
// Threads: report from one thread at a time (the agent's main loop). It holds the flow cache's
// lock while it reads and updates the collected flows, and posts copies of them, so neither the
// event loop nor the bundler thread shares a flow with it unlocked.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "capture/network/flow_cache.h"
#include "shared/non_copyable.h"

class DnsCache;
class TelemetrySink;

namespace falco {

class NetflowReporter : NonCopyable {
public:
    static constexpr std::size_t kCoalesceThreshold = 5;
    static constexpr uint64_t kReportAgainNs = 300'000'000'000ULL;

    // `tier` gives the configured capture tier (Agent::getConfigTier for the agent): at tier L
    // only every second pass works.
    NetflowReporter(FlowCache& flows, DnsCache& names, std::function<int()> tier);

    // One pass at `now` (ns since the epoch); `purge` also drops the expired flows.
    void report(TelemetrySink* sink, uint64_t now, bool purge);
    // The pass at a stop, once the capture has ended: every flow with activity since its previous
    // report is reported now, whatever the tier and however recently it was reported before;
    // nothing is purged.
    void reportLast(TelemetrySink* sink, uint64_t now);

    // The key by which like connections are folded: the source port 0 and the aggregated mark.
    static abschema::FlowKey coalesceKey(const abschema::FlowKey& key);

private:
    enum class Pass { Plain, Purging, Last };
    void pass(TelemetrySink* sink, uint64_t now, Pass kind);

    FlowCache& flows_;
    DnsCache& names_;
    const std::function<int()> tier_;
    uint64_t calls_ = 0;
};

}  // namespace falco
