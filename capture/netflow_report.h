#pragma once

#include <cstdint>

class TelemetrySink;

namespace falco {

// Reports the flows of the flow cache as of `nowNs` (coarse real-time clock, nanoseconds) to
// `sink`; `purge` also drops the expired flows. The agent's main loop calls it; see
// capture/network/netflow_reporter.h.
void reportNetflows(TelemetrySink* sink, uint64_t nowNs, bool purge);
// The last report at a stop, after the capture has ended and before the bundler stops: every flow
// active since its previous report, whatever the tier; nothing is purged.
void reportLastNetflows(TelemetrySink* sink, uint64_t nowNs);

}  // namespace falco
