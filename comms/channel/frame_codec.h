#pragma once

// The channel's frames: the bundle header frame that the agent sends in front of a bundle file,
// and the service frames that it receives (8-byte FramePrefix, then one Schema.Server message).
// Stateless; any thread may call these functions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/wire_kinds.h"

namespace Agent::Comms {

// A service frame that passed every check, decoded. Members that the frame's type does not use
// stay empty, 0 or false.
struct ServerCommand {
    Wire::ServerMessageKind type{};            // the prefix's type: one of the five accepted
    uint64_t seqnum = 0;                       // BundleAck
    int64_t errcode = 0;                       // BundleAck (BundleAck.ErrorCode, not judged)
    std::string msg;                           // BundleAck
    std::string reason;                        // Reconnect, Isolate, DeIsolate, FetchRequest
    std::string requestId;                     // Reconnect, Isolate, DeIsolate, FetchRequest
    std::vector<std::string> exclusionValues;  // Isolate: every rule's values, rule after rule
    std::string path;                          // FetchRequest
    bool humanInitiated = false;               // FetchRequest
    int64_t resourceType = 0;                  // FetchRequest (FetchRequestCmd.ResourceType)
    // Why the order is refused: it names the first of its texts that was over its bound. Empty
    // for an order to carry out. The texts of a refused order are cut to their bounds, so that
    // what is echoed in its failed status stays bounded too.
    std::string refusal;
};

// The prefix (type BundleHeader, length of the header alone) followed by the serialized
// telem.AgentBundleHeader; at most 31 bytes. The bundle file's bytes go after it in the same
// message.
std::vector<uint8_t> buildBundleHeaderFrame(uint32_t telemetryCount, uint64_t seqnum,
                                            uint32_t checksum);

// Checks one received message (size, version, flags, length, type, body) and decodes it. A frame
// that fails a check is logged and gives nullopt; nothing is thrown and nothing else changes. An
// order whose request id or reason is over 256 bytes, or whose path does not fit PATH_MAX, is
// decoded with `refusal` set (and a warning logged): the order must still be answered.
std::optional<ServerCommand> parseServerFrame(const std::vector<char>& frame);

}  // namespace Agent::Comms
