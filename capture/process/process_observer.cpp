/*
 * Turns the library's process events into process records and keeps the process cache and chain
 * map current. handleEvent maps each event type to a kind, as built by buildKinds, and sends exec
 * exits to onExec, process exits to onExit and clone exits to onClone. An exec posts a record,
 * watches an interpreter's script and, when the program is the loader, posts a second record for
 * the program it runs. A clone adds a cache entry for the new process, and an exit touches that
 * entry, leaves the chain and posts an exit record. Only main threads are handled.
 */
#include "capture/process/process_observer.h"

#include <libsinsp/sinsp.h>

#include "capture/process/interpreter_file_watcher.h"
#include "capture/process/process_chain_map.h"
#include "capture/process/process_info_cache.h"
#include "capture/process/process_record_builder.h"
#include "capture/process/thread_identity.h"
#include "capture/publisher/param_roles.h"
#include "core/config/config_props.h"
#include "core/exec/program_path.h"
#include "core/logging/log.h"
#include "pipeline/telemetry_sink.h"
#include "records/process_event_data.h"

namespace falco {

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Process, 0x3bedc};

const std::string kLoaderPath = "/lib64/ld-linux-x86-64.so.2";

// Every version of the execve exit, the procexit and the clone exit that the library can emit; a
// child started by fork, vfork or clone3 (as posix_spawn does) is a clone as well.
constexpr ppm_event_code kExecExits[] = {PPME_SYSCALL_EXECVE_8_X,  PPME_SYSCALL_EXECVE_13_X,
                                         PPME_SYSCALL_EXECVE_14_X, PPME_SYSCALL_EXECVE_15_X,
                                         PPME_SYSCALL_EXECVE_16_X, PPME_SYSCALL_EXECVE_17_X,
                                         PPME_SYSCALL_EXECVE_18_X, PPME_SYSCALL_EXECVE_19_X};
constexpr ppm_event_code kProcExits[] = {PPME_PROCEXIT_E, PPME_PROCEXIT_1_E};
constexpr ppm_event_code kCloneExits[] = {PPME_SYSCALL_CLONE_11_X, PPME_SYSCALL_CLONE_16_X,
                                          PPME_SYSCALL_CLONE_17_X, PPME_SYSCALL_CLONE_20_X,
                                          PPME_SYSCALL_FORK_20_X,  PPME_SYSCALL_VFORK_20_X,
                                          PPME_SYSCALL_CLONE3_X};

// Parameter roles this observer reads: an execve's result or a procexit's status, and clone flags.
constexpr int32_t kRoleResult = 0;
constexpr int32_t kRoleCloneFlags = 15;

int64_t threadNameHash(const sinsp_threadinfo& thread) {
    return processNameHash(thread.m_exe, thread.m_args);
}

