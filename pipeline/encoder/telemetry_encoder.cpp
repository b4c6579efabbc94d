/*
 * Turns one telemetry record into the bytes of its protobuf message, appended to an output string,
 * and makes the prefixes that frame those bytes. encodeRecord picks the encoder by the record's
 * type. Process and file records go to the direct wire writers; every other known kind fills a
 * generated message object and appends it through append(). Host strings pass through setText, and
 * process identity and event metadata are filled by shared helpers, so the pid, key and meta
 * fields look alike across kinds. Every false result leaves the output as it was.
 */
#include "pipeline/encoder/telemetry_encoder.h"

#include "core/version/version_utils.h"
#include "pipeline/bundle/bundle_file_prefix.h"
#include "pipeline/encoder/direct_record_writers.h"
#include "records/auth_event_data.h"
#include "records/file_event_data.h"
#include "records/file_upload_status_event_data.h"
#include "records/isolation_status_event_data.h"
#include "records/net_sniff_event_data.h"
#include "records/netflow_report_data.h"
#include "records/process_event_data.h"
#include "records/ptrace_event_data.h"
#include "records/upgrade_status_event_data.h"
#include "records/volume_event_data.h"
#include "schemas/frame_prefix.h"
#include "shared/utf8_text.h"
#include "telemetry/telemetry.pb.h"

