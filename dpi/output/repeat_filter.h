#pragma once

#include <cstdint>
#include <string>

// Remembers the IPv4 answers already reported, so that an address is reported once while it is
// remembered. Threads: called from the worker only.
class RepeatFilter {
public:
    virtual ~RepeatFilter() = default;

    // Notes that `address` (its four bytes in network order as they lie in memory, as in
    // in_addr.s_addr) was answered as `name` at `monotonicNs` (coarse monotonic clock). True when
    // the address was already known; its first name is kept either way.
    [[nodiscard]] virtual bool isRepeat(uint32_t address, const std::string& name,
                                        int64_t monotonicNs) = 0;
};
