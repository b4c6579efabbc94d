#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipeline/exec_history.h"
#include "pipeline/hashing/digest_worker.h"
#include "pipeline/hashing/hash_cache.h"
#include "pipeline/sinks/process_sink.h"
#include "pipeline/sinks/sink_queue_worker.h"

namespace abschema {
class ProcessEventData;
}  // namespace abschema

namespace Agent {
class Clock;
}  // namespace Agent

class EventTagger;
class HashCache;

struct ProcessSinkStatistics {
    uint64_t posted = 0;  // records handed on
    // Records handed on without the digest of their executable: after waiting as long as a
    // record may (for the digest, or for the capture to tell what the process executed since),
    // because too many executables waited to be hashed, or at a stop. Records of processes gone
    // before they were checked, of processes that executed another program since, and of files
    // above the size limit, are not counted.
    uint64_t digestsLate = 0;
    uint64_t digestsSkipped = 0;
    uint64_t digestsAbandoned = 0;
};

// The process sink. The executable of a record is the file its process executed, checked while the
// process lives (for a process already gone, the file at its path when that is still the executed
// inode). A record whose executable's digest is
// cached goes on at once; one whose executable must be hashed waits for its digest, computed on a
// digest worker, for a bounded time, and then goes on without it. So a slow digest holds up only
// the records of that executable, and records of one executable keep their order. Large files are
// hashed on a digest worker of their own, so that they never delay the digest of an ordinary
// executable. A stop hands on every record still queued or waiting: digests that cannot finish
// within the stop's grace are abandoned.
//
// A file taken through a process's link is the record's only when the process executed nothing
// since the record's execution, up to the end of the read: the records decided are handed on in
// their order once the capture has read that far (an idle capture looks at its buffers only every
// 30 ms), and a record whose process executed anything since, or whose answer did not come
// while it may wait for its digest, goes on without the digest. A file found by path stands on the
// device the exec event gave, the kernel's own at the exec, so it waits for nothing of the kind.
//
// Threads: one worker, started by init() and joined by shutdown(), and the two digest workers,
// started by init() and joined by the worker's end; postTelemetry and getStatistics from any
// thread.
class ProcessSinkImpl final : public ProcessSink {
public:
    struct Settings {
        // How long a record waits for its executable's digest.
        std::chrono::milliseconds digestWait{5000};
        // At a stop, how long digests still queued or in progress may take.
        std::chrono::milliseconds stopGrace{2000};
        // Executables queued for hashing at most, per digest worker, each held open; records of
        // further ones go without a digest.
        std::size_t maxQueuedDigests = 64;
        // Files of at least this size are hashed on the digest worker for large files.
        int64_t largeFileBytes = 16 << 20;
        // How long the records still handed on at the stop wait for the capture to tell what
        // their processes executed since; while the sink runs, a record waits for it over the
        // worker's turns as long as it may wait for its digest.
        std::chrono::milliseconds execHistoryWait{20};
    };

    // `downstream` receives the finished records, `tagger` tags them, `hashes` gives the digest
    // and entropy of their executables and `history` what their processes executed since; waits
    // are measured on `clock`. All five must outlive the sink.
    ProcessSinkImpl(TelemetrySink& downstream, EventTagger& tagger, HashCache& hashes,
                    ExecHistory& history, const Agent::Clock& clock, Settings settings);
    ProcessSinkImpl(TelemetrySink& downstream, EventTagger& tagger, HashCache& hashes,
                    ExecHistory& history, const Agent::Clock& clock)
        : ProcessSinkImpl(downstream, tagger, hashes, history, clock, Settings{}) {}
    ~ProcessSinkImpl() override;

    std::string getName() override { return "Process"; }
    bool init() override;
    // Stops the worker, which first hands on every record still queued or waiting.
    bool shutdown() override;

    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override;

    ProcessSinkStatistics getStatistics() const;

    // Hides the password of proxy URLs in environment entries whose name starts with "http".
    static void maskProxyCredentials(std::vector<std::string>& environment);
    // Adds T1027.002 when the executable's byte entropy is above 7.6 bits per byte.
    static void tagHighEntropy(abschema::ProcessEventData& record);

private:
    using Record = std::shared_ptr<abschema::TelemData>;

