/*
 * Turns ptrace system-call enter events into PtraceEventData records. getEventKinds marks only the
 * ptrace enter event type as wanted. handleEvent passes that type to onPtrace, which reads the
 * request and the target pid and maps the request to a reported action. It then takes the actor
 * from the event's thread and the target from the process cache, or from the actor itself for a
 * request to be traced. Apart from the kind cache, the observer keeps no state between events.
 */
#include "capture/misc/ptrace_observer.h"

#include <libsinsp/sinsp.h>

#include "capture/process/process_info_cache.h"
#include "capture/process/thread_identity.h"
#include "capture/publisher/param_roles.h"
#include "core/logging/log.h"
#include "pipeline/telemetry_sink.h"
#include "records/ptrace_event_data.h"

namespace falco {

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Ptrace, 0x39e05};

constexpr int32_t kRoleRequest = 0;
constexpr int32_t kRolePid = 1;

// The library's request codes and the telem.PTraceEvent.RequestType each is reported as.
constexpr int16_t kTraceMe = PPM_PTRACE_TRACEME;
// These are the only two requests to which the debugger exclusion in onPtrace applies.
constexpr int16_t kSetRegs = PPM_PTRACE_SETREGS;

// argv[0] is whatever the caller chose; only the executable's path tells a debugger.
const char* const kDebuggerPaths[] = {"/usr/bin/gdb", "/bin/gdb"};

}  // namespace

std::shared_ptr<SinspEventPtraceObserver> SinspEventPtraceObserver::create(
    TelemetrySink* sink, const ProcessInfoCache& processes) {
    // The constructor is private, so make_shared cannot reach it, and the object is built with
    // new.
    return std::shared_ptr<SinspEventPtraceObserver>(new SinspEventPtraceObserver(sink, processes));
}

SinspEventPtraceObserver::SinspEventPtraceObserver(TelemetrySink* sink,
                                                   const ProcessInfoCache& processes)
    : sink_(sink), processes_(processes) {}

// Exactly five requests map to a nonzero action. onPtrace drops every event whose request maps to
// 0.
int16_t SinspEventPtraceObserver::actionOf(int16_t request) {
    switch (request) {
        case PPM_PTRACE_TRACEME: return 1;   // TraceMe
        case PPM_PTRACE_POKETEXT: return 4;  // PokeText
        case PPM_PTRACE_ATTACH: return 16;   // AttachOld
        case PPM_PTRACE_SEIZE: return 20;    // Seize
        case PPM_PTRACE_SETREGS: return 13;  // SetRegs
        default: return 0;
    }
}

// The match is by exact string, so any other location of gdb, or a path through a link, is not
// treated as a debugger.
bool SinspEventPtraceObserver::isDebugger(const std::string& exePath) {
    for (const char* path : kDebuggerPaths) {
        if (exePath == path) {
            return true;
        }
    }
    return false;
}

std::vector<uint32_t> SinspEventPtraceObserver::buildKinds() {
    // The table is indexed by event type. Every entry is 0, meaning unwanted, except the ptrace
    // enter event.
    std::vector<uint32_t> kinds(kEventTypeCount, 0);
    kinds[PPME_SYSCALL_PTRACE_E] = kKindPtrace;
    return kinds;
}

std::vector<uint32_t> SinspEventPtraceObserver::getEventKinds(uint8_t tier, bool useCache) {
    return kinds_.get(tier, useCache, [] { return buildKinds(); });
}

bool SinspEventPtraceObserver::handleEvent(sinsp_evt* event) {
    if (event == nullptr) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:182 ");
        return false;
    }
    const uint16_t type = event->get_type();
    const uint32_t kind = kinds_.kindOf(type);
    if (kind != kKindPtrace) {
        // Only types inside the table are logged. Anything else is just refused.
        if (type < kEventTypeCount) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:200 {} {}", type, kind);  // an unwanted event type
        }
        return false;
    }
    onPtrace(event);
    return true;
}

void SinspEventPtraceObserver::onPtrace(sinsp_evt* event) {
    const sinsp_threadinfo* thread = event->get_thread_info(false);
    // Without the thread, the actor cannot be filled, so no record is made.
    if (thread == nullptr) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:83 ");
        return;
    }
    // A missing request parameter reads as 0, and the 16-bit value is reinterpreted as signed.
    const int16_t request =
        static_cast<int16_t>(roleParam<uint16_t>(event, kRoleRequest).value_or(0));
    const int64_t targetPid = roleParam<int64_t>(event, kRolePid).value_or(0);
    const int16_t action = actionOf(request);
    if (action == 0) {
        OMBREL_LOG('T', kLog, "{:02d} {:x}:93 {}", request);  // a ptrace request not reported
        return;
    }
    auto record = std::make_shared<abschema::PtraceEventData>();
    record->eventTime = event->get_ts();
    fillProcessIdentity(*thread, record->actor);
    if (request == kTraceMe) {
        // A request to be traced names the caller as its own target, so the pid parameter is
        // ignored.
        record->target = record->actor;
    } else {
        record->target.pid = targetPid;
        const ProcessInfo known = processes_.lookup(targetPid);
        // A pid unknown to the cache leaves only the pid set on the target, with no process key or
        // create time.
        if (known.processKey != 0) {
            record->target.processKey = known.processKey;
            record->target.createTime = known.createTime;
        }
    }
    // Gdb's attach, seize and text writes are still reported. Only its requests to be traced and
    // to set registers are dropped.
    if ((request == kTraceMe || request == kSetRegs) && isDebugger(thread->m_exepath)) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:133 Uninteresting ptrace");
        return;
    }
    record->request = request;
    record->action = action;
    // With no sink, the built record is discarded.
    if (sink_ != nullptr) {
        sink_->postTelemetry(std::move(record));
    }
}

}  // namespace falco
