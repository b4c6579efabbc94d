#pragma once

#include "dpi/output/repeat_filter.h"
#include "shared/dns_cache.h"

// Answers through this program's own DNS cache: an address the cache knows was reported already.
// The cache ages its entries by the time of their latest answer, since this program never looks
// them up.
// Threads: as the cache's add.
class DnsCacheRepeatFilter final : public RepeatFilter {
public:
    explicit DnsCacheRepeatFilter(DnsCache& cache) : cache_(cache) {}

    [[nodiscard]] bool isRepeat(uint32_t address, const std::string& name,
                                int64_t monotonicNs) override;

private:
    DnsCache& cache_;
};
