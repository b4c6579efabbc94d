/*
 * Turns capture events into file records: handleEvent looks each event type up in the kind table
 * that buildKinds builds and kinds_ keeps, then hands the event to one handler per kind. Each
 * handler takes the path from the event's parameters or from a descriptor. It drops calls that
 * returned an error and the agent's own activity under installRoot_, then asks rules_ whether the
 * path is wanted; opens also ask watcher_. makeFileEvent fills in the time, the file identity and
 * the process fields, and post hands the record to the sink.
 */
#include "capture/file/file_observer.h"

#include <utility>

#include <libsinsp/sinsp.h>

#include "capture/file/file_config_observer.h"
#include "capture/process/interpreter_file_watcher.h"
#include "capture/process/thread_identity.h"
#include "capture/publisher/own_process_event.h"
#include "capture/publisher/param_roles.h"
#include "core/logging/log.h"
#include "pipeline/telemetry_sink.h"

namespace falco {

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::FileEvents, 0x36535};

using abschema::FileEventData;

// Parameter roles, per event group.
constexpr int32_t kRoleName = 0;  // opens: the path
constexpr int32_t kRoleFlags = 1;
constexpr int32_t kRoleMode = 2;
constexpr int32_t kRoleFd = 3;
// Role numbers restart at 0 in each group, so a number means something only together with the
// handler whose event group it is read for.
constexpr int32_t kRoleOldPath = 0;  // renames
constexpr int32_t kRoleNewPath = 1;
constexpr int32_t kRoleRenameResult = 2;
constexpr int32_t kRoleUnlinkPath = 0;    // unlink
constexpr int32_t kRoleUnlinkatName = 1;  // unlinkat
constexpr int32_t kRoleUnlinkResult = 2;
constexpr int32_t kRoleChmodPath = 0;
constexpr int32_t kRoleChmodMode = 1;
constexpr int32_t kRoleChmodFd = 2;
constexpr int32_t kRoleChmodResult = 3;
constexpr int32_t kRoleIoctlFd = 0;
constexpr int32_t kRoleIoctlRequest = 1;

// The capture library's open-flag bits.
constexpr uint32_t kOpenRead = PPM_O_RDONLY;
constexpr uint32_t kOpenWrite = PPM_O_WRONLY;
constexpr uint32_t kOpenCreate = PPM_O_CREAT;
// Any of these bits means the open may create or truncate the file, so handleOpen treats it as a
// write and adds the create bit to the recorded flags.
constexpr uint32_t kOpenCreating = PPM_O_CREAT | PPM_O_EXCL | PPM_O_TRUNC | PPM_O_TMPFILE;
static_assert(kOpenCreating == 0x2124, "the creating flags in the library's coding");

// ioctl requests that set inode attributes (immutable, append-only, ...).
constexpr uint64_t kSetFlagsRequest = 0x40086602;  // FS_IOC_SETFLAGS
// handleIoctl reports only these two requests; every other ioctl is ignored.
constexpr uint64_t kSetXattrRequest = 0x401c5820;  // FS_IOC_FSSETXATTR

// buildKinds gives each list one kind. Opens, renames, unlinks and permission changes are taken at
// their exit events, where the result is known; ioctls are taken at their enter events, so
// handleIoctl checks no result.
constexpr ppm_event_code kOpenExits[] = {PPME_SYSCALL_OPEN_X, PPME_SYSCALL_CREAT_X,
                                         PPME_SYSCALL_OPENAT_X, PPME_SYSCALL_OPENAT_2_X};
constexpr ppm_event_code kRenameExits[] = {PPME_SYSCALL_RENAME_X, PPME_SYSCALL_RENAMEAT_X,
                                           PPME_SYSCALL_RENAMEAT2_X};
constexpr ppm_event_code kUnlinkExits[] = {PPME_SYSCALL_UNLINK_2_X, PPME_SYSCALL_UNLINKAT_2_X};
constexpr ppm_event_code kChmodExits[] = {PPME_SYSCALL_FCHMODAT_X, PPME_SYSCALL_CHMOD_X,
                                          PPME_SYSCALL_FCHMOD_X};
constexpr ppm_event_code kIoctlEnters[] = {PPME_SYSCALL_IOCTL_2_E, PPME_SYSCALL_IOCTL_3_E};

