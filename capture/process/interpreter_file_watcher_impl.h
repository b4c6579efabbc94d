/*
 * Implements ProcessFileWatcher with a map keyed by pid that holds each watched run's start time
 * and remaining opens behind one mutex, plus an atomic flag that mirrors whether the map holds
 * anything.
 */
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "capture/process/interpreter_file_watcher.h"

namespace falco {
namespace special {

struct InterpState {
    uint64_t startTime = 0;  // ns
    int64_t pid = 0;
    // Spent by shouldReportOpen; the entry is removed when this reaches zero.
    int32_t remainingOpens = ProcessFileWatcher::kOpensPerProcess;
    std::string name;
};

class ProcessFileWatcherImpl : public ProcessFileWatcher {
public:
    ProcessFileWatcherImpl() = default;
    ProcessFileWatcherImpl(const ProcessFileWatcherImpl&) = delete;
    ProcessFileWatcherImpl& operator=(const ProcessFileWatcherImpl&) = delete;

    bool shouldReportOpen(uint64_t time, int64_t pid, const std::string& path) override;
    void watch(uint64_t startTime, int64_t pid, const std::string& exePath) override;
    void clear() override;
    size_t expire(uint64_t now, size_t& before) override;

private:
    void removeExpiredLocked(uint64_t now);
    void trimLocked(uint64_t now);
    void updateHasEntriesLocked() {
        hasEntries_.store(!entries_.empty(), std::memory_order_release);
    }

    std::mutex lock_;  // guards entries_, watchCalls_ and the writes of hasEntries_
    std::map<int64_t, std::shared_ptr<InterpState>> entries_;
    std::atomic<bool> hasEntries_{false};  // read without the lock as a fast exit
    // Starting at 1 delays the first periodic purge until the 200th watch call.
    uint32_t watchCalls_ = 1;
};

}  // namespace special
}  // namespace falco
