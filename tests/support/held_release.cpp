/*
 * Implements the hold-and-release handshake around one mutex and condition variable. It also
 * provides /proc readers that let a test see a thread block, list threads, measure their cost and
 * bound how long a call runs. hold and release set flags that are never cleared, so a release also
 * frees holders that arrive later.
 */
#include "tests/support/held_release.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace TestSupport {

void HeldRelease::hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    // Wakes waitUntilHeld before the holder itself starts waiting.
    changed_.notify_all();
    (void)changed_.wait_for(lock, kHoldLimit, [this] { return released_; });
}

bool HeldRelease::waitUntilHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return held_; });
}

void HeldRelease::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
    }
    // The notify comes after the lock is dropped, so woken holders do not block on it at once.
    changed_.notify_all();
}

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool waitUntilThreadBlocks(pid_t tid, std::chrono::milliseconds timeout) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The do-while gives at least one look, even with a zero timeout.
    do {
        // The first field is the number of the system call the thread sleeps in, or "running".
        std::ifstream in(path);
        if (!in.is_open()) {
            return false;  // the thread has ended
        }
        long number = -1;
        // A "running" first field fails the numeric read, so only a futex sleep returns true.
        if (in >> number && number == SYS_futex) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::vector<pid_t> threadIds() {
    std::vector<pid_t> ids;
    std::error_code error;
    // The error_code form gives an empty list instead of throwing when the directory cannot be
    // read.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return ids;
}

ThreadCost threadCost(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    ThreadCost cost;
    // The time spent on a CPU and the time spent waiting for one, in nanoseconds.
    std::ifstream schedstat(task + "/schedstat");
    uint64_t cpuNs = 0;
    uint64_t waitingNs = 0;
    // Fields that do not parse leave the zeros of a default ThreadCost.
    if (schedstat >> cpuNs >> waitingNs) {
        cost.cpu = std::chrono::nanoseconds(cpuNs);
        cost.waiting = std::chrono::nanoseconds(waitingNs);
    }
    std::ifstream status(task + "/status");
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            cost.sleeps = std::stoull(line.substr(key.size()));
        }
    }
    return cost;
}

bool endsWithin(std::function<void()> body, std::chrono::milliseconds limit) {
    // Shared, so the detached thread can still set the value after this function has returned at
    // the limit.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    std::thread([body = std::move(body), ended] {
        body();
        ended->set_value();
    }).detach();
    return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace TestSupport
