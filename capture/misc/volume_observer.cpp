/*
 * Turns mount and unmount system calls into VolumeEventData records. An enter event only stores
 * the call's flags and time in pending_, keyed by the calling thread's process key. The matching
 * exit event builds the record from the device, directory, type and result, and takes the flags
 * from that entry. A mount exit removes the entry, while an unmount exit leaves it in place.
 * pending_ is capped at kMaxPending by evicting its oldest entry, so enter events that get no exit
 * cannot make it grow without end.
 */
#include "capture/misc/volume_observer.h"

#include <libsinsp/sinsp.h>

#include "capture/process/thread_identity.h"
#include "capture/publisher/param_roles.h"
#include "core/logging/log.h"
#include "pipeline/telemetry_sink.h"
#include "records/volume_event_data.h"

namespace falco {

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Volume, 0x3a33a};

// Enter and exit events have separate parameter lists, so flags and result can share role 0. Role
// 1 is the device on a mount exit and the unmounted name on an unmount exit.
constexpr int32_t kRoleFlags = 0;   // enter events
constexpr int32_t kRoleResult = 0;  // exit events
constexpr int32_t kRoleDevice = 1;
constexpr int32_t kRoleDirectory = 2;
constexpr int32_t kRoleType = 3;
constexpr int32_t kRoleName = 1;

// The mount events and every version of the unmount events that carry what the observer reads;
// umount2 is what unmount programs call.
constexpr ppm_event_code kEnters[] = {PPME_SYSCALL_MOUNT_E, PPME_SYSCALL_UMOUNT_E,
                                      PPME_SYSCALL_UMOUNT2_E};
// Three versions of the unmount exit event all get one kind and go through onUnmountExit.
constexpr ppm_event_code kUnmountExits[] = {PPME_SYSCALL_UMOUNT_X, PPME_SYSCALL_UMOUNT_1_X,
                                            PPME_SYSCALL_UMOUNT2_X};

// A result is the low 32 bits of the 8-byte value, sign-extended.
int64_t resultOf(sinsp_evt* event) {
    // A stored 0x00000000FFFFFFFE becomes -2 rather than 4294967294. A missing result reads as 0.
    return static_cast<int32_t>(
        static_cast<uint64_t>(roleParam<int64_t>(event, kRoleResult).value_or(0)));
}

}  // namespace

std::shared_ptr<SinspEventVolumeObserver> SinspEventVolumeObserver::create(TelemetrySink* sink) {
    return std::shared_ptr<SinspEventVolumeObserver>(new SinspEventVolumeObserver(sink));
}

SinspEventVolumeObserver::SinspEventVolumeObserver(TelemetrySink* sink) : sink_(sink) {}

std::vector<uint32_t> SinspEventVolumeObserver::buildKinds() {
    std::vector<uint32_t> kinds(kEventTypeCount, 0);
    // The handleEvent switch sends all three enter events to onEnter alike, so the stored flags do
    // not say whether a mount or an unmount will follow.
    setKinds(kinds, kEnters, kKindEnter);
    kinds[PPME_SYSCALL_MOUNT_X] = kKindMountExit;
    setKinds(kinds, kUnmountExits, kKindUnmountExit);
    return kinds;
}

std::vector<uint32_t> SinspEventVolumeObserver::getEventKinds(uint8_t tier, bool useCache) {
    return kinds_.get(tier, useCache, [] { return buildKinds(); });
}

bool SinspEventVolumeObserver::handleEvent(sinsp_evt* event) {
    if (event == nullptr) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:203 ");
        return false;
    }
    const uint16_t type = event->get_type();
    // Types past the end of the table are refused before the kind table is consulted.
    if (type >= kEventTypeCount) {
        return false;
    }
    const uint32_t kind = kinds_.kindOf(type);
    switch (kind) {
        case kKindUnmountExit: onUnmountExit(event); return true;
        case kKindEnter: onEnter(event); return true;
        case kKindMountExit: onMountExit(event); return true;
        default:
            OMBREL_LOG('D', kLog, "{:02d} {:x}:229 {} {}", type, kind);  // an unwanted event type
            return false;
    }
}