bool isRegularFile(const sinsp_fdinfo& fd) {
    return fd.m_type == SCAP_FD_FILE || fd.m_type == SCAP_FD_FILE_V2;
}

// A call that returned an error changed nothing; a missing result counts as success.
bool failed(sinsp_evt* event, int32_t resultRole) {
    // Example: a result of -2 gives true and the handler drops the event; 0, a positive value or
    // no result parameter gives false.
    return roleParam<int64_t>(event, resultRole).value_or(0) < 0;
}

// A descriptor parameter: the low 32 bits of the 8-byte value, signed; 0 when absent.
int64_t descriptorParam(sinsp_evt* event, int32_t role) {
    // Example: an 8-byte value of 0x00000000FFFFFFFF keeps its low half, which read signed is -1,
    // and threadDescriptorName then rejects it as negative.
    return static_cast<int32_t>(static_cast<uint64_t>(roleParam<int64_t>(event, role).value_or(0)));
}

// The cleaned name of the thread's descriptor `fd`; empty without thread or descriptor.
std::string threadDescriptorName(sinsp_evt* event, int64_t fd) {
    sinsp_threadinfo* thread = event->get_thread_info(false);
    if (thread == nullptr || fd < 0) {
        return {};
    }
    const sinsp_fdinfo* info = thread->get_fd(fd);
    return info != nullptr ? info->tostring_clean() : std::string();
}

}  // namespace

// A plain byte prefix test. Example: with root /opt/ag, both /opt/ag/bin/x and /opt/agent/x count
// as under it, while /opt is too short.
bool isUnderInstallRoot(const std::string& path, const std::string& installRoot) {
    return path.size() >= installRoot.size() &&
           path.compare(0, installRoot.size(), installRoot) == 0;
}

std::shared_ptr<SinspEventFileObserver> SinspEventFileObserver::create(
    TelemetrySink* sink, std::shared_ptr<FileConfigObserver> rules,
    special::ProcessFileWatcher& watcher, std::string installRoot) {
    return std::shared_ptr<SinspEventFileObserver>(
        new SinspEventFileObserver(sink, std::move(rules), watcher, std::move(installRoot)));
}

SinspEventFileObserver::SinspEventFileObserver(TelemetrySink* sink,
                                               std::shared_ptr<FileConfigObserver> rules,
                                               special::ProcessFileWatcher& watcher,
                                               std::string installRoot)
    : sink_(sink),
      rules_(std::move(rules)),
      watcher_(watcher),
      installRoot_(std::move(installRoot)) {}

std::vector<uint32_t> SinspEventFileObserver::buildKinds() {
    // One slot per event type, all 0 at first, and handleEvent reads 0 as an event this observer
    // does not handle; the five calls below give the listed codes their kind numbers.
    std::vector<uint32_t> kinds(kEventTypeCount, 0);
    setKinds(kinds, kOpenExits, kKindOpen);
    setKinds(kinds, kRenameExits, kKindRename);
    setKinds(kinds, kUnlinkExits, kKindUnlink);
    setKinds(kinds, kChmodExits, kKindChmod);
    setKinds(kinds, kIoctlEnters, kKindIoctl);
    return kinds;
}

std::vector<uint32_t> SinspEventFileObserver::getEventKinds(uint8_t tier, bool useCache) {
    // The tier never reaches buildKinds, so every tier gets the same table.
    return kinds_.get(tier, useCache, [] { return buildKinds(); });
}

bool SinspEventFileObserver::handleEvent(sinsp_evt* event) {
    if (event == nullptr) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:650 Invalid event data supplied to file observer");
        return false;
    }
    const uint16_t type = event->get_type();
    const uint32_t kind = kinds_.kindOf(type);
    // true means the event was of a handled kind, even when the handler posts nothing; false
    // covers null events, unhandled types and an unknown kind.
    switch (kind) {
        case 0: return false;
        case kKindOpen: handleOpen(event); return true;
        case kKindRename: handleRename(event); return true;
        case kKindUnlink: handleUnlink(event); return true;
        case kKindChmod: handleChmod(event); return true;
        case kKindIoctl: handleIoctl(event); return true;
        default:
            OMBREL_LOG('D', kLog, "{:02d} {:x}:682 unexpected type {} {}", type, kind);
            return false;
    }
}

