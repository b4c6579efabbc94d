/*
 * Encodes process and file records straight into protobuf wire format without building message
 * objects. Each record is described once, as a template over the writer type, and run twice by
 * writeTwice. The first pass, a WireSizer, records nested lengths into a per-thread vector. The
 * second pass, a WireWriter, is handed that vector and the sizer and appends the bytes to the
 * output. Nested messages are bracketed by begin(), whose result goes to the matching end(). Both
 * passes must therefore visit the same fields in the same order, which running one lambda twice
 * provides.
 */
#include "pipeline/encoder/direct_record_writers.h"

#include <cstddef>
#include <type_traits>
#include <vector>

#include "core/version/version_utils.h"
#include "pipeline/encoder/wire_writer.h"
#include "records/file_event_data.h"
#include "records/process_event_data.h"
#include "records/technique_tag.h"
#include "telemetry/telemetry.pb.h"

namespace TelemetryEncoder {

namespace {

// Each descriptor's one-letter type maps to its enum value. Any other letter becomes the Uknown
// value rather than failing.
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

// The common header. With `techniques`, their texts too.
template <class Writer>
void writeMeta(Writer& wire, uint32_t number, uint64_t timestampNs,
               const std::vector<TechniqueTag>* techniques) {
    using Meta = telem::EventMeta;
    // Opens the nested EventMeta under field `number`; everything written up to end(meta) becomes
    // its body. With null techniques, as for exits and file batches, no technique texts are
    // written.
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
template <class Writer>
void writeProcess(Writer& wire, const abschema::ProcessData& data) {
    using Process = telem::Process;
    wire.uint64Field(Process::kUniquepidFieldNumber, data.processKey);
    // The pid goes out as its 32-bit unsigned value, so a pid of -1 is written as 4294967295,
    // matching the cast in fillProcess.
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
    // A uid of 0 writes no user message at all, so root processes carry neither uid nor gid, as in
    // fillProcess.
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
template <class Writer>
void writeFileModElement(Writer& wire, const abschema::FileEventData& file) {
    using Element = telem::FileModEvent;
    // Each batch element carries its own time and a reduced process description (identity,
    // executable path, create time, user) rather than the full one that writeProcess gives.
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
    // The process's own user, as process records carry it: the login user is unset
    // (4294967295) for every process outside a login session, daemons and services included.
    wire.uint64Field(telem::UserInfo::kUseridFieldNumber, file.effectiveUid);
    wire.uint64Field(telem::UserInfo::kGroupidFieldNumber, file.groupId);
    wire.uint64Field(telem::UserInfo::kEuidFieldNumber, file.effectiveUid);
    wire.end(user);
    wire.end(process);
    wire.int32Field(Element::kCreateModeFlagsFieldNumber, static_cast<int32_t>(file.openFlags));
    wire.textField(Element::kRenameDestPathFieldNumber, file.renameTarget);
    // The element's own EventMeta holds only technique texts, and is written only when the element
    // has tags.
    if (!file.tags.empty()) {
        const std::size_t meta = wire.begin(Element::kMetaFieldNumber);
        for (TechniqueTag tag : file.tags) {
            wire.rawElement(telem::EventMeta::kMitreTechniquesFieldNumber, techniqueTagText(tag));
        }
        wire.end(meta);
    }
    wire.int32Field(Element::kPermissionsFieldNumber, static_cast<int32_t>(file.mode));
    // The hash message is written only when a SHA-256 is known.
    if (!file.sha256.empty()) {
        const std::size_t hash = wire.begin(Element::kFilehashFieldNumber);
        wire.textField(telem::FileHashes::kSha256FieldNumber, file.sha256);
        wire.end(hash);
    }
}

template <class Writer>
void writeProcessEvent(Writer& wire, const abschema::ProcessEventData& event, bool isExit) {
    using Message = telem::ProcessEvent;
    wire.uint64Field(Message::kEventFlagsFieldNumber, event.eventFlags);
    const std::size_t target = wire.begin(Message::kTargetFieldNumber);
    // An exit describes its target by identity only and ends after the exit code and an untagged
    // meta. A start writes the full process, its parent and the fields below.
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

    // A zero parent key means no parent is known, and the parent field is left out.
    if (event.parent.processKey != 0) {
        const std::size_t parent = wire.begin(Message::kParentFieldNumber);
        writeProcess(wire, event.parent);
        wire.end(parent);
    }
    // Arguments and environment entries go out as one repeated element each, in their stored
    // order.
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
    // Each descriptor becomes one nested ProcessFd element under the repeated fds field.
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

// Requests every 64-byte step of the element's bytes. For a 300-byte struct that would be offsets
// 0, 64, 128, 192 and 256: five requests.
inline void prefetchElement(const abschema::FileEventData* element) {
    const char* bytes = reinterpret_cast<const char*>(element);
    for (std::size_t offset = 0; offset < sizeof(abschema::FileEventData); offset += kCacheLine) {
        __builtin_prefetch(bytes + offset);
    }
}

template <class Writer>
void writeFileModEvent(Writer& wire, const abschema::FileEventData& holder) {
    writeMeta(wire, telem::FileModEvent::kMetaFieldNumber, holder.eventTime, nullptr);
    const auto& batch = holder.batch;
    // True only in the sizing pass, which reads the elements first, so only that pass issues
    // prefetches.
    constexpr bool kFirstPass = std::is_same_v<Writer, WireSizer>;
    if constexpr (kFirstPass) {
        // Primes the first six elements before the loop, so the loop adds just one element per
        // step. In a batch of 10, elements 0 to 5 are asked for here; at i=0 the loop asks for
        // element 6 and for element 3's path.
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
            // The path is reached through its element, so a null entry is skipped here. That
            // element itself was asked for three steps earlier.
            if (i + kPathsAhead < batch.size() && batch[i + kPathsAhead]) {
                __builtin_prefetch(batch[i + kPathsAhead]->path.data());
            }
        }
        // Null entries in the batch produce no element in either pass.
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
    // The writer is given the lengths the sizer recorded, so each nested message's length prefix
    // is known before its bytes are written.
    WireWriter writer(out, sizer, lengths);
    write(writer);
}

}  // namespace

bool encodeProcessEvent(const std::shared_ptr<abschema::TelemData>& record, std::string& out) {
    abschema::ProcessEventData* event = record ? record->asProcessEvent() : nullptr;
    if (event == nullptr) {
        return false;
    }
    const uint32_t kind = event->eventKind();
    const bool isExit = event->isExit();
    // An exit is encoded whatever its kind; other records only when they are an exec or a create.
    // Anything else returns false before `out` is touched.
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
    // A holder with an empty batch still yields a message holding only its meta.
    writeTwice(out, [&](auto& wire) { writeFileModEvent(wire, *holder); });
    return true;
}

}  // namespace TelemetryEncoder
