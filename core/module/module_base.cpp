#include "core/module/module_base.h"

#include <exception>
#include <system_error>
#include <thread>

#include "core/logging/log.h"
#include "core/module/test_settings.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Core, 0x4fd2};

}  // namespace

ModuleBase::~ModuleBase() {
    std::lock_guard<std::mutex> lock(threadLock_);
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool ModuleBase::start() {
    {
        std::lock_guard<std::mutex> lock(threadLock_);
        if (thread_.joinable()) {
            // A second start without a stop would lose the first thread.
            OMBREL_LOG('E', kLog, "{:02d} {:x}:49 {} already started", getName());
            return false;
        }
        stopFlag_.set(false);
        runningFlag_.set(false);
        reportedFlag_.set(false);
        finishedFlag_.set(false);
        try {
            thread_ = std::thread(&ModuleBase::threadMain, this);
        } catch (const std::system_error& e) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:53 startup {}", e.what());
            return false;
        }
    }
    // A time-out leaves init running in the module thread; runningFlag_ then still reads false.
    (void)reportedFlag_.waitFor(true, kStartWaitMs);
    return runningFlag_.get();
}

void ModuleBase::threadMain() {
    const std::string name = getName();
    bool initialised = false;
    try {
        initialised = !TestSettings::names("OMBREL_TEST_FAIL_INIT", name) && init();
        if (!initialised) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:113 module init failed");
        }
    } catch (const std::exception& e) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:133 {}", e.what());
    } catch (...) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:133 {}", "unknown exception");
    }

    if (initialised) {
        runningFlag_.set(true);
        reportedFlag_.set(true);
        stopFlag_.wait(true);
    }
    if (TestSettings::names("OMBREL_TEST_HANG_SHUTDOWN", name)) {
        OMBREL_LOG('T', kLog, "{:02d} {:x}:139 {} hangs in its stop", name);
        TestSettings::hangForever();
    }

    // A shutdown that throws has ended all the same: the thread goes on to report its end, or
    // start() would wait out its time for a failed init and stop() for a thread already over.
    try {
        if (!shutdown()) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:142 module shutdown");
        }
    } catch (const std::exception& e) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:150 {}", e.what());
    } catch (...) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:150 {}", "unknown exception");
    }

    runningFlag_.set(false);
    // After a failed init this releases start(), which waits for the outcome.
    reportedFlag_.set(true);
    finishedFlag_.set(true);
}

bool ModuleBase::stop(int waitMs) {
    try {
        stopFlag_.set(true);
    } catch (const std::system_error&) {
    }
    bool hasThread = false;
    {
        std::lock_guard<std::mutex> lock(threadLock_);
        hasThread = thread_.joinable();
    }
    if (hasThread && !finishedFlag_.waitFor(true, waitMs)) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:88 {} did not stop within {} ms", getName(), waitMs);
        return false;
    }
    return join();
}

bool ModuleBase::join() {
    try {
        std::lock_guard<std::mutex> lock(threadLock_);
        if (thread_.joinable()) {
            thread_.join();
        }
        return true;
    } catch (const std::system_error& e) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:92 {}", e.what());
        return false;
    }
}
