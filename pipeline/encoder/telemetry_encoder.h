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

// Appends the serialized message for `record` to `out`, after what `out` already holds. True when
// the record was encoded; false (with `out` unchanged) for a null record, a kind without a
// message, a null typed view, or a process record that is neither an exec/create nor an exit.
[[nodiscard]] bool encodeRecord(const std::shared_ptr<abschema::TelemData>& record,
                                std::string& out);

// The time stamp, platform and agent version every message carries.
void fillMeta(uint64_t timestampNs, telem::EventMeta* meta);

// Adds one technique text per tag, in order. Does nothing when `meta` is null.
void addMitreTechniques(const std::vector<TechniqueTag>& techniques, telem::EventMeta* meta);

// The full description of a process: executable with its hash, identity, user (only for a
// non-zero uid), parent, cgroups and contained pid.
void fillProcess(const abschema::ProcessData& data, telem::Process* process);

// The prefix builders of bundle items and bundle files.
std::array<uint8_t, 8> makeFramePrefix(uint32_t length, uint16_t type);
std::array<uint8_t, 8> makeFilePrefix(uint32_t length, uint16_t bundleType);

}  // namespace TelemetryEncoder
