#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "pipeline/sinks/misc_sink.h"
#include "pipeline/sinks/sink_queue_worker.h"
#include "shared/clock.h"

class EventTagger;

// One ptrace request as the capture library codes it, with its telemetry request type.
struct PtraceRequestPair {
    int16_t request = 0;
    int16_t requestType = 0;

    bool operator<(const PtraceRequestPair& other) const {
        return request != other.request ? request < other.request : requestType < other.requestType;
    }
};

// The first ptrace record of one tracing and one traced process, with every distinct request the
// pair has made since.
struct PendingPtraceEntry {
    int64_t firstSeen = 0;  // whole seconds of the monotonic clock
    std::shared_ptr<abschema::TelemData> record;
    std::set<PtraceRequestPair> requests;
};

// Threads: one worker, started by init() and joined by shutdown(); postTelemetry from any thread.
class MiscSinkImpl final : public MiscSink {
public:
    // A folded ptrace record is sent once its first call is more than this old.
    static constexpr int64_t kPtraceAgeSeconds = 15;
    // Pending ptrace records are looked at when more than this has passed since the last look.
    static constexpr int64_t kPtraceCheckSeconds = 5;

    // `downstream` receives the records, `tagger` tags mount and unmount records and the whole
    // seconds of the clock's monotonic time age ptrace records; all three must outlive the sink.
    MiscSinkImpl(TelemetrySink& downstream, EventTagger& tagger, const Agent::Clock& clock);
    ~MiscSinkImpl() override;

    std::string getName() override { return "Misc"; }
    bool init() override;
    // Stops the worker, which first sends every queued record and every pending ptrace fold.
    bool shutdown() override;

    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override;

    // "PTRACE_ATTACH" for 11 and so on; "<unknown>" for a code without a name.
    static const char* requestName(int16_t request);

    // Worker step (from the worker, or while none runs): when folds are pending and more than
    // kPtraceCheckSeconds have passed since the last look, sends those old enough and restarts
    // the look's clock.
    void flushPtraceIfDue();

private:
    void run();
    void handle(std::shared_ptr<abschema::TelemData> record);
    void aggregatePtrace(std::shared_ptr<abschema::TelemData> record);
    // Sends the folds older than the limit; with `all`, every fold whatever its age.
    void flushPtrace(bool all);
    int64_t nowSeconds() const;

    TelemetrySink& downstream_;
    EventTagger& tagger_;
    const Agent::Clock& clock_;

    // Worker thread only.
    std::list<PendingPtraceEntry> pending_;
    int64_t lastCheck_ = 0;

    // The worker thread and the queue; every post wakes the worker, and so does the stop.
    SinkQueueWorker worker_;
};
