#pragma once

// Ends that the capture missed. Where the kernel dropped events, the ends of processes among them
// were never read, and what the process cache and the execution history keep of those processes
// would stay as if they still ran: the cache keeps them for hours, until the purge that looks at
// /proc, and the history until its bound. A storm on a busy host leaves tens of thousands of
// them, small entries spread across the heap among what the storm freed, which they then keep
// from going back to the system. So after a loss of events the processes kept as running are
// looked up, at most once every kSweepEveryNs, and those that have gone are ended; the sweeps go
// on for a while after the last loss, so that the entries they ended are removed once kept long
// enough.
//
// It stands between the event loop and the history as the loop's ReadProgress, passing every call
// on to the history.
//
// Threads: the event loop's, as ReadProgress.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "capture/publisher/read_progress.h"
#include "shared/non_copyable.h"

namespace Agent {
class Clock;
}
class ProcessInfoCache;

namespace falco {

class CaptureExecHistory;

class GoneProcessSweep final : public ReadProgress, NonCopyable {
public:
    // Far below a record's wait for its answer, and a directory listing of /proc each time.
    static constexpr int64_t kSweepEveryNs = 15'000'000'000;
    // The sweeps after a loss: the last one comes after the process cache has kept the entries
    // ended by the first for the minute it keeps them (kEndedKeepSec).
    static constexpr int kSweepsAfterLoss = 6;

    // `procDir` is where processes are looked up; `clock` times the sweeps.
    GoneProcessSweep(CaptureExecHistory& history, ProcessInfoCache& cache,
                     const Agent::Clock& clock, std::string procDir = "/proc");

    // The one the agent wires, over the agent's history and cache.
    static GoneProcessSweep& instance();

    uint64_t now() const override;
    void readThrough(uint64_t time) override;
    // Also where a sweep is run when due: the loop tells it every few milliseconds while events
    // come, and at every read that finds the buffers empty.
    void dropsCountedThrough(uint64_t time) override;
    void eventsLost(uint64_t from, uint64_t to) override;

    // Whether `procDir` names processes as the capture does, so that an id missing there is one
    // that no process holds: a proc file system of the first pid namespace, in which the reader
    // runs. Anything else (a /proc of another namespace, one that cannot be read) names none
    // gone.
    static bool namesTheCapturesProcesses(const std::string& procDir);

    // Whether process (or thread) `id` has gone: not listed in `listed` (a listing of procDir)
    // and its own directory missing. Any other answer, a failed look included, counts as
    // running.
    static bool isGone(const std::string& procDir, int64_t id, const std::set<uint32_t>& listed);

    // The sweeps run so far.
    size_t sweepsRun() const { return sweepsRun_; }

private:
    void sweep();

    CaptureExecHistory& history_;
    ProcessInfoCache& cache_;
    const Agent::Clock& clock_;
    const std::string procDir_;
    int sweepsLeft_ = 0;
    int64_t nextSweepAt_ = 0;  // monotonic ns
    size_t sweepsRun_ = 0;
};

}  // namespace falco
