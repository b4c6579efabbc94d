// Minimal stand-ins for the capture modules and the flow report until their real implementations land.

#include <string>

#include "capture/netflow_report.h"
#include "capture/packet_inspect_runner.h"
#include "core/logging/log.h"
#include "core/module/standin_worker.h"

namespace falco {

void reportNetflows(TelemetrySink* /*sink*/, uint64_t /*nowNs*/, bool /*purge*/) {
    constexpr Agent::LogSite kLog{Agent::LogComponent::Netflow, 0x3c12e};
    OMBREL_LOG('D', kLog, "{:02d} {:x}:654 ");
}

}  // namespace falco

namespace {

class PacketInspectRunnerImpl final : public PacketInspectRunner {
public:
    ~PacketInspectRunnerImpl() override { stop(); }
    std::string getName() override { return "DPI"; }
    bool init() override { return worker_.start(); }
    bool shutdown() override {
        worker_.stop();
        return true;
    }

private:
    StandInWorker worker_{"DPI"};
};

}  // namespace

PacketInspectRunner& PacketInspectRunner::instance() {
    static PacketInspectRunnerImpl runner;
    return runner;
}
