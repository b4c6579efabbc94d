/*
 * Passes volume and ptrace records, posted from any thread, through a worker queue to the
 * downstream sink. The worker tags volume records and sends them on at once. It folds each ptrace
 * record into the first pending one with the same tracing and traced pid, collecting the distinct
 * requests, and sends each fold untagged once it is old enough. The worker wakes on each post, or
 * after an idle wait at the latest. At stop it drains the queue and sends every pending fold
 * whatever its age.
 */
#include "pipeline/sinks/misc_sink_impl.h"

#include <array>
#include <chrono>
#include <utility>

#include "core/logging/log.h"
#include "pipeline/tagging/event_tagger.h"
#include "pipeline/telemetry_bundler.h"
#include "records/ptrace_event_data.h"
#include "records/volume_event_data.h"
#include "shared/clock.h"
#include "shared/string_utils.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::System, 0xc081};

// An idle worker returns from takeNext at least this often, so pending ptrace folds still age out
// when nothing is posted.
constexpr std::chrono::milliseconds kIdleWait{250};
using Agent::kNsPerSecond;

// Indexed directly by the request code held in a record; requestName maps codes outside 0 to 38 to
// "<unknown>".
constexpr std::array<const char*, 39> kRequestNames = {
    "PTRACE_UNKNOWN",
    "PTRACE_TRACEME",
    "PTRACE_PEEKTEXT",
    "PTRACE_PEEKDATA",
    "PTRACE_PEEKUSR",
    "PTRACE_POKETEXT",
    "PTRACE_POKEDATA",
    "PTRACE_POKEUSR",
    "PTRACE_CONT",
    "PTRACE_KILL",
    "PTRACE_SINGLESTEP",
    "PTRACE_ATTACH",
    "PTRACE_DETACH",
    "PTRACE_SYSCALL",
    "PTRACE_SETOPTIONS",
    "PTRACE_GETEVENTMSG",
    "PTRACE_GETSIGINFO",
    "PTRACE_SETSIGINFO",
    "PTRACE_GETREGSET",
    "PTRACE_SETREGSET",
    "PTRACE_SEIZE",
    "PTRACE_INTERRUPT",
    "PTRACE_LISTEN",
    "PTRACE_PEEKSIGINFO",
    "PTRACE_GETSIGMASK",
    "PTRACE_SETSIGMASK",
    "PTRACE_GETREGS",
    "PTRACE_SETREGS",
    "PTRACE_GETFPREGS",
    "PTRACE_SETFPREGS",
    "PTRACE_GETFPXREGS",
    "PTRACE_SETFPXREGS",
    "PTRACE_OLDSETOPTIONS",
    "PTRACE_GET_THREAD_AREA",
    "PTRACE_SET_THREAD_AREA",
    "PTRACE_ARCH_PRCTL",
    "PTRACE_SYSEMU",
    "PTRACE_SYSEMU_SINGLESTEP",
    "PTRACE_SINGLEBLOCK",
};

}  // namespace

MiscSink& MiscSink::instance() {
    // The services are made before the sink, so they outlive it.
    static MiscSinkImpl sink(TelemetryBundler::instance(), EventTagger::instance(),
                             Agent::Clock::system());
    return sink;
}

MiscSinkImpl::MiscSinkImpl(TelemetrySink& downstream, EventTagger& tagger,
                           const Agent::Clock& clock)
    : downstream_(downstream),
      tagger_(tagger),
      clock_(clock),
      worker_(SinkQueueWorker::WakeOn::EveryPush, [this] { return stopFlag().get(); }) {}

MiscSinkImpl::~MiscSinkImpl() {
    // A destructor has no caller to tell; a module thread that outlives the wait is logged there.
    (void)stop();
    worker_.stop();
}

const char* MiscSinkImpl::requestName(int16_t request) {
    // The sign test and the bound together reject both -1 and 39; either gives "<unknown>".
    if (request < 0 || static_cast<size_t>(request) >= kRequestNames.size()) {
        return "<unknown>";
    }
    return kRequestNames[static_cast<size_t>(request)];
}

bool MiscSinkImpl::init() {
    return worker_.start([this] { run(); });
}