void SinspEventFileObserver::handleOpen(sinsp_evt* event) {
    std::string path;
    uint32_t flags = 0;
    // With a known descriptor, only regular files go on, and the path and flags come from the
    // descriptor's state rather than from the parameters.
    if (const sinsp_fdinfo* fd = event->get_fd_info()) {
        if (!isRegularFile(*fd)) {
            return;
        }
        path = fd->tostring_clean();
        flags = fd->m_openflags;
    } else {
        // Without a descriptor the open may still have worked (the library missed its state);
        // a negative descriptor says it failed.
        if (event->get_num_params() <= 1 || roleParam<int64_t>(event, kRoleFd).value_or(0) < 0) {
            return;
        }
        path = roleParamText(event, kRoleName).value_or("");
        flags = roleParam<uint32_t>(event, kRoleFlags).value_or(0);
    }
    const uint32_t mode = roleParam<uint32_t>(event, kRoleMode).value_or(0);
    // creat() is an open for writing, but the library records its flags as 0.
    const bool isCreat = event->get_type() == PPME_SYSCALL_CREAT_X;
    if (isCreat) {
        flags |= kOpenWrite;
    }

    uint32_t recordFlags = flags;
    int operation = 0;
    // The first matching branch wins. Example: O_WRONLY|O_TRUNC is a write, recorded with the
    // create bit added; O_WRONLY alone is a write, recorded as is; a read-only open is judged only
    // while the rules hold an active read rule.
    if (isCreat || (flags & kOpenCreating) != 0) {
        operation = FileConfigObserver::kWrite;
        recordFlags |= kOpenCreate;
    } else if ((flags & kOpenWrite) != 0) {
        operation = FileConfigObserver::kWrite;
    } else if ((flags & kOpenRead) != 0 && rules_->hasReadRules()) {
        operation = FileConfigObserver::kRead;
    } else {
        return;
    }
    if (isOwnRootEvent(event, path)) {
        return;
    }

    bool hashWanted = false;
    // When the path rules reject the open, the interpreter file watcher may still claim it for the
    // opening process. Only such opens set hashWanted, and without thread information the open is
    // dropped.
    if (!rules_->shouldReport(path, operation)) {
        sinsp_threadinfo* thread = event->get_thread_info(false);
        if (thread == nullptr || !watcher_.shouldReportOpen(event->get_ts(), thread->m_pid, path)) {
            return;
        }
        hashWanted = true;
    }
    auto record = makeFileEvent(event, path);
    // The operation follows the write bit alone. Example: O_RDONLY|O_CREAT passed the rules as a
    // write, yet it is recorded as an open for read with the create bit in its flags.
    record->operation =
        (flags & kOpenWrite) != 0 ? FileEventData::kOpenForWrite : FileEventData::kOpenForRead;
    record->openFlags = recordFlags;
    record->mode = mode;
    record->hashWanted = hashWanted;
    post(std::move(record));
}

void SinspEventFileObserver::handleRename(sinsp_evt* event) {
    const std::string newPath = roleParamText(event, kRoleNewPath).value_or("");
    const std::string oldPath = roleParamText(event, kRoleOldPath).value_or("");
    // A relative or missing path on either side drops the event.
    if (newPath.empty() || oldPath.empty() || newPath[0] != '/' || oldPath[0] != '/') {
        return;
    }
    if (failed(event, kRoleRenameResult)) {
        return;
    }
    // The agent's own renames are dropped only when both ends lie under its installation root, so
    // moving a file into or out of it is still reported.
    if (isOwnProcessEvent(event) && isUnderInstallRoot(oldPath, installRoot_) &&
        isUnderInstallRoot(newPath, installRoot_)) {
        return;
    }
    // A match on either end is enough; the record carries the old path as its path and the new one
    // as renameTarget.
    if (!rules_->shouldReport(newPath, FileConfigObserver::kWrite) &&
        !rules_->shouldReport(oldPath, FileConfigObserver::kWrite)) {
        return;
    }
    auto record = makeFileEvent(event, oldPath);
    record->operation = FileEventData::kRename;
    record->renameTarget = newPath;
    post(std::move(record));
}

void SinspEventFileObserver::handleUnlink(sinsp_evt* event) {
    // unlinkat carries its name in a different role from unlink's path.
    const int32_t role =
        event->get_type() == PPME_SYSCALL_UNLINKAT_2_X ? kRoleUnlinkatName : kRoleUnlinkPath;
    const std::string path = roleParamText(event, role).value_or("");
    // The failure test runs first, so a refused unlink is dropped before the path is checked
    // against the installation root or the rules.
    if (failed(event, kRoleUnlinkResult) || isOwnRootEvent(event, path) ||
        !rules_->shouldReport(path, FileConfigObserver::kWrite)) {
        return;
    }
    auto record = makeFileEvent(event, path);
    record->operation = FileEventData::kUnlink;
    post(std::move(record));
}

