/*
 * Answers each repeat check with the DNS cache's add, its time as timespec.
 */
#include "dpi/output/dns_cache_repeat_filter.h"

#include "shared/clock_utils.h"

bool DnsCacheRepeatFilter::isRepeat(uint32_t address, const std::string& name,
                                    int64_t monotonicNs) {
    return cache_.add(address, name, Agent::timespecOfNs(monotonicNs));
}
