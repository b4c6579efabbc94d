#pragma once

#include <cstdint>

#include "records/process_data.h"
#include "records/telem_data.h"
#include "records/wire_kinds.h"

namespace abschema {

// The creation of a socket that can read traffic off the wire.
class NetSniffEventData final : public TelemData {
public:
    static constexpr int32_t kType = Wire::RecordKind::kNetSniff;
    static constexpr int16_t kSockFilter = 1;  // telem.NetSniffEvent.SniffType

    int32_t getType() const override { return kType; }
    NetSniffEventData* asNetSniffEvent() override { return this; }

    uint64_t eventTime = 0;  // ns since the epoch
    int16_t sniffType = 0;
    ProcessData actor;    // identity only: pid, processKey, createTime
    uint32_t domain = 0;  // AF_INET 2, AF_INET6 10, AF_PACKET 17
    uint32_t protocol = 0;
};

}  // namespace abschema
