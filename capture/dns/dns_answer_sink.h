#pragma once

#include <cstdint>
#include <string>

// Where the DNS inspection runner puts each IPv4 answer that the helper program reports.
// Threads: called on the runner's worker only.
class DnsAnswerSink {
public:
    virtual ~DnsAnswerSink() = default;

    // `address`: the four address bytes in network order as they lie in memory (as in
    // in_addr.s_addr). `monotonicNs`: the coarse monotonic time at which the frame was read, the
    // same for every answer of one frame.
    virtual void addDnsAnswer(uint32_t address, const std::string& name, int64_t monotonicNs) = 0;
};
