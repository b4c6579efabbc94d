#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/process_data.h"
#include "records/technique_tag.h"
#include "records/telem_data.h"
#include "records/wire_kinds.h"

namespace abschema {

// A mount or an unmount.
class VolumeEventData final : public TelemData {
public:
    static constexpr int32_t kType = Wire::RecordKind::kVolumeActivity;
    static constexpr int16_t kMount = 1;
    static constexpr int16_t kUnmount = 2;

    int32_t getType() const override { return kType; }
    VolumeEventData* asVolumeEvent() override { return this; }

    uint64_t eventTime = 0;  // ns since the epoch
    ProcessData process;     // identity only
    int16_t operation = 0;
    std::string mntFrom;  // empty for an unmount
    std::string mntTo;
    std::string fsType;  // empty for an unmount
    int32_t flags = 0;   // the call's flags as the capture library codes them
    int64_t size = 0;
    int64_t errorCode = 0;  // result of the call: 0 or a negative error number
    std::vector<TechniqueTag> techniques;
};

}  // namespace abschema
