#pragma once

#include <cstdint>
#include <string>

#include "records/telem_data.h"
#include "records/wire_kinds.h"

namespace abschema {

// The outcome of the updater's last upgrade, forwarded from its status file. Sent alone in a
// status bundle.
class UpgradeStatusEventData final : public TelemData {
public:
    static constexpr int32_t kType = Wire::RecordKind::kUpgradeStatus;

    int32_t getType() const override { return kType; }
    UpgradeStatusEventData* asUpgradeStatusEvent() override { return this; }

    uint64_t eventTime = 0;
    int32_t statusCode = 0;  // a telem.EventStatus number
    std::string requestedVersion;
    std::string errorText;
    std::string upgradeLog;  // exactly as the updater wrote it
};

}  // namespace abschema
