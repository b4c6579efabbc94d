#pragma once

#include "capture/dns/dns_answer_sink.h"
#include "shared/dns_cache.h"

// Puts the runner's answers into a DNS cache, where the flow reporter finds names for remote
// addresses. Whether the address was known already does not matter to the agent.
// Threads: as the cache's add.
class DnsCacheAnswerSink final : public DnsAnswerSink {
public:
    explicit DnsCacheAnswerSink(DnsCache& cache) : cache_(cache) {}

    void addDnsAnswer(uint32_t address, const std::string& name, int64_t monotonicNs) override;

private:
    DnsCache& cache_;
};
