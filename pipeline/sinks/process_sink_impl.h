#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/sinks/process_sink.h"

namespace abschema {
class ProcessEventData;
}  // namespace abschema

class EventTagger;

class ProcessSinkImpl final : public ProcessSink {
public:
    // `downstream` receives the finished records (null: the bundler); `tagger` tags them (null:
    // the process-wide tagger).
    explicit ProcessSinkImpl(TelemetrySink* downstream = nullptr, EventTagger* tagger = nullptr);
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
    void stopWorker();
    TelemetrySink& downstream();

    TelemetrySink* downstream_;
    EventTagger* tagger_;

    std::mutex queueMutex_;  // guards queue_ and stopping_
    std::condition_variable queued_;  // signalled for every queued record and for the stop
    std::list<std::shared_ptr<abschema::TelemData>> queue_;
    bool stopping_ = false;

    std::mutex workerMutex_;  // guards worker_ across init, shutdown and destruction
    std::thread worker_;
};
