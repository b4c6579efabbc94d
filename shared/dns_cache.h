#pragma once

// Host names of IPv4 addresses seen in DNS answers. The DNS inspection runner adds every IPv4
// answer that the inspection program reports; the flow reporter looks up the remote address of
// each client flow to name it. The inspection program itself uses the same cache, through the
// result of add, to drop answers it has already reported.
//
// Threads: add and find from any thread; each holds the cache's mutex for its whole run.

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>

// One remembered address. Shared between the cache and the callers of find; `name` never changes
// after the entry is made, so a caller may read it without the cache's mutex.
struct DnsCacheEntry {
    timespec lastSeen{};    // monotonic time of the latest add of the address
    timespec lastLookup{};  // monotonic time of the latest find; zero until the first one
    uint32_t address = 0;   // the four address bytes in network order, read as one integer
    std::string name;       // the name of the first answer that gave the address
};

class DnsCache {
public:
    // The process-wide cache on the system's coarse monotonic clock, made on first use.
    static DnsCache& instance();

    // Remembers one answer at `now` (a CLOCK_MONOTONIC_COARSE reading). True when the address was
    // known already: its time is refreshed and its first name kept. A known answer is not an
    // error, and the agent ignores the result.
    virtual bool add(uint32_t address, const std::string& name, timespec now) = 0;

    // The entry of the address (marked as looked up now), or an empty pointer.
    virtual std::shared_ptr<DnsCacheEntry> find(uint32_t address) = 0;

    virtual ~DnsCache() = default;
};
