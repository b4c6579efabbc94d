// Minimal stand-in for the flow report until its real implementation lands.

#include "capture/netflow_report.h"
#include "core/logging/log.h"

namespace falco {

void reportNetflows(TelemetrySink* /*sink*/, uint64_t /*nowNs*/, bool /*purge*/) {
    constexpr Agent::LogSite kLog{Agent::LogComponent::Netflow, 0x3c12e};
    OMBREL_LOG('D', kLog, "{:02d} {:x}:654 ");
}

}  // namespace falco
