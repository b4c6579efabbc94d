#pragma once

#include <cstdint>
#include <string>

#include "records/telem_data.h"
#include "records/wire_kinds.h"

namespace abschema {

// The outcome of an isolation or de-isolation order. Sent alone in a status bundle.
class IsolationStatusEventData final : public TelemData {
public:
    static constexpr int32_t kType = Wire::RecordKind::kIsolationStatus;

    // telem.IsolationStatusEvent.IsolationMode
    static constexpr int32_t kIsolate = 0;
    static constexpr int32_t kDeisolate = 1;

    int32_t getType() const override { return kType; }
    IsolationStatusEventData* asIsolationStatusEvent() override { return this; }

    uint64_t eventTime = 0;  // ns; left 0 by the handlers
    int32_t requestedMode = kIsolate;
    std::string requestId;
    std::string error;  // empty on success
    // telem.EventStatus: 0 SUCCESS, 2 FAILED, 10 ISO_UNSUPPORTED_OPTION (isolated, but some
    // exclusion ranges were refused)
    int32_t status = 0;
};

}  // namespace abschema
