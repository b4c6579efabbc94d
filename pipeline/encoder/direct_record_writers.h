#pragma once

#include <memory>
#include <string>

#include "records/telem_data.h"

// The record kinds that come in floods, process and file records, written straight into protobuf
// wire format (pipeline/encoder/wire_writer.h) instead of through message objects.
namespace TelemetryEncoder {

// Each appends the record's message to `out`; false, with `out` unchanged, when the record is not
// of the kind or is a process record that is neither an exec/create nor an exit.
[[nodiscard]] bool encodeProcessEvent(const std::shared_ptr<abschema::TelemData>& record,
                                      std::string& out);
[[nodiscard]] bool encodeFileModEvent(const std::shared_ptr<abschema::TelemData>& record,
                                      std::string& out);

}  // namespace TelemetryEncoder
