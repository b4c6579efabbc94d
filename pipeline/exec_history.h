#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// What the capture knows of the programs processes executed, asked by those who see no execution
// themselves. A process's link to its executable names whatever it runs by the time the link is
// read: that file stands for a record's executable only when the process has executed nothing
// since the record's execution, up to the end of the read.
//
// Times are on the clock that stamps the capture's events (ns since the epoch).
//
// Threads: any.
class ExecHistory {
public:
    virtual ~ExecHistory() = default;

    // The time now on the capture's clock.
    virtual uint64_t now() const = 0;
    // Waits until the capture has read every event stamped up to `until`, for `wait` at most;
    // true when it has.
    [[nodiscard]] virtual bool waitForRead(uint64_t until, std::chrono::milliseconds wait) = 0;
    // Whether the capture has read an attempt of process `pid` to execute a program that began
    // after `since` and no later than `until`. Only what the capture has read counts: ask once
    // waitForRead answered true.
    [[nodiscard]] virtual bool executedSince(int64_t pid, uint64_t since,
                                             uint64_t until = kNoLaterBound) const = 0;

    static constexpr uint64_t kNoLaterBound = ~uint64_t{0};
};

// The answers of the capture, once the program has wired it with answerWith(); before that (and
// in a program without capture) it knows nothing, so no process counts as having run its program
// throughout.
//
// Threads: any; answerWith before the answerer is asked, and the answerer outlives its use.
class ExecHistoryRelay final : public ExecHistory {
public:
    // The process-wide relay.
    static ExecHistoryRelay& instance();

    void answerWith(ExecHistory* answerer) { answerer_.store(answerer); }

    // The capture is about to open its driver: the mounts the agent lists now lived before every
    // exec it will report, which lets a program's file be read through the agent's copy of its
    // mount (see MountTable::noteCaptureOpening).
    void captureOpening();

    uint64_t now() const override;
    [[nodiscard]] bool waitForRead(uint64_t until, std::chrono::milliseconds wait) override;
    [[nodiscard]] bool executedSince(int64_t pid, uint64_t since,
                                     uint64_t until = kNoLaterBound) const override;

private:
    std::atomic<ExecHistory*> answerer_{nullptr};
};
