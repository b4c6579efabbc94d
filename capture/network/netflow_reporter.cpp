/*
 * Runs the report passes over the flow cache; reportNetflows and reportLastNetflows share one
 * reporter built on first use. A pass holds the cache's lock throughout: it collects, creates
 * aggregates for keys seen often enough, then for each collected flow decides whether it is due,
 * computes its deltas, names it from the DNS cache and lists or folds it. Listed flows are copied
 * into records of at most kMaxFlows; the records are posted only after the lock is released.
 */
#include "capture/network/netflow_reporter.h"

#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "capture/netflow_report.h"
#include "capture/publisher/event_observer.h"
#include "core/config/config_props.h"
#include "core/logging/log.h"
#include "pipeline/telemetry_sink.h"
#include "records/netflow_report_data.h"
#include "shared/dns_cache.h"

namespace falco {

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Netflow, 0x3c12e};
constexpr Agent::LogSite kCacheLog{Agent::LogComponent::Netflow, 0x274f9};

using abschema::FlowKey;
using abschema::FlowKeyHash;
using abschema::NetflowData;
using FlowPtr = FlowCache::FlowPtr;
using KeySet = std::unordered_set<FlowKey, FlowKeyHash>;

// Whether the flow is to be reported in this pass; a due flow is marked reported. The last pass
// at a stop does not wait out the pause between two reports of one flow: nothing follows it.
bool takeDue(NetflowData& flow, uint64_t now, bool last) {
    // Holds back a flow already reported, still open, not expired and last reported under
    // kReportAgainNs ago. Example: reported at 1000 s, now 1200 s, still open: 200 s is under 300
    // s, so it waits unless this is the last pass.
    if (!last && flow.reported != 0 && flow.endTime == 0 &&
        now - flow.lastReportTime < NetflowReporter::kReportAgainNs && flow.expiredAt == 0) {
        return false;
    }
    // A flow with no open, no close, no received events and no bytes either way has nothing to
    // show.
    if (flow.startTime == 0 && flow.endTime == 0 && flow.rxEvents == 0 && flow.rxBytes == 0 &&
        flow.txBytes == 0) {
        return false;
    }
    flow.reported = 1;
    flow.lastReportTime = now;
    if (flow.endTime != 0) {
        flow.endReported = 1;
    }
    // The first due pass after the open sets the start flag and the next clears it and marks the
    // start reported, so the flag is carried in one report.
    if (flow.startTime != 0 && flow.startReported == 0) {
        if (flow.startFlag == 0) {
            flow.startFlag = 1;
        } else {
            flow.startFlag = 0;
            flow.startReported = 1;
        }
    }
    return true;
}

// Brings the report fields up to date; false when the flow has no new events after all and is
// expired or, with `skipQuiet`, in any state.
bool update(NetflowData& flow, bool skipQuiet) {
    if (flow.srcText.empty()) {
        fillAddressTexts(flow);
    }
    // Deltas since the previous update, which then becomes the baseline. Example: 12 received
    // events with 9 last time gives 3. Only event deltas decide the result, not bytes.
    flow.deltaRxEvents = flow.rxEvents - flow.lastRxEvents;
    flow.deltaTxEvents = flow.txEvents - flow.lastTxEvents;
    flow.deltaRxBytes = flow.rxBytes - flow.lastRxBytes;
    flow.deltaTxBytes = flow.txBytes - flow.lastTxBytes;
    flow.lastRxEvents = flow.rxEvents;
    flow.lastTxEvents = flow.txEvents;
    flow.lastRxBytes = flow.rxBytes;
    flow.lastTxBytes = flow.txBytes;
    return !(flow.deltaRxEvents == 0 && flow.deltaTxEvents == 0 &&
             (flow.expiredAt != 0 || skipQuiet));
}

void buildAggregates(KeySet& coalescing, const FlowCache::Flows& collected, std::size_t threshold,
                     FlowCache::Flows& reportList) {
    std::unordered_map<FlowKey, std::size_t, FlowKeyHash> counts;
    for (const FlowPtr& flow : collected) {
        const FlowKey key = NetflowReporter::coalesceKey(flow->key);
        // When the threshold-th collected flow of a key is seen, a copy of it with the coalesced
        // key and zeroed deltas becomes the group's aggregate; addToReport later adds the flows
        // into it. Every collected flow counts, due or not.
        if (++counts[key] == threshold) {
            auto aggregate = std::make_shared<NetflowData>(*flow);
            aggregate->key = key;
            aggregate->startFlag = 0;
            aggregate->coalescedCount = 1;
            aggregate->deltaRxEvents = 0;
            aggregate->deltaTxEvents = 0;
            aggregate->deltaRxBytes = 0;
            aggregate->deltaTxBytes = 0;
            reportList.push_back(std::move(aggregate));
        }
    }
    for (const auto& [key, count] : counts) {
        if (count >= threshold) {
            coalescing.insert(key);
        }
    }
}