    struct Waiting {
        Record record;
        HashCacheKey key;
        // The executed file's status when it was checked: the digest made is the record's only
        // when it was made of the file in this very status.
        struct stat status {};
        // What must still hold once the digest is made (a running program's file whose status
        // changed since it was executed).
        RunningCheck whileRunning;
        // Its process running the executed file when it was checked, where it did: a digest read
        // while another process ran that file throughout is of the bytes this one runs, whatever
        // status changes came between the two checks.
        RunningCheck runs;
        // Its file taken through its process's link: what the capture must confirm.
        LinkCheck link;
        int64_t deadlineNs = 0;
        int64_t pid = 0;
        uint64_t execTime = 0;
        // Its file's status when checked had last changed well before the exec.
        bool changedWellBefore = false;
        // Judged while the mount table changed: no digest stands for it.
        bool noDigest = false;
        // The files below its file when checked: a digest read while they showed others is not
        // of the bytes it ran.
        ExecutableProof::FilesBelow below;
    };
    using WaitingList = std::list<Waiting>;

    void run();
    // Accepts the records taken from the queue together (see ProcessLinkMemo).
    void acceptGroup(SinkQueueWorker::Records& batch);
    // Hands the record on when its digest is known or cannot be had; otherwise it waits.
    void accept(Record record, bool mayWait);
    // Queues the record behind those waiting for the digest of the executed file `key` in the
    // checked `status`, until its deadline; `whileRunning` and `runs` as in Waiting.
    void waitForDigest(Record record, const HashCacheKey& key, const struct stat& status,
                       const RunningCheck& whileRunning, const RunningCheck& runs,
                       const LinkCheck& link, bool changedWellBefore,
                       ExecutableProof::FilesBelow below);
    void takeDigests();
    void releaseOverdue(int64_t nowNs);
    void finishAtStop();
    // Queues the record to be finished by finishHandedOn, in the order handed on; its digest
    // stands only if neither the process of `link` nor that of `reader` executed anything after
    // their times, up to the end of the read.
    void handOn(Record record, const LinkCheck& link, const LinkCheck& reader = {});
    // Finishes the records handed on, in order, as far as the capture has read past the end of
    // their reads or they may wait no longer (within one bounded wait); a record whose file came
    // through a link that the capture does not confirm loses its digest. `atStop`: all go on,
    // and an answer that did not come counts as abandoned rather than late.
    void finishHandedOn(bool atStop);
    void finish(Record record);
    std::chrono::milliseconds nextWait() const;
    void onDigestDone(DigestWorker::Done&& done);
    void stopDigests();

    TelemetrySink& downstream_;
    EventTagger& tagger_;
    HashCache& hashes_;
    ExecHistory& history_;
    const Agent::Clock& clock_;
    const Settings settings_;

    // Worker state: records waiting for a digest, in arrival order (and so in deadline order),
    // and the same records by executed file, each list in arrival order.
    WaitingList waiting_;
    std::unordered_map<HashCacheKey, std::deque<WaitingList::iterator>, HashCacheKeyHash>
        waitingByFile_;
    // The processes' links for the records taken from the queue together.
    ProcessLinkMemo links_;
    // Records decided and not yet finished, in the order they were handed on, each with the
    // time until which it may wait and, for a file taken through a link, the end of its read on
    // the capture's clock.
    struct HandedOn {
        Record record;
        LinkCheck link;
        LinkCheck reader;
        int64_t deadlineNs = 0;
        uint64_t readEnd = 0;
    };
    std::deque<HandedOn> handedOn_;

    std::mutex doneMutex_;  // guards done_
    std::condition_variable doneAdded_;
    std::vector<DigestWorker::Done> done_;

    std::atomic<uint64_t> posted_{0};
    std::atomic<uint64_t> digestsLate_{0};
    std::atomic<uint64_t> digestsSkipped_{0};
    std::atomic<uint64_t> digestsAbandoned_{0};

    DigestWorker digests_;
    DigestWorker largeDigests_;
    // Records of a batch not yet judged when the stop was asked for; the worker's.
    SinkQueueWorker::Records leftAtStop_;
    // The worker thread and the queue; every post wakes the worker, and so does the stop.
    SinkQueueWorker worker_;
};
