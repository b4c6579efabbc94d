// Holds the names of wire_kinds.h to the generated enums, so a schema change cannot leave a stale
// number behind.

#include "records/wire_kinds.h"

#include "server/server.pb.h"
#include "telemetry/telemetry.pb.h"

namespace {

using Agent = telem::AgentMessages;
using Server = Schema::Server::ServerMessages;

// Each record kind must equal the AgentMessages number of the same name; a mismatch stops the
// build, and a kind added to wire_kinds.h without a line here goes unchecked.
static_assert(Wire::RecordKind::kProcess == Agent::Process);
static_assert(Wire::RecordKind::kNetflow == Agent::Netflow);
static_assert(Wire::RecordKind::kAuth == Agent::Auth);
static_assert(Wire::RecordKind::kFileMod == Agent::FileMod);
static_assert(Wire::RecordKind::kBundleHeader == Agent::BundleHeader);
static_assert(Wire::RecordKind::kLogMessage == Agent::LogMessage);
// The generated name is spelled PTrace, against kPtrace on this side.
static_assert(Wire::RecordKind::kPtrace == Agent::PTrace);
static_assert(Wire::RecordKind::kIsolationStatus == Agent::IsolationStatus);
// Together with the kStatus assertion below, this makes the status bundle type and the status
// bundle record kind the same number.
static_assert(Wire::RecordKind::kAgentStatusBundle == Agent::AgentStatusBundle);
static_assert(Wire::RecordKind::kUpgradeStatus == Agent::UpgradeStatus);
static_assert(Wire::RecordKind::kNetSniff == Agent::NetSniff);
static_assert(Wire::RecordKind::kVolumeActivity == Agent::VolumeActivity);
static_assert(Wire::RecordKind::kFileUploadStatus == Agent::FileUploadStatus);
static_assert(Wire::RecordKind::kAgentStatsEvent == Agent::AgentStatsEvent);

// The telemetry bundle type matches the AgentMessages value named Unknown.
static_assert(Wire::BundleType::kTelemetry == Agent::Unknown);
static_assert(Wire::BundleType::kStatus == Agent::AgentStatusBundle);

// Event statuses are checked against the top-level telem enum, not against AgentMessages.
static_assert(Wire::EventStatus::kSuccess == telem::SUCCESS);
static_assert(Wire::EventStatus::kPending == telem::PENDING);
static_assert(Wire::EventStatus::kFailed == telem::FAILED);
static_assert(Wire::EventStatus::kIsoUnsupportedOption == telem::ISO_UNSUPPORTED_OPTION);
static_assert(Wire::EventStatus::kFileAlreadyUploaded == telem::FILEUP_ALREADY_UPLOADED);

// Server message kinds are compared through Wire::wireNumber, so that function must be usable in a
// constant expression; each line pins the number it yields.
static_assert(Wire::wireNumber(Wire::ServerMessageKind::kBundleAck) == Server::BundleAck);
static_assert(Wire::wireNumber(Wire::ServerMessageKind::kShellInit) == Server::ShellInit);
static_assert(Wire::wireNumber(Wire::ServerMessageKind::kShellInput) == Server::ShellInput);
static_assert(Wire::wireNumber(Wire::ServerMessageKind::kReconnect) == Server::Reconnect);
static_assert(Wire::wireNumber(Wire::ServerMessageKind::kIsolate) == Server::Isolate);
static_assert(Wire::wireNumber(Wire::ServerMessageKind::kDeIsolate) == Server::DeIsolate);
static_assert(Wire::wireNumber(Wire::ServerMessageKind::kConsoleCommand) == Server::ConsoleCommand);
static_assert(Wire::wireNumber(Wire::ServerMessageKind::kFetchRequest) == Server::FetchRequest);
static_assert(Wire::wireNumber(Wire::ServerMessageKind::kBlockUser) == Server::BlockUser);
static_assert(Wire::wireNumber(Wire::ServerMessageKind::kUnblockUser) == Server::UnblockUser);

// Bundle acknowledgement errors match the enum nested in the server's BundleAck message, None
// included.
static_assert(Wire::BundleAckError::kNone == Schema::Server::BundleAck::None);
static_assert(Wire::BundleAckError::kMsgPrefixParseErr ==
              Schema::Server::BundleAck::MsgPrefixParseErr);
static_assert(Wire::BundleAckError::kBundleHeaderParseErr ==
              Schema::Server::BundleAck::BundleHeaderParseErr);
static_assert(Wire::BundleAckError::kInternalServerErr ==
              Schema::Server::BundleAck::InternalServerErr);

}  // namespace