// Lists the flow, or folds it into its group's aggregate; true when folded.
bool addToReport(FlowCache::Flows& reportList, const KeySet& coalescing, const FlowPtr& flow) {
    const FlowKey key = NetflowReporter::coalesceKey(flow->key);
    if (coalescing.count(key) == 0) {
        reportList.push_back(flow);
        return false;
    }
    // The aggregate is the first listed entry with the same coalesced key; coalesceKey leaves an
    // already aggregated key unchanged, so such keys match too.
    for (const FlowPtr& entry : reportList) {
        if (NetflowReporter::coalesceKey(entry->key) == key) {
            entry->deltaRxEvents += flow->deltaRxEvents;
            entry->deltaTxEvents += flow->deltaTxEvents;
            entry->deltaRxBytes += flow->deltaRxBytes;
            entry->deltaTxBytes += flow->deltaTxBytes;
            entry->coalescedCount += 1;
            return true;
        }
    }
    OMBREL_LOG('D', kCacheLog, "{:02d} {:x}:177 {} {}", reportList.size(),
               flowText(*flow));  // listed flows, new flow
    reportList.push_back(flow);
    return false;
}

}  // namespace

NetflowReporter::NetflowReporter(FlowCache& flows, DnsCache& names, std::function<int()> tier)
    : flows_(flows), names_(names), tier_(std::move(tier)) {}

FlowKey NetflowReporter::coalesceKey(const FlowKey& key) {
    FlowKey coalesced = key;
    coalesced.srcPort = 0;
    coalesced.aggregated = 1;
    return coalesced;
}

void NetflowReporter::report(TelemetrySink* sink, uint64_t now, bool purge) {
    ++calls_;
    // calls_ grows before the test, so at tier L the first, third, fifth calls are skipped and the
    // second, fourth run.
    if (tier_() == kTierLow && calls_ % 2 == 1) {
        return;
    }
    pass(sink, now, purge ? Pass::Purging : Pass::Plain);
}

void NetflowReporter::reportLast(TelemetrySink* sink, uint64_t now) { pass(sink, now, Pass::Last); }

void NetflowReporter::pass(TelemetrySink* sink, uint64_t now, Pass kind) {
    const bool last = kind == Pass::Last;
    OMBREL_LOG('D', kLog, "{:02d} {:x}:654 ");  // a report pass begins

    std::vector<std::shared_ptr<abschema::NetflowReportData>> records;
    std::size_t emitted = 0;
    std::size_t listed = 0;
    {
        const FlowCache::Guard held = flows_.lock();
        FlowCache::Flows collected;
        flows_.collect(held, collected, now);
        // With nothing collected the pass ends here, before any record or purge.
        if (collected.empty()) {
            return;
        }
        KeySet coalescing;
        FlowCache::Flows reportList;
        buildAggregates(coalescing, collected, kCoalesceThreshold, reportList);
        for (const FlowPtr& flow : collected) {
            // A close is no event of its own: in the last pass a flow whose only news is its end
            // is still reported.
            const bool endIsNews = flow->endTime != 0 && flow->endReported == 0;
            if (!takeDue(*flow, now, last) || !update(*flow, last && !endIsNews)) {
                continue;
            }
            // Only IPv4 client-side flows without a name are looked up, by the destination's four
            // bytes as the key holds them.
            if (flow->dnsName.empty() && flow->key.serverRole == 0 && flow->key.isIpv6 == 0) {
                uint32_t address = 0;
                std::memcpy(&address, flow->key.dstAddr, sizeof(address));
                if (const auto entry = names_.find(address)) {
                    flow->dnsName = entry->name;
                }
            }
            addToReport(reportList, coalescing, flow);
            ++emitted;
        }
        listed = reportList.size();
        // The records get copies: the live flows go on changing under the cache's lock, while the
        // bundler thread encodes the records without it.
        auto record = std::make_shared<abschema::NetflowReportData>();
        record->timestamp = now;
        for (const FlowPtr& flow : reportList) {
            record->flows.push_back(std::make_shared<NetflowData>(*flow));
            // A full record is set aside and a new one started with the same timestamp.
            if (record->flows.size() >= abschema::NetflowReportData::kMaxFlows) {
                records.push_back(std::move(record));
                record = std::make_shared<abschema::NetflowReportData>();
                record->timestamp = now;
            }
        }
        if (!record->flows.empty()) {
            records.push_back(std::move(record));
        }
        // Runs after collect under the same guard, so flows it just expired have already been
        // considered for this report; the purged list is not used.
        if (kind == Pass::Purging) {
            FlowCache::Flows purged;
            flows_.purge(held, purged);
        }
    }
    // With a null sink the records are built and discarded.
    if (sink != nullptr) {
        for (auto& record : records) {
            sink->postTelemetry(std::move(record));
        }
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:627 {} {} {}", emitted, listed,
               records.size());  // emitted, listed, posted
}

namespace {

// Built on first call with the process-wide flow and DNS caches and the agent's configured tier.
NetflowReporter& agentReporter() {
    static NetflowReporter reporter(FlowCache::instance(), DnsCache::instance(),
                                    [] { return Agent::getConfigTier(); });
    return reporter;
}

}  // namespace

void reportNetflows(TelemetrySink* sink, uint64_t nowNs, bool purge) {
    agentReporter().report(sink, nowNs, purge);
}

void reportLastNetflows(TelemetrySink* sink, uint64_t nowNs) {
    agentReporter().reportLast(sink, nowNs);
}

}  // namespace falco
