#include "pipeline/encoder/telemetry_encoder.h"

#include <cstring>
#include <type_traits>

#include "core/version/version_utils.h"
#include "pipeline/bundle/bundle_file_prefix.h"
#include "schemas/frame_prefix.h"
#include "pipeline/encoder/wire_writer.h"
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
#include "shared/utf8_text.h"
#include "telemetry/telemetry.pb.h"

namespace TelemetryEncoder {

namespace {

// The receiver drops a whole message over one ill-formed string field, and most texts come from
// the host (paths, command lines, log files), so every string goes through here.
void setText(std::string* field, const std::string& text) {
    *field = text;
    Agent::makeValidUtf8(*field);
}

void fillIdentity(int64_t pid, uint64_t processKey, uint64_t createTime, telem::Process* process) {
    process->set_pid(static_cast<uint32_t>(pid));
    process->set_uniquepid(processKey);
    process->set_create_time(createTime);
}

void fillIdentity(const abschema::ProcessData& data, telem::Process* process) {
    fillIdentity(data.pid, data.processKey, data.createTime, process);
}

telem::ProcessFd_FdType fdType(char typeChar) {
    switch (typeChar) {
        case 'f': return telem::ProcessFd_FdType_File;
        case 'p': return telem::ProcessFd_FdType_Pipe;
        case 'T': return telem::ProcessFd_FdType_Tty;
        case 'N': return telem::ProcessFd_FdType_DevNull;
        case 'u': return telem::ProcessFd_FdType_UnixSock;
        default: return telem::ProcessFd_FdType_Uknown;
    }
}

// IPv4 addresses travel as their 4 bytes, IPv6 ones as all 16.
std::string addressBytes(const void* address, bool isIpv6) {
    return std::string(static_cast<const char*>(address), isIpv6 ? 16 : 4);
}

// Appends the message; a message the library refuses to serialize leaves `out` as it was and
// counts as not encoded, so that no empty item is framed in its place.
bool append(const google::protobuf::MessageLite& message, std::string& out) {
    const size_t before = out.size();
    if (!message.AppendToString(&out)) {
        out.resize(before);
        return false;
    }
    return true;
}

bool encodeNetflowReport(abschema::NetflowReportData& report, std::string& out) {
    telem::NetflowReport message;
    fillMeta(report.timestamp, message.mutable_meta());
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
        fillIdentity(key.pid, flow.processKey, flow.processCreateTime, process);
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
    addMitreTechniques(record.techniques, message.mutable_meta());
    fillIdentity(record.process, message.mutable_process());
    setText(message.mutable_mntfrom(), record.mntFrom);
    setText(message.mutable_mntto(), record.mntTo);
    message.set_size(record.size);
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

// The common header. With `techniques`, their texts too.
template <class Wire>
void writeMeta(Wire& wire, uint32_t number, uint64_t timestampNs,
               const std::vector<TechniqueTag>* techniques) {
    using Meta = telem::EventMeta;
    const std::size_t meta = wire.begin(number);
    wire.uint64Field(Meta::kUnixTimestampNsecFieldNumber, timestampNs);
    wire.int32Field(Meta::kPlatformFieldNumber, telem::LINUX);
    wire.textField(Meta::kEndpointVersionFieldNumber, Agent::getAgentVersion());
    if (techniques != nullptr) {
        for (TechniqueTag tag : *techniques) {
            wire.rawElement(Meta::kMitreTechniquesFieldNumber, techniqueTagText(tag));
        }
    }
    wire.end(meta);
}

// The full description of a process, as fillProcess makes it.
template <class Wire>
void writeProcess(Wire& wire, const abschema::ProcessData& data) {
    using Process = telem::Process;
    wire.uint64Field(Process::kUniquepidFieldNumber, data.processKey);
    wire.uint64Field(Process::kPidFieldNumber, static_cast<uint32_t>(data.pid));
    if (!data.exePath.empty()) {
        const std::size_t executable = wire.begin(Process::kExecutableFieldNumber);
        wire.textField(telem::FileInfo::kPathFieldNumber, data.exePath);
        const std::size_t hashes = wire.begin(telem::FileInfo::kHashesFieldNumber);
        wire.textField(telem::FileHashes::kSha256FieldNumber, data.exeSha256);
        wire.end(hashes);
        wire.end(executable);
    }
    wire.uint64Field(Process::kParentUniquepidFieldNumber, data.parentKey);
    wire.uint64Field(Process::kParentPidFieldNumber, static_cast<uint32_t>(data.parentPid));
    wire.uint64Field(Process::kCreateTimeFieldNumber, data.createTime);
    if (data.uid != 0) {
        const std::size_t user = wire.begin(Process::kUserFieldNumber);
        wire.uint64Field(telem::UserInfo::kUseridFieldNumber, data.uid);
        wire.uint64Field(telem::UserInfo::kGroupidFieldNumber, data.gid);
        wire.end(user);
    }
    wire.textField(Process::kCgroupsFieldNumber, data.cgroups);
    wire.uint64Field(Process::kContainedPidFieldNumber, static_cast<uint32_t>(data.containedPid));
}

// One element of a file batch.
template <class Wire>
void writeFileModElement(Wire& wire, const abschema::FileEventData& file) {
    using Element = telem::FileModEvent;
    wire.int32Field(Element::kEventTypeFieldNumber, static_cast<int32_t>(file.operation));
    wire.uint64Field(Element::kUnixTimestampNsecFieldNumber, file.eventTime);
    const std::size_t fileId = wire.begin(Element::kFileuidFieldNumber);
    wire.uint64Field(telem::UniqueFileId::kDeviceIdFieldNumber, file.device);
    wire.uint64Field(telem::UniqueFileId::kInodeFieldNumber, file.inode);
    wire.end(fileId);
    wire.textField(Element::kFilepathFieldNumber, file.path);
    const std::size_t process = wire.begin(Element::kProcessFieldNumber);
    wire.uint64Field(telem::Process::kUniquepidFieldNumber, file.processKey);
    wire.uint64Field(telem::Process::kPidFieldNumber, static_cast<uint32_t>(file.pid));
    if (!file.executable.empty()) {
        const std::size_t executable = wire.begin(telem::Process::kExecutableFieldNumber);
        wire.textField(telem::FileInfo::kPathFieldNumber, file.executable);
        wire.end(executable);
    }
    wire.uint64Field(telem::Process::kCreateTimeFieldNumber, file.createTime);
    const std::size_t user = wire.begin(telem::Process::kUserFieldNumber);
    wire.uint64Field(telem::UserInfo::kUseridFieldNumber, file.loginUid);
    wire.uint64Field(telem::UserInfo::kGroupidFieldNumber, file.groupId);
    wire.uint64Field(telem::UserInfo::kEuidFieldNumber, file.effectiveUid);
    wire.end(user);
    wire.end(process);
    wire.int32Field(Element::kCreateModeFlagsFieldNumber, static_cast<int32_t>(file.openFlags));
    wire.textField(Element::kRenameDestPathFieldNumber, file.renameTarget);
    if (!file.tags.empty()) {
        const std::size_t meta = wire.begin(Element::kMetaFieldNumber);
        for (TechniqueTag tag : file.tags) {
            wire.rawElement(telem::EventMeta::kMitreTechniquesFieldNumber, techniqueTagText(tag));
        }
        wire.end(meta);
    }
    wire.int32Field(Element::kPermissionsFieldNumber, static_cast<int32_t>(file.mode));
    if (!file.sha256.empty()) {
        const std::size_t hash = wire.begin(Element::kFilehashFieldNumber);
        wire.textField(telem::FileHashes::kSha256FieldNumber, file.sha256);
        wire.end(hash);
    }
}

template <class Wire>
void writeProcessEvent(Wire& wire, const abschema::ProcessEventData& event, bool isExit) {
    using Message = telem::ProcessEvent;
    wire.uint64Field(Message::kEventFlagsFieldNumber, event.eventFlags);
    const std::size_t target = wire.begin(Message::kTargetFieldNumber);
    if (isExit) {
        wire.uint64Field(telem::Process::kUniquepidFieldNumber, event.target.processKey);
        wire.uint64Field(telem::Process::kPidFieldNumber, static_cast<uint32_t>(event.target.pid));
    } else {
        writeProcess(wire, event.target);
    }
    wire.end(target);

    if (isExit) {
        wire.int32Field(Message::kExitCodeFieldNumber, event.exitCode);
        writeMeta(wire, Message::kMetaFieldNumber, event.eventTime, nullptr);
        return;
    }

    if (event.parent.processKey != 0) {
        const std::size_t parent = wire.begin(Message::kParentFieldNumber);
        writeProcess(wire, event.parent);
        wire.end(parent);
    }
    for (const std::string& arg : event.args) {
        wire.textElement(Message::kArgsFieldNumber, arg);
    }
    for (const std::string& entry : event.env) {
        wire.textElement(Message::kEnvFieldNumber, entry);
    }
    wire.boolField(Message::kIsExistingProcessAlreadyRunningFieldNumber,
                   event.isExistingProcess != 0);
    wire.boolField(Message::kIsAdminFieldNumber, event.isAdmin != 0);
    wire.boolField(Message::kIsElevatedFieldNumber, event.isElevated != 0);
    writeMeta(wire, Message::kMetaFieldNumber, event.eventTime, &event.techniques);
    wire.textField(Message::kCwdFieldNumber, event.cwd);
    wire.boolField(Message::kHasTtyFieldNumber, event.hasTty != 0);
    wire.uint64Field(Message::kTtyFieldNumber, event.tty);
    for (const abschema::ProcessFdData& fd : event.fds) {
        using Fd = telem::ProcessFd;
        const std::size_t entry = wire.begin(Message::kFdsFieldNumber);
        wire.uint64Field(Fd::kFdFieldNumber, fd.fd);
        wire.int32Field(Fd::kFdTypeFieldNumber, fdType(fd.typeChar));
        wire.textField(Fd::kPathFieldNumber, fd.path);
        wire.boolField(Fd::kIsWriteModeFieldNumber, fd.isWrite != 0);
        wire.boolField(Fd::kIsAppendModeFieldNumber, fd.isAppend != 0);
        wire.end(entry);
    }
    wire.uint64Field(Message::kProcessChainFieldNumber, event.processChain);
}

// The elements of a file batch were made one by one on another thread and have mostly left this
// CPU's cache by the time the batch is written: each is several cache lines, and its path one
// more, fetched one after the other. While sizing (the first pass, which reads them first), the
// whole element some places ahead and the path of a nearer one, whose element has arrived by
// then, are asked for so that those fetches overlap.
constexpr std::size_t kElementsAhead = 6;
constexpr std::size_t kPathsAhead = 3;
constexpr std::size_t kCacheLine = 64;

inline void prefetchElement(const abschema::FileEventData* element) {
    const char* bytes = reinterpret_cast<const char*>(element);
    for (std::size_t offset = 0; offset < sizeof(abschema::FileEventData); offset += kCacheLine) {
        __builtin_prefetch(bytes + offset);
    }
}

template <class Wire>
void writeFileModEvent(Wire& wire, const abschema::FileEventData& holder) {
    writeMeta(wire, telem::FileModEvent::kMetaFieldNumber, holder.eventTime, nullptr);
    const auto& batch = holder.batch;
    constexpr bool kFirstPass = std::is_same_v<Wire, WireSizer>;
    if constexpr (kFirstPass) {
        for (std::size_t i = 0; i < kElementsAhead && i < batch.size(); ++i) {
            prefetchElement(batch[i].get());
        }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& file = batch[i];
        if constexpr (kFirstPass) {
            if (i + kElementsAhead < batch.size()) {
                prefetchElement(batch[i + kElementsAhead].get());
            }
            if (i + kPathsAhead < batch.size() && batch[i + kPathsAhead]) {
                __builtin_prefetch(batch[i + kPathsAhead]->path.data());
            }
        }
        if (file) {
            const std::size_t element = wire.begin(telem::FileModEvent::kBatchFieldNumber);
            writeFileModElement(wire, *file);
            wire.end(element);
        }
    }
}

// Appends the message that `write` writes: once to size it, once to write it.
template <class Write>
void writeTwice(std::string& out, const Write& write) {
    // Only the bundler's worker encodes, and it does so record after record.
    thread_local std::vector<uint32_t> lengths;
    WireSizer sizer(lengths);
    write(sizer);
    WireWriter writer(out, sizer, lengths);
    write(writer);
}

bool encodeProcessEvent(const std::shared_ptr<abschema::TelemData>& record, std::string& out) {
    abschema::ProcessEventData* event = record ? record->asProcessEvent() : nullptr;
    if (event == nullptr) {
        return false;
    }
    const uint32_t kind = event->eventKind();
    const bool isExit = event->isExit();
    const bool isStart =
        kind == abschema::ProcessEventData::kExec || kind == abschema::ProcessEventData::kCreate;
    if (!isExit && !isStart) {
        return false;
    }
    writeTwice(out, [&](auto& wire) { writeProcessEvent(wire, *event, isExit); });
    return true;
}

bool encodeFileModEvent(const std::shared_ptr<abschema::TelemData>& record, std::string& out) {
    abschema::FileEventData* holder = record ? record->asFileEvent() : nullptr;
    if (holder == nullptr) {
        return false;
    }
    writeTwice(out, [&](auto& wire) { writeFileModEvent(wire, *holder); });
    return true;
}

}  // namespace

void fillMeta(uint64_t timestampNs, telem::EventMeta* meta) {
    meta->set_unix_timestamp_nsec(timestampNs);
    meta->set_platform(telem::LINUX);
    meta->set_endpoint_version(Agent::getAgentVersion());
}

void addMitreTechniques(const std::vector<TechniqueTag>& techniques, telem::EventMeta* meta) {
    if (meta == nullptr) {
        return;
    }
    for (TechniqueTag tag : techniques) {
        meta->add_mitre_techniques(techniqueTagText(tag));
    }
}

void fillProcess(const abschema::ProcessData& data, telem::Process* process) {
    if (!data.exePath.empty()) {
        telem::FileInfo* executable = process->mutable_executable();
        setText(executable->mutable_path(), data.exePath);
        setText(executable->mutable_hashes()->mutable_sha256(), data.exeSha256);
    }
    fillIdentity(data, process);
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
    if (!record) {
        return false;
    }
    switch (record->getType()) {
        case abschema::ProcessEventData::kType: return encodeProcessEvent(record, out);
        case abschema::FileEventData::kType: return encodeFileModEvent(record, out);
        case abschema::NetflowReportData::kType: {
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
    return FramePrefix::make(length, type);
}

std::array<uint8_t, 8> makeFilePrefix(uint32_t length, uint16_t bundleType) {
    return BundleFilePrefix::make(length, bundleType);
}

}  // namespace TelemetryEncoder