void SinspEventFileObserver::handleChmod(sinsp_evt* event) {
    std::string path;
    // fchmod names no path, so the path is the thread's current name for its descriptor; chmod and
    // fchmodat carry the path as a parameter.
    if (event->get_type() == PPME_SYSCALL_FCHMOD_X) {
        path = threadDescriptorName(event, descriptorParam(event, kRoleChmodFd));
    } else {
        path = roleParamText(event, kRoleChmodPath).value_or("");
    }
    const uint32_t mode = roleParam<uint32_t>(event, kRoleChmodMode).value_or(0);
    // An empty path, from an unknown descriptor or an absent parameter, drops the event before any
    // rule is consulted.
    if (path.empty() || failed(event, kRoleChmodResult) || isOwnRootEvent(event, path) ||
        !rules_->shouldReport(path, FileConfigObserver::kWrite)) {
        return;
    }
    auto record = makeFileEvent(event, path);
    record->operation = FileEventData::kChmod;
    record->mode = mode;
    post(std::move(record));
}

void SinspEventFileObserver::handleIoctl(sinsp_evt* event) {
    const uint16_t type = event->get_type();
    if (type != PPME_SYSCALL_IOCTL_2_E && type != PPME_SYSCALL_IOCTL_3_E) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:543 {}", type);  // an event type that is no ioctl
        return;
    }
    const uint64_t request = roleParam<uint64_t>(event, kRoleIoctlRequest).value_or(0);
    if (request != kSetFlagsRequest && request != kSetXattrRequest) {
        return;
    }
    std::string path;
    // A known descriptor must be a regular file; without one, the name comes from the thread's
    // descriptor table through the event's descriptor parameter.
    if (const sinsp_fdinfo* fd = event->get_fd_info()) {
        if (!isRegularFile(*fd)) {
            return;
        }
        path = fd->tostring_clean();
    } else {
        path = threadDescriptorName(event, descriptorParam(event, kRoleIoctlFd));
    }
    if (isOwnRootEvent(event, path) || !rules_->shouldReport(path, FileConfigObserver::kWrite)) {
        return;
    }
    auto record = makeFileEvent(event, path);
    record->operation = FileEventData::kSetXattr;
    post(std::move(record));
}

std::shared_ptr<FileEventData> SinspEventFileObserver::makeFileEvent(
    sinsp_evt* event, const std::string& path) const {
    auto record = std::make_shared<FileEventData>();
    record->eventTime = event->get_ts();
    record->path = path;
    // Only a regular-file descriptor is the file itself: the directory descriptor of an unlinkat
    // or fchmodat would lend the record another file's identity.
    if (const sinsp_fdinfo* fd = event->get_fd_info(); fd != nullptr && isRegularFile(*fd)) {
        record->inode = fd->m_ino;
        record->device = fd->m_dev;
        // A handler that passed an empty path gets the regular-file descriptor's name instead.
        if (record->path.empty()) {
            record->path = fd->tostring_clean();
        }
    }
    // Without thread information the process fields keep the defaults of a new FileEventData.
    if (const sinsp_threadinfo* thread = event->get_thread_info(false)) {
        record->pid = thread->m_pid;
        record->processKey = threadProcessKey(*thread);
        record->createTime = thread->m_clone_ts;
        record->effectiveUid = thread->m_uid;
        record->loginUid = thread->m_loginuid;
        record->groupId = thread->m_gid;
        record->executable = thread->m_exe;
        record->exePath = thread->m_exepath;
    }
    return record;
}

bool SinspEventFileObserver::isOwnRootEvent(sinsp_evt* event, const std::string& path) const {
    // Both conditions must hold, so other processes under the root are reported, and so is the
    // agent's own activity elsewhere.
    return isOwnProcessEvent(event) && isUnderInstallRoot(path, installRoot_);
}

void SinspEventFileObserver::post(std::shared_ptr<FileEventData> record) {
    if (sink_ != nullptr) {
        sink_->postTelemetry(std::move(record));
    }
}

}  // namespace falco
