/*
 * Counts IN_ACCESS events per inotify watch on a non-blocking descriptor. The constructor adds one
 * watch per file with a zero count. waitForReads drains events into those counts until every count
 * reaches the target or the deadline passes.
 */
#include "tests/support/file_read_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

namespace TestSupport {

FileReadWatch::FileReadWatch(const std::vector<std::filesystem::path>& files)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ok_ = fd_.get() >= 0;
    for (const auto& file : files) {
        // After the first failure no more watches are added and ok_ stays false, so waitForReads
        // returns false at once.
        const int watch = ok_ ? ::inotify_add_watch(fd_.get(), file.c_str(), IN_ACCESS) : -1;
        ok_ = ok_ && watch >= 0;
        reads_[watch] = 0;
    }
}

bool FileReadWatch::waitForReads(int reads, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto done = [&] {
        return std::all_of(reads_.begin(), reads_.end(),
                           [reads](const auto& entry) { return entry.second >= reads; });
    };
    while (ok_ && !done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd ready{fd_.get(), POLLIN, 0};
        (void)::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        alignas(inotify_event) char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_ACCESS) != 0) {
                    ++reads_[event->wd];
                }
                // Each record is the fixed header plus len name bytes, which is zero for a watch
                // on a file itself.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    return ok_ && done();
}

}  // namespace TestSupport
