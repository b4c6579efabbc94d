#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/process_data.h"
#include "records/telem_data.h"
#include "records/wire_kinds.h"

namespace abschema {

// A ptrace call by which one process controls or alters another; the misc sink merges the calls
// of one pair of processes into the first record.
class PtraceEventData final : public TelemData {
public:
    static constexpr int32_t kType = Wire::RecordKind::kPtrace;

    int32_t getType() const override { return kType; }
    PtraceEventData* asPtraceEvent() override { return this; }

    uint64_t eventTime = 0;             // ns since the epoch
    int16_t request = 0;                // the capture library's request code
    int16_t action = 0;                 // the request as a telem.PTraceEvent.RequestType value
    std::vector<int16_t> actionsTaken;  // filled by the misc sink
    std::string actions;                // request names, blank-separated; filled by the misc sink
    ProcessData actor;                  // identity only
    ProcessData target;                 // identity only
};

}  // namespace abschema
