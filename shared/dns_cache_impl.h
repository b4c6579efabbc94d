#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "shared/clock.h"
#include "shared/dns_cache.h"
#include "shared/non_copyable.h"

// The cache keeps every address until a purge finds it unused: a purge runs inside the add that
// inserts the 1000th, 2000th, ... new address and drops the entries neither added nor looked up
// in the last 600 seconds (whole seconds of the monotonic clock).
class DnsCacheImpl final : public DnsCache, NonCopyable {
public:
    static constexpr uint64_t kPurgePeriod = 1000;  // new addresses between purges
    static constexpr int64_t kUnusedSeconds = 600;

    // `clock` gives find and the purge their time (its monotonic reading).
    explicit DnsCacheImpl(const Agent::Clock& clock);

    bool add(uint32_t address, const std::string& name, timespec now) override;
    std::shared_ptr<DnsCacheEntry> find(uint32_t address) override;

    // The number of addresses held.
    std::size_t size() const;

private:
    void purgeLocked();
    timespec monotonicNow() const;

    const Agent::Clock& clock_;
    mutable std::mutex lock_;  // guards entries_, insertions_ and the times of every entry
    std::unordered_map<uint32_t, std::shared_ptr<DnsCacheEntry>> entries_;
    uint64_t insertions_ = 0;  // new addresses since the cache was made; never reset
};
