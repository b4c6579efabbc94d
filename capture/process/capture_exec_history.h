#pragma once

// What the capture has seen of processes' program executions, for the process sink: for each
// process, the times of its latest attempts to execute a program (the call's entry as well as its
// return: the program is switched between the two), and how far the event loop has read the
// kernel's buffers. A prctl(PR_SET_MM) that did not fail counts as an attempt too: it can point the
// process's link to its executable at another file and back, and while it points elsewhere the
// kernel lets anyone who may write the file write it. The probe's event names no sub-option (only
// a generic second argument, whose meaning it does not promise), so every PR_SET_MM counts, at its
// return: they are rare, as most need CAP_SYS_RESOURCE.
//
// Memory maps: a PR_SET_MM acts on the memory map, which every process made from a holder of it
// with CLONE_VM (vfork, or clone by hand) shares, so it counts for every process that shares the
// map of the one that called it, whatever the process tree says (with CLONE_PARENT the child is
// filed under its caller's parent). The history keeps the processes that share a map as groups.
// Where the probe tells the map each side of a clone holds (the kernel's own word; clone3's flags
// come from the caller's memory, which may be rewritten while the call runs), the processes
// holding one map are grouped, whoever named whom. Otherwise the groups are made from the clone's
// own returns: the caller's names the child (the call's result, its id in the caller's pid
// namespace, so taken only where the caller is in the first one), the child's names its parent
// (its caller but with CLONE_PARENT); a vfork shares the map whatever its flags say. A member
// leaves at its exec, whose new program runs in a map of its own, and at its end.
// A PR_SET_MM seen before the clone's return that joins its process counts for the group when
// they join. Fail closed: a caller in another pid namespace whose CLONE_PARENT child cannot be
// named, and every member of a group one of whose running members the bound forgets, count as
// having executed from then on, until their own exec. Processes the capture found running share
// no map with a process that executed since: an exec gives a new map, which only a clone from a
// holder of it can share.
//
// Threads: the event loop calls handleEvent and readThrough; the questions come from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/publisher/event_observer.h"
#include "capture/publisher/read_progress.h"
#include "pipeline/exec_history.h"

namespace falco {

class CaptureExecHistory final : public EventObserver, public ReadProgress, public ExecHistory {
public:
    static constexpr uint32_t kKindExecution = 1;
    static constexpr uint32_t kKindEnd = 2;
    static constexpr uint32_t kKindMemorySet = 3;
    static constexpr uint32_t kKindClone = 4;
    static constexpr uint32_t kKindExecutionReturn = 5;
    // An event stamped this long before one read (or before an empty read began) is in the
    // buffers by then: the kernel commits an event within microseconds of stamping it.
    static constexpr uint64_t kCommitMarginNs = 1'000'000;
    // How long an ended process's entry is kept: longer than any record waits for its answer.
    static constexpr uint64_t kEndedKeptNs = 30'000'000'000;
    // Spans of dropped events kept apart at most: past it the two earliest become one that
    // covers both and what lay between, more than was lost, never less.
    static constexpr size_t kLostSpansKept = 64;
    // How often the loop's reading forgets ended processes.
    static constexpr uint64_t kForgetEveryNs = 1'000'000'000;
    // Processes kept at most (about 100 bytes each). Anyone can execute programs by the thousand a
    // second, and an entry whose end the capture missed (a drop, a thread that executed and so
    // took its leader's id) would stay for good. Past the bound the earliest ended go first, then
    // those whose latest execution is the earliest, down to three quarters of it; a question
    // about a process no longer known then counts every execution forgotten as possibly its own.
    static constexpr size_t kMaxProcesses = 32768;

    // The history the agent wires, made on first use; it looks for the processes that share a map
    // among those running when it reads its first events.
    static const std::shared_ptr<CaptureExecHistory>& instance();

    // `scanRunning`: at its first event or read, the processes running then that share a memory
    // map (runningMapSharers) are noted as groups.
    explicit CaptureExecHistory(bool scanRunning = false);

    // The processes of `proc` (a proc file system) that share a memory map with another, grouped
    // by map: kcmp(KCMP_VM) orders processes by their maps, so those of one map end up side by
    // side. Processes without a map (kernel threads, ended ones) are left out. Where the order
    // cannot be confirmed (processes keep ending or executing while it is taken, or kcmp
    // refuses), every process with a map is put in one group: more sharers than there are, never
    // fewer. The processes kcmp refuses to compare go to `refused`.
    static std::vector<std::vector<int64_t>> runningMapSharers(
        const std::string& proc = "/proc", std::vector<int64_t>* refused = nullptr);
    // Notes each of `groups` as processes that share a map, and those `refused` as sharing theirs
    // with processes not known.
    void noteRunningSharers(const std::vector<std::vector<int64_t>>& groups,
                            const std::vector<int64_t>& refused = {});

    std::vector<uint32_t> getEventKinds(uint8_t tier, bool useCache) override;
    bool handleEvent(sinsp_evt* event) override;

    // An attempt of process `pid` to execute a program, stamped `time`.
    void noteExecution(int64_t pid, uint64_t time);
    // Process `pid` ended at `time`; `lastThread`: no thread of it is left.
    void noteEnd(int64_t pid, uint64_t time, bool lastThread = true);

    // Where the capture lost events it may have missed ends: the processes kept as running that
    // `isGone` confirms have gone end at `time`, a time on the events' clock taken after the look,
    // so at or after their true ends, and are forgotten kEndedKeptNs later. They stay in the maps
    // they shared until then: the loop may not yet have read what a sharer did in the map before
    // their true end, which must count for them too. `isGone` is asked without the lock.
    void endGone(const std::function<bool(int64_t)>& isGone, uint64_t time);

