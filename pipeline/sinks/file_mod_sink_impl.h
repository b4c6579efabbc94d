#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <string>

#include "core/hashing/file_chunk_processors.h"
#include "pipeline/sinks/file_mod_sink.h"
#include "pipeline/sinks/sink_queue_worker.h"

class EventTagger;

namespace Agent {
class Clock;
}  // namespace Agent

// Threads: one worker, started by init() and joined by shutdown(); postTelemetry and flushTo from
// any thread.
class FileModSinkImpl final : public FileModSink {
public:
    static constexpr std::chrono::milliseconds kFlushPeriod{12000};
    static constexpr size_t kBatchSize = 32;
    // A storm queues records far faster than one period's flush lets them go: at this many the
    // worker flushes early, so that a burst is held a few MiB at a time, not whole for up to a
    // period (hundreds of MiB, which the heap keeps long after they are freed).
    static constexpr size_t kFlushAtRecords = 16384;
    // Once a stop is asked for, files still to be hashed get this long; later ones go unhashed.
    static constexpr std::chrono::milliseconds kStopGrace{2000};

    // `downstream` receives the batches and `tagger` tags every record; the stop's grace is
    // measured on `clock`. All three must outlive the sink. The worker flushes every
    // `flushPeriod`, and early once `flushAtRecords` records are queued.
    FileModSinkImpl(TelemetrySink& downstream, EventTagger& tagger, const Agent::Clock& clock,
                    std::chrono::milliseconds flushPeriod = kFlushPeriod,
                    size_t flushAtRecords = kFlushAtRecords);
    ~FileModSinkImpl() override;

    std::string getName() override { return "FileMod"; }
    bool init() override;
    // Stops the worker, which first flushes what is still queued; hashing that cannot finish
    // within the stop's grace is abandoned, and its record goes without digest.
    bool shutdown() override;

    void flushTo(TelemetrySink& sink) override;
    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override;

    // Drops, within one list, every create, open-for-write and open-for-read record that repeats
    // an earlier one of the same operation on the same file by the same process; the number
    // dropped.
    static size_t removeDuplicates(std::list<std::shared_ptr<abschema::TelemData>>& records);

private:
    void run();
    void flush(TelemetrySink& sink, const FSUtils::GiveUp& giveUp);

    TelemetrySink& downstream_;
    EventTagger& tagger_;
    const Agent::Clock& clock_;
    const std::chrono::milliseconds flushPeriod_;

    // The worker thread and the queue; a post does not wake the worker, the stop and a full queue
    // do.
    SinkQueueWorker worker_;
};
