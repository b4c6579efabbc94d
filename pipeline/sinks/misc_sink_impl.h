#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "pipeline/sinks/misc_sink.h"
#include "pipeline/sinks/sink_queue_worker.h"

class EventTagger;

// One ptrace request as the capture library codes it, with its telemetry request type.
struct PtraceRequestPair {
    int16_t request = 0;
    int16_t requestType = 0;

    bool operator<(const PtraceRequestPair& other) const {
        return request != other.request ? request < other.request
                                        : requestType < other.requestType;
    }
};

// The first ptrace record of one tracing and one traced process, with every distinct request the
// pair has made since.
struct PendingPtraceEntry {
    int64_t firstSeen = 0;  // monotonic seconds
    std::shared_ptr<abschema::TelemData> record;
    std::set<PtraceRequestPair> requests;
};

class MiscSinkImpl final : public MiscSink {
public:
    // Whole seconds of a monotonic clock.
    using Clock = std::function<int64_t()>;

    // A folded ptrace record is sent once its first call is more than this old.
    static constexpr int64_t kPtraceAgeSeconds = 15;
    // Pending ptrace records are looked at when more than this has passed since the last look.
    static constexpr int64_t kPtraceCheckSeconds = 5;

    // `downstream` receives the records (null: the bundler); `tagger` tags mount and unmount
    // records (null: the process-wide tagger); `clock` ages ptrace records (empty: the coarse
    // monotonic system clock).
    explicit MiscSinkImpl(TelemetrySink* downstream = nullptr, EventTagger* tagger = nullptr,
                          Clock clock = {});
    ~MiscSinkImpl() override;

    std::string getName() override { return "Misc"; }
    bool init() override;
    // Stops the worker, which first sends every queued record and every pending ptrace fold.
    bool shutdown() override;

    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override;

    // "PTRACE_ATTACH" for 11 and so on; "<unknown>" for a code without a name.
    static const char* requestName(int16_t request);

private:
    void run();
    void handle(std::shared_ptr<abschema::TelemData> record);
    void aggregatePtrace(std::shared_ptr<abschema::TelemData> record);
    // Sends the folds older than the limit; with `all`, every fold whatever its age.
    void flushPtrace(bool all);
    TelemetrySink& downstream();

    TelemetrySink* downstream_;
    EventTagger* tagger_;
    Clock clock_;

    // Worker thread only.
    std::list<PendingPtraceEntry> pending_;
    int64_t lastCheck_ = 0;

    // The worker thread and the queue; every post wakes the worker, and so does the stop.
    SinkQueueWorker worker_;
};
