#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <string>

#include "pipeline/sinks/file_mod_sink.h"
#include "pipeline/sinks/sink_queue_worker.h"

class EventTagger;

// Threads: one worker, started by init() and joined by shutdown(); postTelemetry and flushTo from
// any thread.
class FileModSinkImpl final : public FileModSink {
public:
    static constexpr std::chrono::milliseconds kFlushPeriod{12000};
    static constexpr size_t kBatchSize = 32;

    // `downstream` receives the batches and `tagger` tags every record; both must outlive the sink.
    FileModSinkImpl(TelemetrySink& downstream, EventTagger& tagger,
                    std::chrono::milliseconds flushPeriod = kFlushPeriod);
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

    TelemetrySink& downstream_;
    EventTagger& tagger_;
    const std::chrono::milliseconds flushPeriod_;

    // The worker thread and the queue; a post does not wake the worker, the stop does.
    SinkQueueWorker worker_;
};
