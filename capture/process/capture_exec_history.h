#pragma once

// What the capture has seen of processes' program executions, for the process sink: for each
// process, the times of its latest attempts to execute a program (the call's entry as well as its
// return: the program is switched between the two), and how far the event loop has read the
// kernel's buffers. A prctl(PR_SET_MM) that did not fail counts as an attempt too: it can point the
// process's link to its executable at another file and back, and while it points elsewhere the
// kernel lets anyone who may write the file write it. The probe's event names no sub-option (only
// a generic second argument, whose meaning it does not promise), so every PR_SET_MM counts, at its
// return: they are rare, as most need CAP_SYS_RESOURCE. It counts for every process the capture
// library knows to share that process's memory map (made with CLONE_VM but not as a thread).
//
// Threads: the event loop calls handleEvent and readThrough; the questions come from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/publisher/event_observer.h"
#include "capture/publisher/read_progress.h"
#include "pipeline/exec_history.h"

// Forward declared: the capture library's headers stay in the .cpp file.
class sinsp_threadinfo;

namespace falco {

class CaptureExecHistory final : public EventObserver, public ReadProgress, public ExecHistory {
public:
    static constexpr uint32_t kKindExecution = 1;
    static constexpr uint32_t kKindEnd = 2;
    static constexpr uint32_t kKindMemorySet = 3;
    // An event stamped this long before one read (or before an empty read began) is in the
    // buffers by then: the kernel commits an event within microseconds of stamping it.
    static constexpr uint64_t kCommitMarginNs = 1'000'000;
    // How long an ended process's entry is kept: longer than any record waits for its answer.
    static constexpr uint64_t kEndedKeptNs = 30'000'000'000;
    // How often the loop's reading forgets ended processes.
    static constexpr uint64_t kForgetEveryNs = 1'000'000'000;
    // Processes kept at most (about 100 bytes each). Anyone can execute programs by the thousand a
    // second, and an entry whose end the capture missed (a drop, a thread that executed and so
    // took its leader's id) would stay for good. Past the bound the earliest ended go first, then
    // those whose latest execution is the earliest, down to three quarters of it; a question
    // about a process no longer known then counts every execution forgotten as possibly its own.
    static constexpr size_t kMaxProcesses = 32768;

    // The history the agent wires, made on first use.
    static const std::shared_ptr<CaptureExecHistory>& instance();

    CaptureExecHistory();

    std::vector<uint32_t> getEventKinds(uint8_t tier, bool useCache) override;
    bool handleEvent(sinsp_evt* event) override;

    // An attempt of process `pid` to execute a program, stamped `time`.
    void noteExecution(int64_t pid, uint64_t time);
    // Process `pid` ended at `time`.
    void noteEnd(int64_t pid, uint64_t time);

    uint64_t now() const override;
    void readThrough(uint64_t time) override;

    [[nodiscard]] bool waitForRead(uint64_t until, std::chrono::milliseconds wait) override;
    [[nodiscard]] bool executedSince(int64_t pid, uint64_t since,
                                     uint64_t until = kNoLaterBound) const override;

    // The processes and ends kept, for what the history holds.
    size_t processesKept() const;
    size_t endsKept() const;

private:
    // A process's latest attempts to execute, the earliest first: enough for the entry and
    // return of its last two programs. A question about a time before the earliest kept, once
    // earlier ones were let go, counts them as possibly in it.
    static constexpr size_t kExecutionsKept = 4;
    struct Process {
        uint64_t executions[kExecutionsKept] = {};
        uint8_t kept = 0;
        bool earlierLetGo = false;
        uint64_t endedAt = 0;  // 0 while it runs

        uint64_t latestExecution() const { return kept == 0 ? 0 : executions[kept - 1]; }
        void note(uint64_t time);
        bool executedBetween(uint64_t since, uint64_t until) const;
    };

    // Forgets the processes ended more than kEndedKeptNs before `time`. Requires processesMutex_.
    void forgetEndedBefore(uint64_t time);
    // Past kMaxProcesses, forgets processes down to three quarters of it. Requires
    // processesMutex_.
    void forgetPastBound();
    // Forgets the ended process at the front of ended_ (if that end is still its latest news).
    // Requires processesMutex_.
    void popEnded(bool lostNews);

    // Processes that share a memory map noted at most for one PR_SET_MM.
    static constexpr size_t kSharersNoted = 64;
    // Notes, at `time`, the other processes the library knows to share the memory map of the
    // process of `thread`: a PR_SET_MM there moves their links too.
    void noteMapSharers(sinsp_threadinfo& thread, uint64_t time);

    // Moves the history's clock up to `stamp`, the kernel's stamp of an event just read, where that
    // lies ahead of it. The event loop's only.
    void catchUp(uint64_t stamp);

    EventKindCache kinds_;
    // The wall clock minus the boot clock, at or below the true difference (see the constructor).
    const uint64_t bootOffsetNs_;
    // How far the events' clock has been seen ahead of the boot clock plus bootOffsetNs_; only
    // grows. The capture library measures its own offset at its open, at or above the true one,
    // and a thread held between the two clock readings of either measurement puts the events'
    // clock milliseconds ahead: the end of a read, taken on a clock behind it, would lie before an
    // execution stamped just before the read ended.
    std::atomic<uint64_t> clockLeadNs_{0};

    mutable std::mutex processesMutex_;  // guards processes_ and ended_
    std::unordered_map<int64_t, Process> processes_;
    // Ended processes by their end, the earliest first.
    std::deque<std::pair<uint64_t, int64_t>> ended_;
    // The latest execution among the processes forgotten past the bound: a process not known may
    // have executed up to then.
    uint64_t forgottenThrough_ = 0;

    // How far the buffers have been read; only grows.
    std::atomic<uint64_t> readThrough_{0};
    // When readThrough next forgets ended processes; the event loop's only.
    uint64_t nextForgetAt_ = 0;
    // The earliest time a waiter waits for; none: the greatest time. The loop reads through an
    // event at a time, so it wakes the waiters only once it has read that far.
    std::atomic<uint64_t> awaited_{kNoneAwaited};
    static constexpr uint64_t kNoneAwaited = ~uint64_t{0};
    std::mutex progressMutex_;  // pairs with progressed_; guards no data
    std::condition_variable progressed_;
};

}  // namespace falco
