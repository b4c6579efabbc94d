#pragma once

#include <cstdint>
#include <string>

#include "records/telem_data.h"
#include "records/wire_kinds.h"

namespace abschema {

// The report of a finished file upload.
class FileUploadStatusEventData final : public TelemData {
public:
    static constexpr int32_t kType = Wire::RecordKind::kFileUploadStatus;

    int32_t getType() const override { return kType; }
    FileUploadStatusEventData* asFileUploadStatusEvent() override { return this; }

    uint64_t timestampNs = 0;  // left 0
    int32_t status = 0;        // a telem.EventStatus value
    std::string requestId;
    std::string path;
    std::string error;
};

}  // namespace abschema
