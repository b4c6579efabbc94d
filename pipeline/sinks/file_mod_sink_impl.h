#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pipeline/sinks/file_mod_sink.h"

class EventTagger;

class FileModSinkImpl final : public FileModSink {
public:
    static constexpr std::chrono::milliseconds kFlushPeriod{12000};
    static constexpr size_t kBatchSize = 32;

    // `downstream` receives the batches (null: the bundler); `tagger` tags every record (null: the
    // process-wide tagger).
    explicit FileModSinkImpl(TelemetrySink* downstream = nullptr,
                             std::chrono::milliseconds flushPeriod = kFlushPeriod,
                             EventTagger* tagger = nullptr);
    ~FileModSinkImpl() override;

    std::string getName() override { return "FileMod"; }
    bool init() override;
    // Stops the worker, which first flushes what is still queued.
    bool shutdown() override;

    void flushTo(TelemetrySink& sink) override;
    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override;

    // Drops, within one list, every create, open-for-write and open-for-read record that repeats
    // an earlier one of the same operation on the same file by the same process; the number dropped.
    static size_t removeDuplicates(std::list<std::shared_ptr<abschema::TelemData>>& records);

private:
    void run();
    void stopWorker();
    TelemetrySink& downstream();

    TelemetrySink* downstream_;
    const std::chrono::milliseconds flushPeriod_;
    EventTagger* tagger_;

    std::mutex queueMutex_;  // guards queue_ and stopping_
    std::condition_variable wake_;  // signalled when the worker is to stop
    std::list<std::shared_ptr<abschema::TelemData>> queue_;
    bool stopping_ = false;

    std::mutex workerMutex_;  // guards worker_ across init, shutdown and destruction
    std::thread worker_;
};