bool MiscSinkImpl::shutdown() {
    worker_.stop();
    return true;
}

// Integer division truncates, so all ptrace ages are compared in whole seconds.
int64_t MiscSinkImpl::nowSeconds() const { return clock_.monotonicNs() / kNsPerSecond; }

void MiscSinkImpl::postTelemetry(std::shared_ptr<abschema::TelemData> record) {
    if (!record || (record->asVolumeEvent() == nullptr && record->asPtraceEvent() == nullptr)) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:49 ");  // a record this sink does not take
        return;
    }
    worker_.push(std::move(record));
}

void MiscSinkImpl::run() {
    // The check clock starts with the worker, so the first look comes more than
    // kPtraceCheckSeconds later.
    lastCheck_ = nowSeconds();
    for (;;) {
        // Looking before every take lets folds age out even during a steady stream of posts.
        flushPtraceIfDue();
        std::shared_ptr<abschema::TelemData> record;
        const SinkQueueWorker::Next next = worker_.takeNext(kIdleWait, record);
        if (next == SinkQueueWorker::Next::Stopped) {
            break;
        }
        if (next == SinkQueueWorker::Next::Taken) {
            handle(std::move(record));
        }
    }
    // Nothing held is lost at shutdown: the bundler is stopped after the sinks.
    for (auto& record : worker_.takeAll()) {
        handle(std::move(record));
    }
    flushPtrace(true);
    OMBREL_LOG('D', kLog, "{:02d} {:x}:237 ");  // the worker ends
}

void MiscSinkImpl::flushPtraceIfDue() {
    // The comparison is strict: with the last look at second 5, a look at second 10 does nothing,
    // while one at second 11 flushes.
    if (!pending_.empty() && nowSeconds() - lastCheck_ > kPtraceCheckSeconds) {
        flushPtrace(false);
        lastCheck_ = nowSeconds();
    }
}

void MiscSinkImpl::handle(std::shared_ptr<abschema::TelemData> record) {
    // Ptrace records are held here and are not tagged; flushPtrace later sends them downstream as
    // they are.
    if (record->asPtraceEvent() != nullptr) {
        aggregatePtrace(std::move(record));
        return;
    }
    tagger_.tag(record);
    downstream_.postTelemetry(std::move(record));
}

void MiscSinkImpl::aggregatePtrace(std::shared_ptr<abschema::TelemData> record) {
    const abschema::PtraceEventData& ptrace = *record->asPtraceEvent();
    const PtraceRequestPair pair{ptrace.request, ptrace.action};
    for (PendingPtraceEntry& entry : pending_) {
        const abschema::PtraceEventData& first = *entry.record->asPtraceEvent();
        // Entries match on the pids alone. A later record adds only its request pair, which the
        // set keeps once, and the record itself is dropped.
        if (first.actor.pid == ptrace.actor.pid && first.target.pid == ptrace.target.pid) {
            entry.requests.insert(pair);
            return;
        }
    }
    PendingPtraceEntry entry;
    entry.firstSeen = nowSeconds();
    entry.requests.insert(pair);
    entry.record = std::move(record);
    pending_.push_back(std::move(entry));
}

void MiscSinkImpl::flushPtrace(bool all) {
    const int64_t now = nowSeconds();
    for (auto it = pending_.begin(); it != pending_.end();) {
        // A fold stays while its age is at most kPtraceAgeSeconds: one first seen at second 100
        // goes out at the first look at second 116 or later.
        if (!all && now - it->firstSeen <= kPtraceAgeSeconds) {
            ++it;
            continue;
        }
        abschema::PtraceEventData& ptrace = *it->record->asPtraceEvent();
        // The set orders pairs by request, then by type, so the names appear in ascending code
        // order, each followed by a space; trimRight removes the last space.
        for (const PtraceRequestPair& pair : it->requests) {
            ptrace.actions += requestName(pair.request);
            ptrace.actions += ' ';
            ptrace.actionsTaken.push_back(pair.requestType);
        }
        ptrace.actions = Agent::trimRight(ptrace.actions);
        downstream_.postTelemetry(std::move(it->record));
        // erase returns the next entry, so the loop continues without skipping one.
        it = pending_.erase(it);
    }
}
