#pragma once

// Sees another process read files: a reader that looks at its files now and then can be waited
// for on a condition (it has read them since a moment) instead of for a time.

#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "shared/scoped_fd.h"

namespace TestSupport {

// Threads: one (the test's).
class FileReadWatch {
public:
    // Watches the files as they are now (a file renamed later stays watched; one that takes its
    // name is not). ok() is false when a file cannot be watched.
    explicit FileReadWatch(const std::vector<std::filesystem::path>& files);

    bool ok() const { return ok_; }

    // Waits until every watched file was read at least `reads` times since the watch began;
    // false after `timeout`. The kernel merges reads that follow one another before they are
    // counted, so `reads` is a floor on separate looks, never more.
    [[nodiscard]] bool waitForReads(int reads, std::chrono::milliseconds timeout);

private:
    Agent::ScopedFd fd_;
    std::map<int, int> reads_;  // by watch descriptor
    bool ok_ = false;
};

}  // namespace TestSupport
