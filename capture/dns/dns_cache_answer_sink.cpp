/*
 * Forwards each runner answer into the DNS cache, converting the nanosecond time to a timespec.
 */
#include "capture/dns/dns_cache_answer_sink.h"

#include "shared/clock_utils.h"

void DnsCacheAnswerSink::addDnsAnswer(uint32_t address, const std::string& name,
                                      int64_t monotonicNs) {
    (void)cache_.add(address, name, Agent::timespecOfNs(monotonicNs));
}
