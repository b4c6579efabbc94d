#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipeline/sinks/process_sink.h"
#include "pipeline/sinks/sink_queue_worker.h"

namespace abschema {
class ProcessEventData;
}  // namespace abschema

class EventTagger;
class HashCache;

// Threads: one worker, started by init() and joined by shutdown(); postTelemetry from any thread.
class ProcessSinkImpl final : public ProcessSink {
public:
    // `downstream` receives the finished records, `tagger` tags them and `hashes` gives the
    // digest and entropy of their executables; all three must outlive the sink.
    ProcessSinkImpl(TelemetrySink& downstream, EventTagger& tagger, HashCache& hashes);
    ~ProcessSinkImpl() override;

    std::string getName() override { return "Process"; }
    bool init() override;
    // Stops the worker, which first finishes and posts every record still queued.
    bool shutdown() override;

    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override;

    // Hides the password of proxy URLs in environment entries whose name starts with "http".
    static void maskProxyCredentials(std::vector<std::string>& environment);
    // Adds T1027.002 when the executable's byte entropy is above 7.6 bits per byte.
    static void tagHighEntropy(abschema::ProcessEventData& record);

private:
    void run();
    void process(std::shared_ptr<abschema::TelemData> record);

    TelemetrySink& downstream_;
    EventTagger& tagger_;
    HashCache& hashes_;

    // The worker thread and the queue; every post wakes the worker, and so does the stop.
    SinkQueueWorker worker_;
};
