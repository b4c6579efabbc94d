#pragma once

// A release that code under test waits on inside a fake (a service's answer, a sink's post) and
// that the test gives. A failing test returns early, and the object under test then joins a worker
// that is still held: so the holder's wait is bounded, and a ReleaseOnExit gives the release when
// the test's scope ends, whatever its outcome. A failing test fails; it never hangs.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace TestSupport {

// Threads: hold() from the code under test, the rest from the test.
class HeldRelease {
public:
    // How long a holder waits at most when the test never releases it.
    static constexpr std::chrono::seconds kHoldLimit{120};

    // Notes that the holder arrived, then waits for the release (at most kHoldLimit).
    void hold();
    // True once a holder arrived; waits at most `timeout` for it.
    [[nodiscard]] bool waitUntilHeld(std::chrono::milliseconds timeout);
    // Lets every holder, present and future, go on.
    void release();

private:
    std::mutex mutex_;  // guards held_ and released_
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

// Releases `release` when it goes out of scope: declare it after the object under test, so that
// the release comes before that object's destructor joins the held worker.
class ReleaseOnExit {
public:
    explicit ReleaseOnExit(HeldRelease& release) : release_(release) {}
    ~ReleaseOnExit() { release_.release(); }
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

private:
    HeldRelease& release_;
};

// The kernel id of the calling thread.
pid_t currentThreadId();

// True once thread `tid` of this process sleeps in a futex wait (a join, a lock, a condition),
// within `timeout`; false at once when the thread has ended. A test that knows the only place where that thread can block uses it to see
// that the thread got there.
[[nodiscard]] bool waitUntilThreadBlocks(pid_t tid, std::chrono::milliseconds timeout);

// The kernel ids of this process's threads, in no order.
std::vector<pid_t> threadIds();

// What thread `tid` of this process has cost so far: CPU time, the time it was ready to run but
// waited for a CPU, and the times it went to sleep of its own accord (each wake from such a sleep
// is one look at its work).
struct ThreadCost {
    std::chrono::nanoseconds cpu{0};
    std::chrono::nanoseconds waiting{0};
    uint64_t sleeps = 0;
};
ThreadCost threadCost(pid_t tid);

// Whether `body`, run on a thread of its own, ended within `limit`: a call that hangs fails the
// test instead of holding it. The thread is not waited for beyond the limit, so `body` must keep
// alive what it uses itself (by shared pointers).
[[nodiscard]] bool endsWithin(std::function<void()> body, std::chrono::milliseconds limit);

}  // namespace TestSupport
