#include "capture/packet_inspect_runner.h"

#include "capture/dns/dns_answer_sink.h"
#include "capture/dns/packet_inspect_runner_impl.h"
#include "core/paths/agent_paths.h"
#include "shared/clock.h"

namespace {

// Answers go nowhere until the DNS cache is connected here.
class UnconnectedDnsAnswerSink final : public DnsAnswerSink {
public:
    void addDnsAnswer(uint32_t /*address*/, const std::string& /*name*/,
                      int64_t /*monotonicNs*/) override {}
};

}  // namespace

PacketInspectRunner& PacketInspectRunner::instance() {
    static UnconnectedDnsAnswerSink sink;
    static PacketInspectRunnerImpl runner(
        PacketInspectSettings{AgentPaths::instance().binDir() + "/ombrel-dpi"}, sink,
        Agent::Clock::system());
    return runner;
}
