#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "records/netflow_data.h"
#include "records/telem_data.h"
#include "records/wire_kinds.h"

namespace abschema {

// The flows of one reporting pass, at most 65 per record.
class NetflowReportData final : public TelemData {
public:
    static constexpr int32_t kType = Wire::RecordKind::kNetflow;
    static constexpr size_t kMaxFlows = 65;

    int32_t getType() const override { return kType; }
    NetflowReportData* asNetflowReport() override { return this; }

    std::vector<std::shared_ptr<NetflowData>> flows;
    uint64_t timestamp = 0;  // the reporter's time, ns since the epoch
};

}  // namespace abschema