    uint64_t now() const override;
    void readThrough(uint64_t time) override;
    // A time counts as read once the events before it have been read and the kernel's drop
    // counter has been read after them: until then a drop among them may not be known.
    void dropsCountedThrough(uint64_t time) override;
    // Every process counts as having executed throughout a span whose events the kernel dropped:
    // the execution, the PR_SET_MM or the clone that made a sharer may have been among them.
    void eventsLost(uint64_t from, uint64_t to) override;

    [[nodiscard]] bool waitForRead(uint64_t until, std::chrono::milliseconds wait) override;
    [[nodiscard]] bool executedSince(int64_t pid, uint64_t since,
                                     uint64_t until = kNoLaterBound) const override;

    // The processes and ends kept, for what the history holds; the processes that share a map
    // with another, and the groups they form; the maps whose holders it keeps.
    size_t processesKept() const;
    size_t endsKept() const;
    size_t mapSharersKept() const;
    size_t mapGroupsKept() const;
    size_t mapHoldersKept() const;

private:
    // A process's latest attempts to execute, the earliest first: enough for the entry and
    // return of its last two programs. A question about a time before the earliest kept, once
    // earlier ones were let go, counts them as possibly in it.
    static constexpr size_t kExecutionsKept = 4;
    static constexpr uint64_t kNever = ~uint64_t{0};
    struct Process {
        uint64_t executions[kExecutionsKept] = {};
        uint8_t kept = 0;
        bool earlierLetGo = false;
        uint64_t endedAt = 0;  // 0 while it runs
        // The group of processes it shares its memory map with (0: none), and its place there.
        uint64_t mapGroup = 0;
        uint32_t slot = 0;
        // The child's own return of the clone that made it, and its latest exec that succeeded.
        uint64_t bornAt = 0;
        uint64_t ownMapAt = 0;
        // While it shared its map with a process the history cannot name: it counts as executing
        // throughout (one span; a later one widens it).
        uint64_t unknownFrom = kNever;
        uint64_t unknownTo = kNever;
        // The map the kernel last told it holds (0: never told), and whether it holds it still
        // (not since its exec or end).
        uint64_t map = 0;
        bool mapHeld = false;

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

    // The clone's return `event` of kind kKindClone.
    void handleClone(sinsp_evt* event);
    // Processes `caller` and `child` share a memory map from `time` on. Requires processesMutex_
    // for the *Locked ones.
    void joinMap(int64_t caller, int64_t child, uint64_t time);
    // `holdsIt`: the kernel told that both hold the map now.
    void joinMapLocked(int64_t caller, int64_t child, uint64_t time, bool holdsIt = false);
    // Process `pid` holds map `map` from `time` on, as the kernel told at a clone's return
    // (`born`: the child's own); it joins the group of another holder of the map.
    void holdMapLocked(int64_t pid, uint64_t map, uint64_t time, bool born);
    // `process`, of id `pid`, no longer holds the map it was told to.
    void releaseMapLocked(int64_t pid, Process& process);
    // Process `pid` shares its map with a process not known, from `time` on.
    void noteUnknownSharer(int64_t pid, uint64_t time);
    void noteUnknownSharerLocked(int64_t pid, uint64_t time);
    // Process `pid` leaves the map it shared, at `time`: it executed a program or ended;
    // `executed`: its own map since. Requires processesMutex_.
    void leaveMapLocked(int64_t pid, uint64_t time, bool executed);
    // Notes `time` for every other process that shares the map of `pid`; the Locked one for `pid`
    // and them, but for `except`.
    void noteMapSharers(int64_t pid, uint64_t time);
    void noteGroupLocked(int64_t pid, uint64_t time, int64_t except);
    // Notes for `caller` and its group what `child` (whose entry is `process`) did in the map
    // since its own clone's return, before the two were known to share it.
    void noteSinceBirthLocked(int64_t caller, int64_t child, const Process& process);
    // `process`, of id `pid`, is forgotten while it may share a map still: the others of its
    // group count as sharing it with a process not known, from `time` on. Requires
    // processesMutex_.
    void forgetSharerLocked(int64_t pid, Process& process, uint64_t time);
    // Takes `process`, of id `pid`, out of its group, which goes once it has one member left.
    // Requires processesMutex_.
    void dropFromGroupLocked(int64_t pid, Process& process);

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

    mutable std::mutex processesMutex_;  // guards processes_, ended_ and the map groups
    std::unordered_map<int64_t, Process> processes_;
    // Ended processes by their end, the earliest first.
    std::deque<std::pair<uint64_t, int64_t>> ended_;
    // The members of each group of processes that share a memory map, by group.
    std::unordered_map<uint64_t, std::vector<int64_t>> mapGroups_;
    // For each map the kernel told of, a process that holds it.
    std::unordered_map<uint64_t, int64_t> mapHolders_;
    uint64_t nextMapGroup_ = 1;
    // The latest execution among the processes forgotten past the bound: a process not known may
    // have executed up to then.
    uint64_t forgottenThrough_ = 0;
    // The spans whose events the kernel dropped, the earliest first, none overlapping another.
    std::vector<std::pair<uint64_t, uint64_t>> lostSpans_;

    // Whether the processes running are yet to be looked at for map sharers; the event loop's.
    bool scanRunning_;
    // Looks at them, the first time only.
    void scanRunningOnce();

    // How far the buffers have been read, and how far the drop counter was read after them (the
    // event loop's); readThrough_, the lesser of the two less the commit margin, only grows.
    uint64_t eventsThrough_ = 0;
    uint64_t countedThrough_ = 0;
    std::atomic<uint64_t> readThrough_{0};
    void advance();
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