namespace TelemetryEncoder {

namespace {

// The receiver drops a whole message over one ill-formed string field, and most texts come from
// the host (paths, command lines, log files), so every string goes through here.
void setText(std::string* field, const std::string& text) {
    *field = text;
    // Fixed in place after the copy, so the record's own string stays unchanged.
    Agent::makeValidUtf8(*field);
}

void fillIdentity(int64_t pid, uint64_t processKey, uint64_t createTime, telem::Process* process) {
    // Narrowed to 32 bits unsigned, so a pid of -1 becomes 4294967295.
    process->set_pid(static_cast<uint32_t>(pid));
    process->set_uniquepid(processKey);
    process->set_create_time(createTime);
}

void fillIdentity(const abschema::ProcessData& data, telem::Process* process) {
    fillIdentity(data.pid, data.processKey, data.createTime, process);
}

// IPv4 addresses travel as their 4 bytes, IPv6 ones as all 16.
std::string addressBytes(const void* address, bool isIpv6) {
    // Reads exactly 4 or 16 bytes from `address`, so the record's buffer must hold that many. Zero
    // bytes inside the address are kept because the length is given.
    return std::string(static_cast<const char*>(address), isIpv6 ? 16 : 4);
}

// Appends the message; a message the library refuses to serialize leaves `out` as it was and
// counts as not encoded, so that no empty item is framed in its place.
bool append(const google::protobuf::MessageLite& message, std::string& out) {
    const size_t before = out.size();
    if (!message.AppendToString(&out)) {
        // Cutting back to the old size removes anything written before the failure: with 100 bytes
        // already in `out`, it is 100 bytes again afterwards.
        out.resize(before);
        return false;
    }
    return true;
}

bool encodeNetflowReport(abschema::NetflowReportData& report, std::string& out) {
    telem::NetflowReport message;
    fillMeta(report.timestamp, message.mutable_meta());
    for (const auto& flowPtr : report.flows) {
        // Null flows are skipped; a report with no flows still encodes its meta.
        if (!flowPtr) {
            continue;
        }
        const abschema::NetflowData& flow = *flowPtr;
        const abschema::FlowKey& key = flow.key;
        const bool isIpv6 = key.isIpv6 != 0;
        telem::Netflow* entry = message.add_flows();
        entry->set_flowid(flow.flowId);
        entry->set_protocol(key.protocol);
        entry->set_lport(key.srcPort);
        entry->set_rport(key.dstPort);
        entry->set_laddr(addressBytes(key.srcAddr, isIpv6));
        entry->set_raddr(addressBytes(key.dstAddr, isIpv6));
        entry->set_bytes_rx(flow.deltaRxBytes);
        entry->set_bytes_tx(flow.deltaTxBytes);
        telem::Process* process = entry->mutable_process();
        fillIdentity(key.pid, flow.processKey, flow.processCreateTime, process);
        setText(process->mutable_executable()->mutable_path(), flow.exePath);
        // Only a server role of 1 marks the flow as started by the remote side.
        entry->set_is_remote_initiated(key.serverRole == 1);
        setText(entry->mutable_dns_name(), flow.dnsName);
        entry->set_is_netflow_start(flow.startFlag != 0);
        // An ended flow reports its end time. One that expired instead reports its last activity
        // as the end. With neither, both end fields stay unset.
        if (flow.endTime != 0) {
            entry->set_is_netflow_end(true);
            entry->set_end_time(flow.endTime);
        } else if (flow.expiredAt != 0) {
            entry->set_is_netflow_end(true);
            entry->set_end_time(flow.lastActivity);
        }
        entry->set_create_time(flow.createTime);
        entry->set_packets_rx(flow.deltaRxEvents);
        entry->set_packets_tx(flow.deltaTxEvents);
        setText(entry->mutable_laddr_str(), flow.srcText);
        setText(entry->mutable_raddr_str(), flow.dstText);
        entry->set_ip_version(isIpv6 ? 6 : 4);
    }
    return append(message, out);
}

bool encodeAuthEvent(abschema::AuthEventData& record, std::string& out) {
    telem::AuthEvent message;
    fillMeta(record.timestampNs, message.mutable_meta());
    fillIdentity(record.pid, record.processKey, record.processCreateTime,
                 message.mutable_process());
    message.set_success(record.success);
    setText(message.mutable_username(), record.username);
    setText(message.mutable_hostname(), record.hostname);
    // The length follows isIpv6, so `address` must hold 16 bytes for IPv6 and at least 4
    // otherwise.
    message.set_address(addressBytes(record.address.data(), record.isIpv6));
    setText(message.mutable_terminal(), record.terminal);
    setText(message.mutable_program(), record.program);
    return append(message, out);
}

bool encodePtraceEvent(abschema::PtraceEventData& record, std::string& out) {
    telem::PTraceEvent message;
    fillMeta(record.eventTime, message.mutable_meta());
    fillIdentity(record.actor, message.mutable_actor());
    fillIdentity(record.target, message.mutable_target());
    for (int16_t action : record.actionsTaken) {
        // Each stored request number is widened through int32 and kept as the enum value of the
        // same number.
        message.add_actions_taken(
            static_cast<telem::PTraceEvent_RequestType>(static_cast<int32_t>(action)));
    }
    setText(message.mutable_actions(), record.actions);
    return append(message, out);
}

bool encodeIsolationStatus(abschema::IsolationStatusEventData& record, std::string& out) {
    telem::IsolationStatusEvent message;
    fillMeta(record.eventTime, message.mutable_meta());
    message.set_requested_mode(
        static_cast<telem::IsolationStatusEvent_IsolationMode>(record.requestedMode));
    setText(message.mutable_request_id(), record.requestId);
    setText(message.mutable_error(), record.error);
    message.set_status(static_cast<telem::EventStatus>(record.status));
    return append(message, out);
}

bool encodeUpgradeStatus(abschema::UpgradeStatusEventData& record, std::string& out) {
    telem::UpgradeStatusEvent message;
    fillMeta(record.eventTime, message.mutable_meta());
    message.set_status(static_cast<telem::EventStatus>(record.statusCode));
    setText(message.mutable_requested_version(), record.requestedVersion);
    setText(message.mutable_error(), record.errorText);
    setText(message.mutable_upgrade_log(), record.upgradeLog);
    return append(message, out);
}

bool encodeNetSniffEvent(abschema::NetSniffEventData& record, std::string& out) {
    telem::NetSniffEvent message;
    fillMeta(record.eventTime, message.mutable_meta());
    fillIdentity(record.actor, message.mutable_actor());
    message.set_sniff_type(
        static_cast<telem::NetSniffEvent_SniffType>(static_cast<int32_t>(record.sniffType)));
    return append(message, out);
}

bool encodeVolumeEvent(abschema::VolumeEventData& record, std::string& out) {
    telem::VolumeActivityEvent message;
    fillMeta(record.eventTime, message.mutable_meta());
    // Technique texts go into the same meta after fillMeta; the other message-object kinds here
    // add none.
    addMitreTechniques(record.techniques, message.mutable_meta());
    fillIdentity(record.process, message.mutable_process());
    setText(message.mutable_mntfrom(), record.mntFrom);
    setText(message.mutable_mntto(), record.mntTo);
    message.set_size(record.size);
    // Any operation other than kUnmount is reported as not an unmount.
    message.set_is_unmount(record.operation == abschema::VolumeEventData::kUnmount);
    setText(message.mutable_fstypename(), record.fsType);
    message.set_flags(record.flags);
    message.set_error_code(record.errorCode);
    return append(message, out);
}

bool encodeFileUploadStatus(abschema::FileUploadStatusEventData& record, std::string& out) {
    telem::FileUploadStatusEvent message;
    fillMeta(record.timestampNs, message.mutable_meta());
    message.set_status(static_cast<telem::EventStatus>(record.status));
    setText(message.mutable_request_id(), record.requestId);
    setText(message.mutable_path(), record.path);
    setText(message.mutable_error(), record.error);
    return append(message, out);
}

}  // namespace

// Every message's meta carries the time, the platform fixed to LINUX and this agent's version
// string.
void fillMeta(uint64_t timestampNs, telem::EventMeta* meta) {
    meta->set_unix_timestamp_nsec(timestampNs);
    meta->set_platform(telem::LINUX);
    meta->set_endpoint_version(Agent::getAgentVersion());
}

void addMitreTechniques(const std::vector<TechniqueTag>& techniques, telem::EventMeta* meta) {
    // A null meta adds nothing.
    if (meta == nullptr) {
        return;
    }
    for (TechniqueTag tag : techniques) {
        meta->add_mitre_techniques(techniqueTagText(tag));
    }
}

void fillProcess(const abschema::ProcessData& data, telem::Process* process) {
    // The executable and its hash are set only when a path is known.
    if (!data.exePath.empty()) {
        telem::FileInfo* executable = process->mutable_executable();
        setText(executable->mutable_path(), data.exePath);
        setText(executable->mutable_hashes()->mutable_sha256(), data.exeSha256);
    }
    fillIdentity(data, process);
    // As in writeProcess, uid 0 leaves the user message unset, so root processes carry no user.
    if (data.uid != 0) {
        telem::UserInfo* user = process->mutable_user();
        user->set_userid(data.uid);
        user->set_groupid(data.gid);
    }
    process->set_parent_pid(static_cast<uint32_t>(data.parentPid));
    process->set_parent_uniquepid(data.parentKey);
    setText(process->mutable_cgroups(), data.cgroups);
    process->set_contained_pid(static_cast<uint32_t>(data.containedPid));
}

bool encodeRecord(const std::shared_ptr<abschema::TelemData>& record, std::string& out) {
    // A null record, like an unknown type below, returns false without writing.
    if (!record) {
        return false;
    }
    switch (record->getType()) {
        case abschema::ProcessEventData::kType: return encodeProcessEvent(record, out);
        case abschema::FileEventData::kType: return encodeFileModEvent(record, out);
        case abschema::NetflowReportData::kType: {
            // A null from the accessor returns false with `out` untouched; the same holds for each
            // case below.
            auto* report = record->asNetflowReport();
            return report != nullptr && encodeNetflowReport(*report, out);
        }
        case abschema::AuthEventData::kType: {
            auto* auth = record->asAuthEvent();
            return auth != nullptr && encodeAuthEvent(*auth, out);
        }
        case abschema::PtraceEventData::kType: {
            auto* ptrace = record->asPtraceEvent();
            return ptrace != nullptr && encodePtraceEvent(*ptrace, out);
        }
        case abschema::IsolationStatusEventData::kType: {
            auto* status = record->asIsolationStatusEvent();
            return status != nullptr && encodeIsolationStatus(*status, out);
        }
        case abschema::UpgradeStatusEventData::kType: {
            auto* status = record->asUpgradeStatusEvent();
            return status != nullptr && encodeUpgradeStatus(*status, out);
        }
        case abschema::NetSniffEventData::kType: {
            auto* sniff = record->asNetSniffEvent();
            return sniff != nullptr && encodeNetSniffEvent(*sniff, out);
        }
        case abschema::VolumeEventData::kType: {
            auto* volume = record->asVolumeEvent();
            return volume != nullptr && encodeVolumeEvent(*volume, out);
        }
        case abschema::FileUploadStatusEventData::kType: {
            auto* status = record->asFileUploadStatusEvent();
            return status != nullptr && encodeFileUploadStatus(*status, out);
        }
        default: return false;
    }
}

std::array<uint8_t, 8> makeFramePrefix(uint32_t length, uint16_t type) {
    // Delegates to FramePrefix, which builds the 8 bytes from the frame's length and record type.
    return FramePrefix::make(length, type);
}

std::array<uint8_t, 8> makeFilePrefix(uint32_t length, uint16_t bundleType) {
    // Delegates to BundleFilePrefix for the 8-byte prefix of a bundle file, built from its length
    // and bundle type.
    return BundleFilePrefix::make(length, bundleType);
}

}  // namespace TelemetryEncoder
