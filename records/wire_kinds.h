#pragma once

#include <cstdint>

// Every wire number the agent writes or reads by name, in one place. The values are the
// generated protobuf enums' (checked in schemas/wire_kinds.cpp); this header stays free of
// generated code so that the record classes and the pipeline can use it without pulling protobuf
// in.
namespace Wire {

// telem.AgentMessages.Type: the kind of a record, of an item in a bundle and of a bundle itself.
namespace RecordKind {
constexpr int32_t kProcess = 1;
constexpr int32_t kNetflow = 2;
constexpr int32_t kAuth = 3;
constexpr int32_t kFileMod = 5;
constexpr int32_t kBundleHeader = 9;
constexpr int32_t kLogMessage = 13;
constexpr int32_t kPtrace = 15;
constexpr int32_t kIsolationStatus = 16;
constexpr int32_t kAgentStatusBundle = 17;
constexpr int32_t kUpgradeStatus = 18;
constexpr int32_t kNetSniff = 21;
constexpr int32_t kVolumeActivity = 23;
constexpr int32_t kFileUploadStatus = 25;
constexpr int32_t kAgentStatsEvent = 27;
}  // namespace RecordKind

// The bundle type in a bundle file's prefix, also a telem.AgentMessages.Type number: a telemetry
// bundle carries the enum's default, a status bundle the status bundle kind.
namespace BundleType {
constexpr int32_t kTelemetry = 0;
constexpr int32_t kStatus = RecordKind::kAgentStatusBundle;
}  // namespace BundleType

// telem.EventStatus: the outcome that a status record reports.
namespace EventStatus {
constexpr int32_t kSuccess = 0;
constexpr int32_t kPending = 1;
constexpr int32_t kFailed = 2;
// The isolation is in force, but some of the order's options (exclusion ranges) were refused.
constexpr int32_t kIsoUnsupportedOption = 10;
// A fetch order for a file that the upload service answered it holds already.
constexpr int32_t kFileAlreadyUploaded = 57;
}  // namespace EventStatus

// Schema.Server.ServerMessages.Type: the kind of a service message.
enum class ServerMessageKind : int32_t {
    kBundleAck = 1,
    kShellInit = 2,
    kShellInput = 3,
    kReconnect = 4,
    kIsolate = 5,
    kDeIsolate = 6,
    kConsoleCommand = 7,
    kFetchRequest = 8,
    kBlockUser = 9,
    kUnblockUser = 10,
};

// Schema.Server.BundleAck.ErrorCode: how the service took a bundle (other numbers pass through).
namespace BundleAckError {
constexpr int64_t kNone = 0;
constexpr int64_t kMsgPrefixParseErr = 1;
constexpr int64_t kBundleHeaderParseErr = 2;
constexpr int64_t kInternalServerErr = 3;
}  // namespace BundleAckError

// The number a service message kind has on the wire.
constexpr int32_t wireNumber(ServerMessageKind kind) { return static_cast<int32_t>(kind); }

}  // namespace Wire
