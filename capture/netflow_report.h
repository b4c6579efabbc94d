#pragma once

#include <cstdint>

class TelemetrySink;

namespace falco {

// Reports the flows of the flow cache as of `nowNs` (coarse real-time clock, nanoseconds) to
// `sink`; `purge` also drops the expired flows. The agent's main loop calls it; see
// capture/network/netflow_reporter.h.
void reportNetflows(TelemetrySink* sink, uint64_t nowNs, bool purge);

}  // namespace falco
