#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/module/waitable_flag.h"
#include "shared/non_copyable.h"

// Base of every long-running module. Each module gets a thread of its own that calls init(),
// reports the outcome to start(), waits for the stop request and then calls shutdown() (at once
// after a failed init). init() starts the module's worker; shutdown() stops and joins it, and must
// cope with a partial or failed init.
//
// Threads: one module thread, started by start() and joined by stop() (or join()); start() and
// stop() are called once each, in that order, from one controlling thread.
//
// Test-only environment settings, read at each start, for tests of the program's start and stop
// sequences whatever the modules are:
//   OMBREL_TEST_FAIL_INIT=<name>      the module of that name fails its init without running it;
//   OMBREL_TEST_HANG_SHUTDOWN=<name>  the thread of the module of that name never reaches
//                                     shutdown, as if shutdown hung.
class ModuleBase : NonCopyable {
public:
    static constexpr int kStartWaitMs = 5000;
    // How long stop() waits for shutdown() to finish before it gives up on the module thread.
    static constexpr int kStopWaitMs = 10000;

    virtual ~ModuleBase();

    virtual std::string getName() = 0;
    [[nodiscard]] virtual bool init() = 0;
    [[nodiscard]] virtual bool shutdown() = 0;

    // Starts the module thread and waits up to 5 s for init(); true when init succeeded in time.
    // After a false result the module must still be stopped: a slow init goes on in the thread.
    [[nodiscard]] bool start();

    // Asks the module thread to stop and joins it once it has ended. False when the join failed
    // or the thread did not end within `waitMs`; the thread is then left running.
    [[nodiscard]] bool stop(int waitMs = kStopWaitMs);

    // Joins the module thread when it is joinable; false when the join failed.
    [[nodiscard]] bool join();

protected:
    ModuleBase() = default;

    // Set when the module is asked to stop; a module's worker may poll or wait on it.
    WaitableFlag& stopFlag() { return stopFlag_; }

private:
    void threadMain();

    std::mutex threadLock_;  // guards thread_ while it is started or joined
    std::thread thread_;
    WaitableFlag stopFlag_;
    WaitableFlag runningFlag_;   // init succeeded and shutdown has not finished
    WaitableFlag reportedFlag_;  // the outcome of init is known to start()
    WaitableFlag finishedFlag_;  // the module thread has done all its work
};
