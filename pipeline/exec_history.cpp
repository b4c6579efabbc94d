/*
 * Passes each question to the answerer set by answerWith, loading the pointer once per call so
 * that the check and the call see the same answerer. With none set, now reads the realtime clock,
 * waitForRead answers false and executedSince answers true, so no process counts as having run its
 * program throughout.
 */
#include "pipeline/exec_history.h"

#include <time.h>

#include "pipeline/hashing/mount_table.h"

ExecHistoryRelay& ExecHistoryRelay::instance() {
    static ExecHistoryRelay relay;
    return relay;
}

uint64_t ExecHistoryRelay::now() const {
    const ExecHistory* answerer = answerer_.load();
    if (answerer != nullptr) {
        return answerer->now();
    }
    // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
    struct timespec time {};
    ::clock_gettime(CLOCK_REALTIME, &time);
    return static_cast<uint64_t>(time.tv_sec) * 1'000'000'000u +
           static_cast<uint64_t>(time.tv_nsec);
}

bool ExecHistoryRelay::waitForRead(uint64_t until, std::chrono::milliseconds wait) {
    ExecHistory* answerer = answerer_.load();
    return answerer != nullptr && answerer->waitForRead(until, wait);
}

bool ExecHistoryRelay::executedSince(int64_t pid, uint64_t since, uint64_t until) const {
    const ExecHistory* answerer = answerer_.load();
    return answerer == nullptr || answerer->executedSince(pid, since, until);
}

// Goes to the agent's mount table whether or not an answerer is set.
void ExecHistoryRelay::captureOpening() {
    ExecutableProof::MountTable::agent().noteCaptureOpening();
}
