/*
 * Implements the process-wide DNS cache as a hash map from address to shared entry, all guarded by
 * one mutex. add inserts or refreshes with the caller's time, and every kPurgePeriod-th new
 * address triggers a sweep. find stamps lastLookup from the injected clock. The purge compares the
 * caller's times with that clock, so both must come from the same monotonic source.
 */
#include "shared/dns_cache_impl.h"

#include <iterator>
#include <utility>

#include "shared/clock_utils.h"

DnsCache& DnsCache::instance() {
    // A function-local static, made on the first call and kept until the process exits.
    static DnsCacheImpl cache(Agent::Clock::system());
    return cache;
}

DnsCacheImpl::DnsCacheImpl(const Agent::Clock& clock) : clock_(clock) {}

bool DnsCacheImpl::add(uint32_t address, const std::string& name, timespec now) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = entries_.find(address);
    if (found != entries_.end()) {
        // Only the time moves: the first name stays, and callers of find may already hold this
        // same entry.
        found->second->lastSeen = now;
        return true;
    }
    auto entry = std::make_shared<DnsCacheEntry>();
    entry->lastSeen = now;
    entry->address = address;
    entry->name = name;
    entries_.emplace(address, std::move(entry));
    // Only new addresses count, so refreshes never trigger a purge.
    if (++insertions_ % kPurgePeriod == 0) {
        purgeLocked();
    }
    return false;
}

std::shared_ptr<DnsCacheEntry> DnsCacheImpl::find(uint32_t address) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = entries_.find(address);
    if (found == entries_.end()) {
        return nullptr;
    }
    // The returned pointer keeps the entry alive even after a later purge erases it from the map.
    found->second->lastLookup = monotonicNow();
    return found->second;
}

std::size_t DnsCacheImpl::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

void DnsCacheImpl::purgeLocked() {
    const int64_t now = monotonicNow().tv_sec;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const DnsCacheEntry& entry = *it->second;
        // A never-looked-up entry has lastLookup zero, so only lastSeen decides. For example, now
        // 5000 and lastSeen 4500 gives 500 < 600, so the entry is kept.
        const bool unused = now - static_cast<int64_t>(entry.lastLookup.tv_sec) >= kUnusedSeconds &&
                            now - static_cast<int64_t>(entry.lastSeen.tv_sec) >= kUnusedSeconds;
        it = unused ? entries_.erase(it) : std::next(it);
    }
}

timespec DnsCacheImpl::monotonicNow() const { return Agent::timespecOfNs(clock_.monotonicNs()); }
