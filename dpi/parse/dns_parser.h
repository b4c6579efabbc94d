#pragma once

#include <cstddef>
#include <cstdint>

#include "dpi/parse/dns_record.h"

// Turns one DNS message, as captured (DNS over TCP without its length prefix), into the address
// records of its answer section. Keeps nothing between calls; performs no I/O and takes no lock.
class DnsParser {
public:
    static constexpr int kParsed = 0;
    static constexpr int kRejected = -1;

    // Told of the records of every message that yields at least one.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onRecords(DnsRecords& records) = 0;
    };

    virtual ~DnsParser() = default;

    // kRejected for a message whose header or question section is malformed (records appended
    // before an allocation failure stay); kParsed otherwise, also for a query, a response without
    // address answers, or an answer section that breaks off (the records before the break stay).
    [[nodiscard]] virtual int parse(const uint8_t* message, size_t length) = 0;
    [[nodiscard]] virtual int parse(const uint8_t* message, size_t length, DnsRecords& records) = 0;
};