// Linear search of a null-terminated array of option strings; an empty array returns false.
bool isOption(const std::string& arg, const char* const* options) {
    for (; *options != nullptr; ++options) {
        if (arg == *options) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::shared_ptr<SinspEventProcessObserver> SinspEventProcessObserver::create(
    TelemetrySink& sink, ProcessInfoCache& cache, ProcessChainMap& chains,
    special::ProcessFileWatcher& watcher) {
    return std::shared_ptr<SinspEventProcessObserver>(
        new SinspEventProcessObserver(sink, cache, chains, watcher));
}

SinspEventProcessObserver::SinspEventProcessObserver(TelemetrySink& sink, ProcessInfoCache& cache,
                                                     ProcessChainMap& chains,
                                                     special::ProcessFileWatcher& watcher)
    : sink_(sink),
      cache_(cache),
      chains_(chains),
      watcher_(watcher),
      resolvedLoaderPath_(Agent::resolveProgramPath(kLoaderPath, {})) {}

// The loader can be run by its plain path or by the path resolved at construction; an empty
// resolved path never matches, so an exe path that is itself empty is not taken for the loader.
bool SinspEventProcessObserver::isLoader(const std::string& exePath) const {
    return exePath == kLoaderPath ||
           (!resolvedLoaderPath_.empty() && exePath == resolvedLoaderPath_);
}

// Each event code in the three tables gets its kind; every other type stays 0, which handleEvent
// treats as not handled.
std::vector<uint32_t> SinspEventProcessObserver::buildKinds() {
    std::vector<uint32_t> kinds(kEventTypeCount, 0);
    setKinds(kinds, kExecExits, kKindExec);
    setKinds(kinds, kProcExits, kKindExit);
    setKinds(kinds, kCloneExits, kKindClone);
    return kinds;
}

// The exit-disable setting is read again only on a call with useCache set, and onExit uses the
// last value read.
std::vector<uint32_t> SinspEventProcessObserver::getEventKinds(uint8_t tier, bool useCache) {
    if (useCache) {
        exitEventsDisabled_ = Agent::getConfigBool("exit.event.disable", false);
    }
    return kinds_.get(tier, useCache, [] { return buildKinds(); });
}

bool SinspEventProcessObserver::handleEvent(sinsp_evt* event) {
    if (event == nullptr) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:643 ");
        return false;
    }
    const uint16_t type = event->get_type();
    // Kind 0 means the type is not one of the codes set in buildKinds, so the event is left to
    // other observers.
    const uint32_t kind = kinds_.kindOf(type);
    switch (kind) {
        case 0: return false;
        case kKindExec: onExec(event); return true;
        case kKindExit: onExit(event); return true;
        case kKindClone: onClone(event); return true;
        default:
            OMBREL_LOG('D', kLog, "{:02d} {:x}:672 unexpected type {} {}", type, kind);
            return false;
    }
}

void SinspEventProcessObserver::onExec(sinsp_evt* event) {
    sinsp_threadinfo* thread = event->get_thread_info(false);
    if (thread == nullptr) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:454 invalid event");
        return;
    }
    if (!thread->is_main_thread()) {
        return;
    }
    // A missing result counts as success (0), so the exec is still recorded.
    const int64_t result = roleParam<int64_t>(event, kRoleResult).value_or(0);
    if (result != 0) {
        // A failed program start: event type, pid, thread id, the call's result.
        OMBREL_LOG('T', kLog, "{:02d} {:x}:471 {} {} {} {}", event->get_type(), thread->m_pid,
                   thread->m_tid, result);
        return;
    }
    const int64_t nameHash = threadNameHash(*thread);

    // The library can deliver one exec twice in a row; the second would repeat the record.
    if (event->get_num() == lastExecEventNumber_ + 1) {
        const ProcessInfo known = cache_.lookup(thread->m_pid);
        if (known.processKey != 0 && known.pid == thread->m_pid &&
            known.createTime == thread->m_clone_ts && known.nameHash == nameHash) {
            return;
        }
    }
    // Updated only after the duplicate check passes, so a dropped repeat does not move the mark.
    lastExecEventNumber_ = event->get_num();

    abschema::ProcessEventData record = buildExecRecord(event, *thread, nameHash, cache_, chains_);

    if (special::ProcessFileWatcher::isInterpreter(record.target.exePath) &&
        special::ProcessFileWatcher::hasScriptArgument(record.args)) {
        watcher_.watch(record.eventTime, record.target.pid, record.target.exePath);
    }

    // The record is copied into the posted pointer because it is still needed below for the loader
    // copy.
    sink_.postTelemetry(std::make_shared<abschema::ProcessEventData>(record));
    // At least two arguments are needed: the loader itself and something after it.
    if (record.args.size() >= 2 && isLoader(record.target.exePath)) {
        postLoaderCopy(std::move(record));
    }
}

// Rewrites a loader's argument list to that of the program it runs. For ["ld.so",
// "--library-path", "/x", "/bin/ls", "-l"] the first element is dropped, skip becomes 2, and the
// result is ["/bin/ls", "-l"]. It returns false when only options remain, or when an option it
// does not know starts with "--", because its value count is then unknown.
bool SinspEventProcessObserver::loaderCopyArgs(std::vector<std::string>& args) {
    static const char* const kOptionsWithValue[] = {"--library-path",
                                                    "--glibc-hwcaps-prepend",
                                                    "--glibc-hwcaps-mask",
                                                    "--inhibit-rpath",
                                                    "--audit",
                                                    "--preload",
                                                    "--argv0",
                                                    nullptr};
    if (args.empty()) {
        return false;
    }
    args.erase(args.begin());
    size_t skip = 0;
    while (skip < args.size()) {
        const std::string& arg = args[skip];
        if (arg == "--inhibit-cache") {
            skip += 1;
        } else if (isOption(arg, kOptionsWithValue)) {
            // If a value-taking option is last, skip goes past the end and the check below rejects
            // the list.
            skip += 2;  // the option and its value
        } else if (arg.size() > 1 && arg.compare(0, 2, "--") == 0) {
            return false;
        } else {
            break;
        }
    }
    if (skip >= args.size()) {
        return false;
    }
    args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(skip));
    return true;
}