void SinspEventVolumeObserver::onEnter(sinsp_evt* event) {
    const sinsp_threadinfo* thread = event->get_thread_info(false);
    if (thread == nullptr) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:37 invalid state");
        return;
    }
    if (event->get_num_params() == 0) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:43 invalid event");
        return;
    }
    const uint64_t key = threadProcessKey(*thread);
    // Entries are keyed by process, not by thread. A later enter from any thread of the same
    // process replaces the stored flags and time, and a missing flags parameter reads as 0.
    pending_[key] = PendingFlags{
        static_cast<int32_t>(roleParam<uint32_t>(event, kRoleFlags).value_or(0)), event->get_ts()};
    // The new entry can push the map at most one past the limit, and one eviction brings it back
    // to kMaxPending.
    if (pending_.size() <= kMaxPending) {
        return;
    }
    // The map is ordered by key, so the first entry of the smallest time has the smallest key.
    auto oldest = pending_.begin();
    // This is a linear scan over the whole map. With entries key 3 at t=10, key 7 at t=10 and key
    // 9 at t=12, the strict less-than keeps key 3, which is the one evicted.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->second.time < oldest->second.time) {
            oldest = it;
        }
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:67 unique_pid: {} t: {}", oldest->first,
               oldest->second.time);
    pending_.erase(oldest);
}

void SinspEventVolumeObserver::onMountExit(sinsp_evt* event) {
    const sinsp_threadinfo* thread = event->get_thread_info(false);
    if (thread == nullptr) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:78 invalid state");
        return;
    }
    // A mount exit is read for its result, device, directory and filesystem type, roles 0 to 3.
    if (event->get_num_params() < 4) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:84 invalid event");
        return;
    }
    auto record = std::make_shared<abschema::VolumeEventData>();
    record->eventTime = event->get_ts();
    fillProcessIdentity(*thread, record->process);
    record->operation = abschema::VolumeEventData::kMount;
    record->mntFrom = roleParamText(event, kRoleDevice).value_or("");
    record->mntTo = roleParamText(event, kRoleDirectory).value_or("");
    record->fsType = roleParamText(event, kRoleType).value_or("");
    record->errorCode = resultOf(event);
    // The flags are found only if fillProcessIdentity sets the same key that threadProcessKey gave
    // in onEnter. A mount exit with no entry is still reported, with the record's default flags.
    const auto found = pending_.find(record->process.processKey);
    if (found != pending_.end()) {
        record->flags = found->second.flags;
        // Erasing the entry keeps these flags from being attached to a later mount exit that had
        // no enter event of its own.
        pending_.erase(found);
    }
    post(std::move(record));
}

void SinspEventVolumeObserver::onUnmountExit(sinsp_evt* event) {
    const sinsp_threadinfo* thread = event->get_thread_info(false);
    if (thread == nullptr) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:127 invalid state");
        return;
    }
    // An unmount exit needs only its result and the unmounted name.
    if (event->get_num_params() < 2) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:133 invalid event");
        return;
    }
    auto record = std::make_shared<abschema::VolumeEventData>();
    record->eventTime = event->get_ts();
    fillProcessIdentity(*thread, record->process);
    record->operation = abschema::VolumeEventData::kUnmount;
    // An unmount names only the mount point, so mntFrom and fsType stay empty.
    record->mntTo = roleParamText(event, kRoleName).value_or("");
    record->errorCode = resultOf(event);
    // The entry stays: the process's next enter event or the size limit replaces it.
    const auto found = pending_.find(record->process.processKey);
    if (found != pending_.end()) {
        record->flags = found->second.flags;
    }
    post(std::move(record));
}

void SinspEventVolumeObserver::post(std::shared_ptr<abschema::TelemData> record) {
    // With no sink, the record is discarded.
    if (sink_ != nullptr) {
        sink_->postTelemetry(std::move(record));
    }
}

}  // namespace falco
