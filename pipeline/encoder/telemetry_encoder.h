#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "records/technique_tag.h"
#include "records/telem_data.h"

namespace telem {
class EventMeta;
class Process;
}  // namespace telem

namespace abschema {
struct ProcessData;
}  // namespace abschema

// Turns one event record into its telem message. Stateless; called on the bundler's thread.
namespace TelemetryEncoder {

// Appends the serialized message for `record` to `out`, after what `out` already holds. Returns
// true when the record was NOT encoded (null record, kind without a message, null typed view, or
// a process record that is neither an exec/create nor an exit); `out` is then unchanged.
bool encode(std::string& out, const std::shared_ptr<abschema::TelemData>& record);

// The kind 1 and kind 5 cases of encode, with the same contract.
bool encodeProcessEvent(std::string& out, const std::shared_ptr<abschema::TelemData>& record);
bool encodeFileModEvent(std::string& out, const std::shared_ptr<abschema::TelemData>& record);

// The time stamp, platform and agent version every message carries.
void fillMeta(telem::EventMeta* meta, uint64_t timestampNs);

// Adds one technique text per tag, in order. Does nothing when `meta` is null.
void addMitreTechniques(telem::EventMeta* meta, const std::vector<TechniqueTag>& techniques);

// The full description of a process: executable with its hash, identity, user (only for a
// non-zero uid), parent, cgroups and contained pid.
void fillProcess(telem::Process* process, const abschema::ProcessData& data);

// The prefix builders of bundle items and bundle files.
std::array<uint8_t, 8> makeFramePrefix(uint32_t length, uint16_t type);
std::array<uint8_t, 8> makeFilePrefix(uint32_t length, uint16_t bundleType);

}  // namespace TelemetryEncoder
