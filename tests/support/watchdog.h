#pragma once

// A bound on a test whose code under test, when broken, would spin or wait for ever where no wait
// of the test can reach it: a loop that never ends inside the call under test, or a module thread
// that a destructor joins. When the scope of a Watchdog has not ended within its limit, the test
// program reports the test as failed, kills its own child processes (contenders forked by the test
// may spin as well) and exits with status 1. A failing test fails; it never hangs.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace TestSupport {

// Threads: one watching thread, started by the constructor and joined by the destructor.
class Watchdog {
public:
    // Generous beside what the guarded tests need (a few seconds), so that a loaded machine does
    // not reach it; small beside ctest's time-out.
    static constexpr std::chrono::seconds kDefaultLimit{60};

    explicit Watchdog(std::chrono::seconds limit = kDefaultLimit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;  // guards ended_
    std::condition_variable changed_;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace TestSupport
