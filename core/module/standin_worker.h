#pragma once

#include <string>
#include <thread>

#include "core/module/waitable_flag.h"
#include "shared/non_copyable.h"

// The worker of a service or module whose real implementation has not landed yet: a thread that
// only waits for its stop request, so that start-up, the main loop and shutdown run end to end.
// It logs "<name> started" and "<name> stopped" at trace level (component 1).
//
// Test-only environment settings, read at each start and stop:
//   OMBREL_TEST_FAIL_INIT=<name>      start() of the worker of that name fails;
//   OMBREL_TEST_HANG_SHUTDOWN=<name>  stop() of the worker of that name never returns.
//
// Threads: one waiting thread, started by start() and joined by stop() (or the destructor); both
// are called from the owning service's controlling thread.
class StandInWorker : NonCopyable {
public:
    explicit StandInWorker(std::string name);
    ~StandInWorker();

    // False when the worker runs already or the test setting asks for a failure.
    [[nodiscard]] bool start();
    // False when no worker ran.
    [[nodiscard]] bool stop();

private:
    std::string name_;
    std::thread thread_;
    WaitableFlag stopFlag_;
};
