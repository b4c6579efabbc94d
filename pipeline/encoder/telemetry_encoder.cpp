#include "pipeline/encoder/telemetry_encoder.h"

#include <cstring>

#include "records/auth_event_data.h"
#include "records/file_event_data.h"
#include "records/net_sniff_event_data.h"
#include "records/netflow_report_data.h"
#include "records/process_event_data.h"
#include "records/ptrace_event_data.h"
#include "records/volume_event_data.h"
#include "records/upgrade_status_event_data.h"
#include "core/version/version_utils.h"
#include "pipeline/bundle/bundle_file_prefix.h"
#include "pipeline/bundle/frame_prefix.h"
#include "records/file_upload_status_event_data.h"
#include "records/isolation_status_event_data.h"
#include "shared/utf8_text.h"
#include "telemetry/telemetry.pb.h"

namespace TelemetryEncoder {

namespace {

constexpr uint32_t kProcessFlagsMask = 0xf;

// The receiver drops a whole message over one ill-formed string field, and most texts come from
// the host (paths, command lines, log files), so every string goes through here.
void setText(std::string* field, const std::string& text) {
    *field = text;
    Agent::makeValidUtf8(*field);
}

void fillIdentity(telem::Process* process, int64_t pid, uint64_t processKey, uint64_t createTime) {
    process->set_pid(static_cast<uint32_t>(pid));
    process->set_uniquepid(processKey);
    process->set_create_time(createTime);
}

void fillIdentity(telem::Process* process, const abschema::ProcessData& data) {
    fillIdentity(process, data.pid, data.processKey, data.createTime);
}

telem::ProcessFd_FdType fdType(char typeChar) {
    switch (typeChar) {
        case 'f':
            return telem::ProcessFd_FdType_File;
        case 'p':
            return telem::ProcessFd_FdType_Pipe;
        case 'T':
            return telem::ProcessFd_FdType_Tty;
        case 'N':
            return telem::ProcessFd_FdType_DevNull;
        case 'u':
            return telem::ProcessFd_FdType_UnixSock;
        default:
            return telem::ProcessFd_FdType_Uknown;
    }
}

// IPv4 addresses travel as their 4 bytes, IPv6 ones as all 16.
std::string addressBytes(const void* address, bool isIpv6) {
    return std::string(static_cast<const char*>(address), isIpv6 ? 16 : 4);
}

// Appends the message; a message the library refuses to serialize leaves `out` as it was and
// counts as not encoded, so that no empty item is framed in its place.
bool append(std::string& out, const google::protobuf::MessageLite& message) {
    const size_t before = out.size();
    if (!message.AppendToString(&out)) {
        out.resize(before);
        return true;
    }
    return false;
}

bool encodeNetflowReport(std::string& out, abschema::NetflowReportData& report) {
    telem::NetflowReport message;
    fillMeta(message.mutable_meta(), report.timestamp);
    for (const auto& flowPtr : report.flows) {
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
        fillIdentity(process, key.pid, flow.processKey, flow.processCreateTime);
        setText(process->mutable_executable()->mutable_path(), flow.exePath);
        entry->set_is_remote_initiated(key.serverRole == 1);
        setText(entry->mutable_dns_name(), flow.dnsName);
        entry->set_is_netflow_start(flow.startFlag != 0);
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
    return append(out, message);
}

bool encodeAuthEvent(std::string& out, abschema::AuthEventData& record) {
    telem::AuthEvent message;
    fillMeta(message.mutable_meta(), record.timestampNs);
    fillIdentity(message.mutable_process(), record.pid, record.processKey, record.processCreateTime);
    message.set_success(record.success);
    setText(message.mutable_username(), record.username);
    setText(message.mutable_hostname(), record.hostname);
    message.set_address(addressBytes(record.address.data(), record.isIpv6));
    setText(message.mutable_terminal(), record.terminal);
    setText(message.mutable_program(), record.program);
    return append(out, message);
}

bool encodePtraceEvent(std::string& out, abschema::PtraceEventData& record) {
    telem::PTraceEvent message;
    fillMeta(message.mutable_meta(), record.eventTime);
    fillIdentity(message.mutable_actor(), record.actor);
    fillIdentity(message.mutable_target(), record.target);
    for (int16_t action : record.actionsTaken) {
        message.add_actions_taken(static_cast<telem::PTraceEvent_RequestType>(static_cast<int32_t>(action)));
    }
    setText(message.mutable_actions(), record.actions);
    return append(out, message);
}

bool encodeIsolationStatus(std::string& out, abschema::IsolationStatusEventData& record) {
    telem::IsolationStatusEvent message;
    fillMeta(message.mutable_meta(), record.eventTime);
    message.set_requested_mode(static_cast<telem::IsolationStatusEvent_IsolationMode>(record.requestedMode));
    setText(message.mutable_request_id(), record.requestId);
    setText(message.mutable_error(), record.error);
    message.set_status(static_cast<telem::EventStatus>(record.status));
    return append(out, message);
}

bool encodeUpgradeStatus(std::string& out, abschema::UpgradeStatusEventData& record) {
    telem::UpgradeStatusEvent message;
    fillMeta(message.mutable_meta(), record.eventTime);
    message.set_status(static_cast<telem::EventStatus>(record.statusCode));
    setText(message.mutable_requested_version(), record.requestedVersion);
    setText(message.mutable_error(), record.errorText);
    setText(message.mutable_upgrade_log(), record.upgradeLog);
    return append(out, message);
}

bool encodeNetSniffEvent(std::string& out, abschema::NetSniffEventData& record) {
    telem::NetSniffEvent message;
    fillMeta(message.mutable_meta(), record.eventTime);
    fillIdentity(message.mutable_actor(), record.actor);
    message.set_sniff_type(static_cast<telem::NetSniffEvent_SniffType>(static_cast<int32_t>(record.sniffType)));
    return append(out, message);
}

bool encodeVolumeEvent(std::string& out, abschema::VolumeEventData& record) {
    telem::VolumeActivityEvent message;
    fillMeta(message.mutable_meta(), record.eventTime);
    addMitreTechniques(message.mutable_meta(), record.techniques);
    fillIdentity(message.mutable_process(), record.process);
    setText(message.mutable_mntfrom(), record.mntFrom);
    setText(message.mutable_mntto(), record.mntTo);
    message.set_size(record.size);
    message.set_is_unmount(record.operation == abschema::VolumeEventData::kUnmount);
    setText(message.mutable_fstypename(), record.fsType);
    message.set_flags(record.flags);
    message.set_error_code(record.errorCode);
    return append(out, message);
}

bool encodeFileUploadStatus(std::string& out, abschema::FileUploadStatusEventData& record) {
    telem::FileUploadStatusEvent message;
    fillMeta(message.mutable_meta(), record.timestampNs);
    message.set_status(static_cast<telem::EventStatus>(record.status));
    setText(message.mutable_request_id(), record.requestId);
    setText(message.mutable_path(), record.path);
    setText(message.mutable_error(), record.error);
    return append(out, message);
}

void fillFileModElement(telem::FileModEvent& element, const abschema::FileEventData& file) {
    element.set_event_type(static_cast<telem::FileModEvent_FileModEventType>(file.operation));
    element.set_unix_timestamp_nsec(file.eventTime);
    telem::UniqueFileId* fileId = element.mutable_fileuid();
    fileId->set_device_id(file.device);
    fileId->set_inode(file.inode);
    setText(element.mutable_filepath(), file.path);
    telem::Process* process = element.mutable_process();
    fillIdentity(process, file.pid, file.processKey, file.createTime);
    if (!file.executable.empty()) {
        setText(process->mutable_executable()->mutable_path(), file.executable);
    }
    telem::UserInfo* user = process->mutable_user();
    user->set_userid(file.loginUid);
    user->set_groupid(file.groupId);
    user->set_euid(file.effectiveUid);
    element.set_create_mode_flags(static_cast<int32_t>(file.openFlags));
    setText(element.mutable_rename_dest_path(), file.renameTarget);
    if (!file.tags.empty()) {
        addMitreTechniques(element.mutable_meta(), file.tags);
    }
    element.set_permissions(static_cast<int32_t>(file.mode));
    if (!file.sha256.empty()) {
        setText(element.mutable_filehash()->mutable_sha256(), file.sha256);
    }
}

}  // namespace

void fillMeta(telem::EventMeta* meta, uint64_t timestampNs) {
    meta->set_unix_timestamp_nsec(timestampNs);
    meta->set_platform(telem::LINUX);
    meta->set_endpoint_version(Agent::getAgentVersion());
}

void addMitreTechniques(telem::EventMeta* meta, const std::vector<TechniqueTag>& techniques) {
    if (meta == nullptr) {
        return;
    }
    for (TechniqueTag tag : techniques) {
        meta->add_mitre_techniques(techniqueTagText(tag));
    }
}

void fillProcess(telem::Process* process, const abschema::ProcessData& data) {
    if (!data.exePath.empty()) {
        telem::FileInfo* executable = process->mutable_executable();
        setText(executable->mutable_path(), data.exePath);
        setText(executable->mutable_hashes()->mutable_sha256(), data.exeSha256);
    }
    fillIdentity(process, data);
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

bool encodeProcessEvent(std::string& out, const std::shared_ptr<abschema::TelemData>& record) {
    abschema::ProcessEventData* event = record ? record->asProcessEvent() : nullptr;
    if (event == nullptr) {
        return true;
    }
    const uint32_t kind = event->eventFlags & kProcessFlagsMask;
    const bool isExit = kind == abschema::ProcessEventData::kExit;
    const bool isStart = kind == abschema::ProcessEventData::kExec || kind == abschema::ProcessEventData::kCreate;
    if (!isExit && !isStart) {
        return true;
    }

    telem::ProcessEvent message;
    fillMeta(message.mutable_meta(), event->eventTime);
    telem::Process* target = message.mutable_target();
    target->set_pid(static_cast<uint32_t>(event->target.pid));
    target->set_uniquepid(event->target.processKey);
    message.set_event_flags(event->eventFlags);

    if (isExit) {
        message.set_exit_code(event->exitCode);
        return append(out, message);
    }

    fillProcess(target, event->target);
    if (event->parent.processKey != 0) {
        fillProcess(message.mutable_parent(), event->parent);
    }
    for (const std::string& arg : event->args) {
        setText(message.add_args(), arg);
    }
    for (const std::string& entry : event->env) {
        setText(message.add_env(), entry);
    }
    message.set_is_existing_process_already_running(event->isExistingProcess != 0);
    message.set_is_admin(event->isAdmin != 0);
    message.set_is_elevated(event->isElevated != 0);
    setText(message.mutable_cwd(), event->cwd);
    message.set_has_tty(event->hasTty != 0);
    message.set_tty(event->tty);
    for (const abschema::ProcessFdData& fd : event->fds) {
        telem::ProcessFd* entry = message.add_fds();
        entry->set_fd(fd.fd);
        entry->set_fd_type(fdType(fd.typeChar));
        setText(entry->mutable_path(), fd.path);
        entry->set_is_write_mode(fd.isWrite != 0);
        entry->set_is_append_mode(fd.isAppend != 0);
    }
    message.set_process_chain(event->processChain);
    addMitreTechniques(message.mutable_meta(), event->techniques);
    return append(out, message);
}

bool encodeFileModEvent(std::string& out, const std::shared_ptr<abschema::TelemData>& record) {
    abschema::FileEventData* holder = record ? record->asFileEvent() : nullptr;
    if (holder == nullptr) {
        return true;
    }
    telem::FileModEvent message;
    fillMeta(message.mutable_meta(), holder->eventTime);
    for (const auto& file : holder->batch) {
        if (!file) {
            continue;
        }
        telem::FileModEvent element;
        fillFileModElement(element, *file);
        *message.add_batch() = std::move(element);
    }
    return append(out, message);
}

bool encode(std::string& out, const std::shared_ptr<abschema::TelemData>& record) {
    if (!record) {
        return true;
    }
    switch (record->getType()) {
        case abschema::ProcessEventData::kType:
            return encodeProcessEvent(out, record);
        case abschema::FileEventData::kType:
            return encodeFileModEvent(out, record);
        case abschema::NetflowReportData::kType: {
            auto* report = record->asNetflowReport();
            return report == nullptr || encodeNetflowReport(out, *report);
        }
        case abschema::AuthEventData::kType: {
            auto* auth = record->asAuthEvent();
            return auth == nullptr || encodeAuthEvent(out, *auth);
        }
        case abschema::PtraceEventData::kType: {
            auto* ptrace = record->asPtraceEvent();
            return ptrace == nullptr || encodePtraceEvent(out, *ptrace);
        }
        case abschema::IsolationStatusEventData::kType: {
            auto* status = record->asIsolationStatusEvent();
            return status == nullptr || encodeIsolationStatus(out, *status);
        }
        case abschema::UpgradeStatusEventData::kType: {
            auto* status = record->asUpgradeStatusEvent();
            return status == nullptr || encodeUpgradeStatus(out, *status);
        }
        case abschema::NetSniffEventData::kType: {
            auto* sniff = record->asNetSniffEvent();
            return sniff == nullptr || encodeNetSniffEvent(out, *sniff);
        }
        case abschema::VolumeEventData::kType: {
            auto* volume = record->asVolumeEvent();
            return volume == nullptr || encodeVolumeEvent(out, *volume);
        }
        case abschema::FileUploadStatusEventData::kType: {
            auto* status = record->asFileUploadStatusEvent();
            return status == nullptr || encodeFileUploadStatus(out, *status);
        }
        default:
            return true;
    }
}

std::array<uint8_t, 8> makeFramePrefix(uint32_t length, uint16_t type) {
    return FramePrefix::make(length, type);
}

std::array<uint8_t, 8> makeFilePrefix(uint32_t length, uint16_t bundleType) {
    return BundleFilePrefix::make(length, bundleType);
}

}  // namespace TelemetryEncoder
