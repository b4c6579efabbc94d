/*
 * Builds the process-wide runner on first call from function-local statics: an answer sink writing
 * into the DNS cache, and the runner with the program path and system clock.
 */
#include "capture/packet_inspect_runner.h"

#include "capture/dns/dns_cache_answer_sink.h"
#include "capture/dns/packet_inspect_runner_impl.h"
#include "core/paths/agent_paths.h"
#include "shared/clock.h"
#include "shared/dns_cache.h"

PacketInspectRunner& PacketInspectRunner::instance() {
    static DnsCacheAnswerSink sink(DnsCache::instance());
    static PacketInspectRunnerImpl runner(
        PacketInspectSettings{AgentPaths::instance().binDir() + "/ombrel-dpi"}, sink,
        Agent::Clock::system());
    return runner;
}