// The record keeps every other field of the exec record; only its arguments are replaced.
void SinspEventProcessObserver::postLoaderCopy(abschema::ProcessEventData record) {
    if (!loaderCopyArgs(record.args)) {
        return;
    }
    OMBREL_LOG('I', kLog, "{:02d} {:x}:438 {}", record.args.front());
    sink_.postTelemetry(std::make_shared<abschema::ProcessEventData>(std::move(record)));
}

void SinspEventProcessObserver::onExit(sinsp_evt* event) {
    sinsp_threadinfo* thread = event->get_thread_info(false);
    if (thread == nullptr) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:527 invalid event");
        return;
    }
    if (!thread->is_main_thread()) {
        return;
    }
    // Touching marks the entry ended and may run the hourly purge. A process the cache never knew
    // gives no exit record and leaves no chain.
    const ProcessInfo known = cache_.lookupAndTouch(thread->m_pid);
    if (known.processKey == 0) {
        return;
    }
    chains_.leave(thread->m_pid, thread->m_ptid);

    auto record = std::make_shared<abschema::ProcessEventData>();
    record->eventFlags = abschema::ProcessEventData::kExit;
    record->eventTime = event->get_ts();
    record->target.pid = thread->m_pid;
    record->target.createTime = known.createTime;
    record->target.processKey = known.processKey;
    const uint64_t status =
        static_cast<uint64_t>(roleParam<int64_t>(event, kRoleResult).value_or(0));
    // The status is shifted right by 8 to get the exit code, so a status of 256 (0x100) gives exit
    // code 1; the lower eight bits, which hold the terminating signal, are dropped.
    record->exitCode = static_cast<int32_t>(static_cast<uint32_t>((status >> 8) & 0xffffffffULL));
    // The cache touch and the chain leave happen even when exit records are disabled, so the
    // bookkeeping stays right.
    if (!exitEventsDisabled_) {
        sink_.postTelemetry(std::move(record));
    }
}

void SinspEventProcessObserver::onClone(sinsp_evt* event) {
    sinsp_threadinfo* thread = event->get_thread_info(false);
    if (thread == nullptr) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:240 invalid event");
        return;
    }
    const uint32_t flags = roleParam<uint32_t>(event, kRoleCloneFlags).value_or(0);
    // Thread creations and clones seen from non-main threads do not make new process entries.
    if ((flags & PPM_CL_CLONE_THREAD) != 0 || !thread->is_main_thread()) {
        return;
    }
    const ProcessInfo known = cache_.lookup(thread->m_pid);
    // An entry with the same clone time already describes this process, and adding it again would
    // reset its touch state and users.
    if (known.processKey != 0 && known.createTime == thread->m_clone_ts) {
        return;
    }
    // A new process: pid, thread id, parent thread id, clone time, clone flags.
    OMBREL_LOG('T', kLog, "{:02d} {:x}:258 {} {} {} {} {}", thread->m_pid, thread->m_tid,
               thread->m_ptid, thread->m_clone_ts, flags);
    // A fresh child runs its parent's program, so it takes the parent's name hash when known.
    const ProcessInfo parent = cache_.lookup(thread->m_ptid);
    // With no cached parent the hash falls back to the thread's own exe and arguments.
    const int64_t nameHash = parent.processKey != 0 ? parent.nameHash : threadNameHash(*thread);
    // The cache keeps processes, and a child started by one of a process's other threads names
    // that thread as its parent: its real user is inherited from the thread's process, which
    // spares the capture a read of the child's status (and the events that read makes).
    const sinsp_threadinfo* cloner = thread->get_parent_thread();
    // When the library gives no parent thread, the parent thread id is used as the cloner.
    const int64_t clonedBy = cloner != nullptr ? cloner->m_pid : thread->m_ptid;
    cache_.add(thread->m_pid, thread->m_clone_ts, nameHash, thread->m_exe,
               threadUsers(*thread, cache_, clonedBy), clonedBy);
}

}  // namespace falco
